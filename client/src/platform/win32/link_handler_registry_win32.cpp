#include "links/link_handler_registry.h"

#include <string>
#include <windows.h>

namespace quorvel {

namespace {

// Below the scheme's key.
const QString urlProtocolValue = QStringLiteral("URL Protocol");
const QString iconKey = QStringLiteral("\\DefaultIcon");
const QString commandKey = QStringLiteral("\\shell\\open\\command");
// The client's own answer, beside nothing else of it in the registry.
const QString clientKey = QStringLiteral("Software\\QuorvelVPN");
const QString answerValue = QStringLiteral("OpenVlessLinks");
const QString agreedAnswer = QStringLiteral("agreed");
const QString declinedAnswer = QStringLiteral("declined");

std::wstring wide(const QString& text) {
    return text.toStdWString();
}

// A REG_SZ of the user's registry; an empty name is the key's default value. Empty when it is
// missing or of another type.
QString readUserString(const QString& key, const QString& name) {
    const std::wstring keyName = wide(key);
    const std::wstring valueName = wide(name);
    DWORD bytes = 0;
    if (::RegGetValueW(HKEY_CURRENT_USER, keyName.c_str(), valueName.c_str(), RRF_RT_REG_SZ, nullptr, nullptr,
                       &bytes) != ERROR_SUCCESS) {
        return QString();
    }
    std::wstring text(bytes / sizeof(wchar_t), L'\0');
    if (::RegGetValueW(HKEY_CURRENT_USER, keyName.c_str(), valueName.c_str(), RRF_RT_REG_SZ, nullptr,
                       text.data(), &bytes) != ERROR_SUCCESS) {
        return QString();
    }
    // The size counts the closing NUL.
    text.resize(bytes / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') {
        text.pop_back();
    }
    return QString::fromStdWString(text);
}

// Writes a REG_SZ, creating the key when missing.
std::expected<void, QString> writeUserString(const QString& key, const QString& name, const QString& value) {
    const std::wstring keyName = wide(key);
    const std::wstring valueName = wide(name);
    const std::wstring data = wide(value);
    const auto bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
    const LSTATUS status =
        ::RegSetKeyValueW(HKEY_CURRENT_USER, keyName.c_str(), valueName.c_str(), REG_SZ, data.c_str(), bytes);
    if (status != ERROR_SUCCESS) {
        return std::unexpected(qt_error_string(static_cast<int>(status)));
    }
    return {};
}

class WindowsLinkHandlerRegistry final : public LinkHandlerRegistry {
public:
    bool supported() const override { return true; }

    QString registeredCommand() const override {
        return readUserString(linkSchemeKey + commandKey, QString());
    }

    // The command goes last: until it is there nothing opens links with a half-written key.
    std::expected<void, QString> registerProgram(const QString& program) override {
        const std::pair<QString, std::pair<QString, QString>> values[] = {
            {linkSchemeKey, {QString(), linkHandlerDescription}},
            {linkSchemeKey, {urlProtocolValue, QString()}},
            {linkSchemeKey + iconKey, {QString(), defaultIconFor(program)}},
            {linkSchemeKey + commandKey, {QString(), openCommandFor(program)}},
        };
        for (const auto& [key, value] : values) {
            if (auto written = writeUserString(key, value.first, value.second); !written) {
                return written;
            }
        }
        return {};
    }

    std::optional<bool> rememberedAnswer() const override {
        const QString answer = readUserString(clientKey, answerValue);
        if (answer == agreedAnswer) {
            return true;
        }
        if (answer == declinedAnswer) {
            return false;
        }
        return std::nullopt;
    }

    // Not remembered when the registry refuses: the question then comes again at the next start.
    void rememberAnswer(bool agreed) override {
        [[maybe_unused]] auto written =
            writeUserString(clientKey, answerValue, agreed ? agreedAnswer : declinedAnswer);
    }
};

} // namespace

std::unique_ptr<LinkHandlerRegistry> systemLinkHandlerRegistry() {
    return std::make_unique<WindowsLinkHandlerRegistry>();
}

} // namespace quorvel
