#pragma once

// The system's registration of the program that opens `vless://` links, per user: on Windows the
// URL protocol under HKCU\Software\Classes\vless (a description, "URL Protocol", DefaultIcon and
// shell\open\command naming the client and "%1"), which the installer writes for the installed
// client and the client itself for a copy run from anywhere else, once the user agreed. Beside it
// the client remembers that answer, so the question comes once. Elsewhere nothing is registered:
// the system variant reports that it is not supported.

#include <QString>
#include <expected>
#include <memory>
#include <optional>

namespace quorvel {

// The registry key of the scheme below the user's software classes, and the description the
// registration carries (the installer writes the same).
inline const QString linkSchemeKey = QStringLiteral("Software\\Classes\\vless");
inline const QString linkHandlerDescription = QStringLiteral("URL:Ссылка VLESS");

class LinkHandlerRegistry {
public:
    virtual ~LinkHandlerRegistry() = default;

    // Whether this system has a registration the client can write.
    virtual bool supported() const = 0;
    // The command the system runs for a link (shell\open\command); empty when there is none.
    virtual QString registeredCommand() const = 0;
    // Registers `program` (a full path) as the program that opens links; the reason when that
    // failed.
    virtual std::expected<void, QString> registerProgram(const QString& program) = 0;
    // The user's answer to the question whether this client should open links, once given.
    virtual std::optional<bool> rememberedAnswer() const = 0;
    virtual void rememberAnswer(bool agreed) = 0;
};

// The system's registry of this platform.
std::unique_ptr<LinkHandlerRegistry> systemLinkHandlerRegistry();

// The command that opens a link with `program`: its quoted path and "%1" as one quoted argument.
QString openCommandFor(const QString& program);
// The icon of the registration: the program's first icon.
QString defaultIconFor(const QString& program);
// The program a registered command runs: its first word, quoted or not.
QString programOfOpenCommand(const QString& command);
// Whether two paths name one program, as Windows compares them (letter case and separators
// do not count).
bool isSameProgram(const QString& first, const QString& second);

} // namespace quorvel
