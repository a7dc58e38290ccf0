#include "models/server_location.h"

#include <QFile>
#include <algorithm>

namespace quorvel {

namespace {

constexpr qsizetype countryCodeLength = 2;
constexpr char32_t regionalIndicatorA = 0x1F1E6;
// Where the build puts the flag pictures, one "<code in lower case>.png" each.
const QString flagResourceFolder = QStringLiteral(":/Quorvel/App/flags/");
const QString qrcScheme = QStringLiteral("qrc");

bool isAsciiLetter(QChar c) {
    const char16_t u = c.unicode();
    return (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z');
}

bool isKnown(const QString& text, const QString& placeholder) {
    return !text.trimmed().isEmpty() && text != placeholder;
}

QString placeName(const QString& country, const QString& city) {
    if (!isKnown(city, unknownCity)) {
        return country;
    }
    return city + QStringLiteral(", ") + country;
}

// `role` named after the place, with its flag; the role alone while the country is not known.
ServerLocation placed(ServerLocation role, const QString& country, const QString& city,
                      const QString& countryCode) {
    if (!isKnown(country, unknownCountry)) {
        return role;
    }
    role.name = placeName(country, city);
    role.flag = flagEmoji(countryCode);
    role.flagImage = flagImageUrl(countryCode);
    return role;
}

} // namespace

QString validCountryCode(const QString& code) {
    if (code.size() != countryCodeLength || !std::ranges::all_of(code, isAsciiLetter)) {
        return {};
    }
    return code.toUpper();
}

QString flagEmoji(const QString& code) {
    const QString valid = validCountryCode(code);
    if (valid.isEmpty()) {
        return {};
    }
    QString emoji;
    for (QChar letter : valid) {
        const char32_t indicator = regionalIndicatorA + static_cast<char32_t>(letter.unicode() - u'A');
        emoji += QString::fromUcs4(&indicator, 1);
    }
    return emoji;
}

QString flagImageUrl(const QString& code) {
    const QString valid = validCountryCode(code);
    if (valid.isEmpty()) {
        return {};
    }
    const QString resource = flagResourceFolder + valid.toLower() + QStringLiteral(".png");
    if (!QFile::exists(resource)) {
        return {};
    }
    return qrcScheme + resource;
}

const ServerLocation& ServerLocation::currentLocation() {
    static const ServerLocation location{{}, QStringLiteral("Текущее местоположение"), {}, {}};
    return location;
}

const ServerLocation& ServerLocation::vpnServer() {
    static const ServerLocation location{{}, QStringLiteral("VPN-сервер"), {}, {}};
    return location;
}

ServerLocation ServerLocation::fromStatus(bool connected, const BackendStatus& report) {
    const ServerLocation& role = connected ? vpnServer() : currentLocation();
    if (report.connected != connected) {
        return role;
    }
    return placed(role, report.country, report.city, report.countryCode);
}

ServerLocation ServerLocation::fromDirectAddress(const DirectAddress& address) {
    return placed(currentLocation(), address.country, address.city, address.countryCode);
}

} // namespace quorvel
