#include "links/link_argument.h"

#include <algorithm>

namespace quorvel {

namespace {

const QString vlessLinkStart = QStringLiteral("vless://");
constexpr char16_t lastControlCharacter = u'\x1F';
constexpr char16_t deleteCharacter = u'\x7F';

bool isControlCharacter(QChar c) {
    return c.unicode() <= lastControlCharacter || c.unicode() == deleteCharacter;
}

} // namespace

bool isOfferedLink(const QString& text) {
    return text.size() > vlessLinkStart.size() && text.size() <= maxOfferedLinkLength &&
           text.startsWith(vlessLinkStart, Qt::CaseInsensitive) &&
           std::none_of(text.cbegin(), text.cend(), isControlCharacter);
}

std::optional<QString> offeredLinkFrom(const QStringList& arguments) {
    if (arguments.size() != 1 || !isOfferedLink(arguments.front())) {
        return std::nullopt;
    }
    return arguments.front();
}

} // namespace quorvel
