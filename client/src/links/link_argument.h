#pragma once

// A `vless://` link that another program hands the client: the browser or messenger through the
// system's link registration (the link as the one argument of a start), or a later start passing
// its link on to the running client. It is outside input: it only ever fills the settings sheet's
// field, and nothing is saved or connected until the user presses "Сохранить" there.

#include <QString>
#include <QStringList>
#include <optional>

namespace quorvel {

// Longer than any share link of a real server (a few hundred characters), short enough that
// nobody fills the hand-over with a page of text.
inline constexpr qsizetype maxOfferedLinkLength = 4096;

// Whether `text` is taken as a link: it begins with "vless://" (the scheme in any letter case,
// as the link parser reads it), holds at most `maxOfferedLinkLength` characters and no control
// character (no line break can end the hand-over's line early).
bool isOfferedLink(const QString& text);

// The link among a start's positional arguments: only when there is exactly one argument and it
// is a link; anything else gives none and is ignored.
std::optional<QString> offeredLinkFrom(const QStringList& arguments);

} // namespace quorvel
