#include "models/backend_models.h"

#include "models/json_members.h"
#include "models/server_location.h"

namespace quorvel {

namespace {

const QString defaultRouteTarget = QStringLiteral("Маршрут");
const QString noVerdict = QStringLiteral("Нет результата");

// In UTF-8 every Russian letter is the byte 0xD0 or 0xD1 and one of 0x80 to 0xBF. Read as
// Windows-1251 the first becomes Р or С, the second one of the characters below (0x98, which
// Windows-1251 leaves undefined, as U+0098), which no Russian word puts after Р or С but Ё and ё.
constexpr char16_t cyrillicCapitalEr = u'Р';
constexpr char16_t cyrillicCapitalEs = u'С';
const QString windows1251OfContinuationBytes = QStringLiteral(
    u"\u0402\u0403\u201A\u0453\u201E\u2026\u2020\u2021\u20AC\u2030\u0409\u2039\u040A\u040C\u040B\u040F"
    u"\u0452\u2018\u2019\u201C\u201D\u2022\u2013\u2014\u0098\u2122\u0459\u203A\u045A\u045C\u045B\u045F"
    u"\u00A0\u040E\u045E\u0408\u00A4\u0490\u00A6\u00A7\u0401\u00A9\u0404\u00AB\u00AC\u00AD\u00AE\u0407"
    u"\u00B0\u00B1\u0406\u0456\u0491\u00B5\u00B6\u00B7\u0451\u2116\u0454\u00BB\u0458\u0405\u0455\u0457");
constexpr char16_t replacementCharacter = u'\uFFFD';
// "вЂ": how a typographic punctuation mark's UTF-8 lead bytes read in Windows-1251.
const QString mojibakePunctuation = QStringLiteral("вЂ");

bool looksGarbled(const QString& text) {
    for (qsizetype i = 0; i + 1 < text.size(); ++i) {
        const char16_t u = text.at(i).unicode();
        if ((u == cyrillicCapitalEr || u == cyrillicCapitalEs) &&
            windows1251OfContinuationBytes.contains(text.at(i + 1))) {
            return true;
        }
    }
    return text.contains(QChar(replacementCharacter)) || text.contains(mojibakePunctuation);
}

template <typename T> ClientResult<T> finish(const MemberReader& reader, T record) {
    if (reader.failure()) {
        return failWith(*reader.failure());
    }
    return record;
}

// The public address and its place, read alike from a status and from "direct-address".
template <typename Record> void readAddress(MemberReader& read, Record& record) {
    record.ip = _sanitizeText(read.string(QStringLiteral("ip"), unavailableIp), unavailableIp);
    record.country = _sanitizeText(read.string(QStringLiteral("country"), unknownCountry), unknownCountry);
    record.countryCode = validCountryCode(read.string(QStringLiteral("country_code"), QString()));
    record.city = _sanitizeText(read.string(QStringLiteral("city"), unknownCity), unknownCity);
}

} // namespace

QString _sanitizeText(const QString& value, const QString& fallback) {
    const QString trimmed = value.trimmed();
    if (trimmed.isEmpty() || looksGarbled(trimmed)) {
        return fallback;
    }
    return trimmed;
}

ClientResult<BackendStatus> BackendStatus::fromJson(const QJsonObject& object) {
    MemberReader read(object);
    BackendStatus status;
    status.connected = read.boolean(QStringLiteral("connected"), false);
    readAddress(read, status);
    status.xrayInstalled = read.boolean(QStringLiteral("xray_installed"), false);
    status.windowsProxyEnabled = read.boolean(QStringLiteral("windows_proxy_enabled"), false);
    status.routingMode = read.string(QStringLiteral("routing_mode"), selectedAppsMode);
    status.appRoutingReady = read.boolean(QStringLiteral("app_routing_ready"), false);
    status.appRoutingNote = _sanitizeText(
        read.string(QStringLiteral("app_routing_note"), appRoutingPendingNote), appRoutingPendingNote);
    status.rxBytes = read.integer(QStringLiteral("rx_bytes"));
    status.txBytes = read.integer(QStringLiteral("tx_bytes"));
    status.lastRecoveryUnix = read.integer(QStringLiteral("last_recovery_unix"));
    status.lastRecoveryCause = read.string(QStringLiteral("last_recovery_cause"), QString());
    // Carried by the report but not kept; their types are still checked.
    read.expectType(QStringLiteral("server_label"), QJsonValue::String);
    read.expectType(QStringLiteral("mode_all_vpn_except_direct_apps"), QJsonValue::Bool);
    return finish(read, std::move(status));
}

ClientResult<DirectAddress> DirectAddress::fromJson(const QJsonObject& reply) {
    MemberReader read(reply);
    DirectAddress address;
    readAddress(read, address);
    return finish(read, std::move(address));
}

ClientResult<AppConfigModel> AppConfigModel::fromJson(const QJsonObject& object) {
    MemberReader read(object);
    AppConfigModel config;
    config.serverLabel =
        _sanitizeText(read.string(QStringLiteral("server_label"), defaultServerLabel), defaultServerLabel);
    config.vlessLink = read.string(QStringLiteral("vless_link"), QString());
    config.routingMode = read.string(QStringLiteral("routing_mode"), selectedAppsMode);
    config.modeAllVpnExceptDirectApps = read.boolean(QStringLiteral("mode_all_vpn_except_direct_apps"), true);
    config.vpnDomains = read.textList(QStringLiteral("vpn_domains"));
    config.directDomains = read.textList(QStringLiteral("direct_domains"));
    config.dpiDomains = read.textList(QStringLiteral("dpi_domains"));
    config.vpnApps = read.textList(QStringLiteral("vpn_apps"));
    config.directApps = read.textList(QStringLiteral("direct_apps"));
    config.dpiApps = read.textList(QStringLiteral("dpi_apps"));
    // A backend older than the two switches leaves them out: both off.
    config.launchAtLogon = read.boolean(QStringLiteral("launch_at_logon"), false);
    config.connectOnLaunch = read.boolean(QStringLiteral("connect_on_launch"), false);
    return finish(read, std::move(config));
}

QByteArray AppConfigModel::toJson() const {
    QByteArray text = "{";
    auto member = [&text](const char* key, const QByteArray& value) {
        if (text.size() > 1) {
            text += ',';
        }
        text += '"';
        text += key;
        text += "\":";
        text += value;
    };
    member("server_label", jsonStringLiteral(serverLabel));
    member("vless_link", jsonStringLiteral(vlessLink));
    member("routing_mode", jsonStringLiteral(routingMode));
    member("mode_all_vpn_except_direct_apps", modeAllVpnExceptDirectApps ? "true" : "false");
    member("vpn_domains", jsonStringArray(vpnDomains));
    member("direct_domains", jsonStringArray(directDomains));
    member("dpi_domains", jsonStringArray(dpiDomains));
    member("vpn_apps", jsonStringArray(vpnApps));
    member("direct_apps", jsonStringArray(directApps));
    member("dpi_apps", jsonStringArray(dpiApps));
    member("launch_at_logon", launchAtLogon ? "true" : "false");
    member("connect_on_launch", connectOnLaunch ? "true" : "false");
    text += '}';
    return text;
}

AppConfigModel AppConfigModel::copyWith(const AppConfigChanges& changes) const {
    AppConfigModel next;
    next.serverLabel = changes.serverLabel.value_or(serverLabel);
    next.vlessLink = changes.vlessLink.value_or(vlessLink);
    next.routingMode = changes.routingMode.value_or(routingMode);
    next.modeAllVpnExceptDirectApps = changes.modeAllVpnExceptDirectApps.value_or(modeAllVpnExceptDirectApps);
    next.vpnDomains = changes.vpnDomains.value_or(vpnDomains);
    next.directDomains = changes.directDomains.value_or(directDomains);
    next.dpiDomains = changes.dpiDomains.value_or(dpiDomains);
    next.vpnApps = changes.vpnApps.value_or(vpnApps);
    next.directApps = changes.directApps.value_or(directApps);
    next.dpiApps = changes.dpiApps.value_or(dpiApps);
    next.launchAtLogon = changes.launchAtLogon.value_or(launchAtLogon);
    next.connectOnLaunch = changes.connectOnLaunch.value_or(connectOnLaunch);
    return next;
}

ClientResult<SpeedTestResult> SpeedTestResult::fromJson(const QJsonObject& object) {
    MemberReader read(object);
    SpeedTestResult result;
    result.downloadMbps = read.fraction(QStringLiteral("download_mbps"));
    result.uploadMbps = read.fraction(QStringLiteral("upload_mbps"));
    result.pingMs = read.integer(QStringLiteral("ping_ms"));
    read.expectType(QStringLiteral("mode"), QJsonValue::String);
    return finish(read, result);
}

ClientResult<RouteTestResult> RouteTestResult::fromJson(const QJsonObject& object) {
    MemberReader read(object);
    RouteTestResult result;
    result.target = read.string(QStringLiteral("target"), defaultRouteTarget);
    result.directOk = read.boolean(QStringLiteral("direct_ok"), false);
    result.directMs = read.integer(QStringLiteral("direct_ms"));
    result.vpnOk = read.boolean(QStringLiteral("vpn_ok"), false);
    result.vpnMs = read.integer(QStringLiteral("vpn_ms"));
    result.verdict = _sanitizeText(read.string(QStringLiteral("verdict"), noVerdict), noVerdict);
    return finish(read, std::move(result));
}

ClientResult<RuntimeFiles> RuntimeFiles::fromJson(const QJsonObject& object) {
    MemberReader read(object);
    RuntimeFiles files;
    files.singBoxInstalled = read.boolean(QStringLiteral("sing_box_installed"), false);
    files.xrayInstalled = read.boolean(QStringLiteral("xray_installed"), false);
    return finish(read, files);
}

ClientResult<RuntimeUpdate> RuntimeUpdate::fromJson(const QJsonObject& reply) {
    const auto runtime = objectMember(reply, QStringLiteral("runtime"));
    if (!runtime) {
        return failWith(runtime.error());
    }
    const auto files = RuntimeFiles::fromJson(*runtime);
    if (!files) {
        return failWith(files.error());
    }
    MemberReader read(reply);
    RuntimeUpdate update;
    update.runtime = *files;
    update.version = read.string(QStringLiteral("version"), QString());
    update.updated = read.boolean(QStringLiteral("updated"), false);
    return finish(read, std::move(update));
}

} // namespace quorvel
