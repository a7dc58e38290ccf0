#pragma once

// The client's value records for what the backend reports and what the user edits. Each is
// built from a reply object by `fromJson`: a missing or null member takes its default, a member
// of another JSON type is an internal error and no record is built. Texts that may arrive
// garbled pass through `_sanitizeText`.

#include "models/client_failure.h"

#include <QJsonObject>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>
#include <optional>

namespace quorvel {

// The fallback texts the decoders use, also the controller's initial values.
inline const QString unavailableIp = QStringLiteral("Недоступно");
inline const QString unknownCountry = QStringLiteral("Неизвестно");
inline const QString unknownCity = QStringLiteral("-");
inline const QString appRoutingPendingNote = QStringLiteral("Режим приложений пока готовится");
inline const QString selectedAppsMode = QStringLiteral("selected_apps");
inline const QString proxyDomainsMode = QStringLiteral("proxy_domains");
inline const QString defaultServerLabel = QStringLiteral("Нидерланды");

// Returns `fallback` for text that is blank or looks like UTF-8 Russian read as Windows-1251:
// a capital Р or С followed by what Windows-1251 makes of a UTF-8 continuation byte (a symbol or
// a letter of another Cyrillic alphabet, or Ё and ё), U+FFFD, or "вЂ". Otherwise returns the
// trimmed text: Russian names such as "Россия" and "Санкт-Петербург", which the backend reports,
// pass.
QString _sanitizeText(const QString& value, const QString& fallback);

// One status snapshot, from the member "status" of the "status" reply.
struct BackendStatus {
    bool connected = false;
    QString ip = unavailableIp;
    QString country = unknownCountry;
    QString countryCode; // two upper-case ASCII letters, or empty: anything else is dropped
    QString city = unknownCity;
    bool xrayInstalled = false; // the tunnel core runtime is present
    bool windowsProxyEnabled = false;
    QString routingMode = selectedAppsMode;
    bool appRoutingReady = false;
    QString appRoutingNote = appRoutingPendingNote;
    qint64 rxBytes = 0;
    qint64 txBytes = 0;
    // When the backend last brought the tunnel back by itself (Unix seconds, 0: never for this
    // connection), and why: "resume", "core_exited" or "route_failures".
    qint64 lastRecoveryUnix = 0;
    QString lastRecoveryCause;

    static ClientResult<BackendStatus> fromJson(const QJsonObject& object);
};

// The direct address, from the reply of "direct-address": where this machine is seen from
// outside over its own route, for display while no tunnel is up. The texts take the same
// fallbacks as in the status.
struct DirectAddress {
    QString ip = unavailableIp;
    QString country = unknownCountry;
    QString countryCode; // two upper-case ASCII letters, or empty: anything else is dropped
    QString city = unknownCity;

    static ClientResult<DirectAddress> fromJson(const QJsonObject& reply);

    bool operator==(const DirectAddress&) const = default;
};

struct AppConfigChanges;

// The user's configuration, from the member "config" of "get-config" and sent back whole by
// "save-config". The default value is the configuration used until the backend has answered.
struct AppConfigModel {
    Q_GADGET
    Q_PROPERTY(QString serverLabel MEMBER serverLabel)
    Q_PROPERTY(QString vlessLink MEMBER vlessLink)
    Q_PROPERTY(QString routingMode MEMBER routingMode)
    Q_PROPERTY(bool modeAllVpnExceptDirectApps MEMBER modeAllVpnExceptDirectApps)
    Q_PROPERTY(QStringList vpnDomains MEMBER vpnDomains)
    Q_PROPERTY(QStringList directDomains MEMBER directDomains)
    Q_PROPERTY(QStringList dpiDomains MEMBER dpiDomains)
    Q_PROPERTY(QStringList vpnApps MEMBER vpnApps)
    Q_PROPERTY(QStringList directApps MEMBER directApps)
    Q_PROPERTY(QStringList dpiApps MEMBER dpiApps)
    Q_PROPERTY(bool launchAtLogon MEMBER launchAtLogon)
    Q_PROPERTY(bool connectOnLaunch MEMBER connectOnLaunch)

public:
    QString serverLabel = defaultServerLabel;
    QString vlessLink;
    QString routingMode = selectedAppsMode;
    bool modeAllVpnExceptDirectApps = true;
    QStringList vpnDomains;
    QStringList directDomains;
    QStringList dpiDomains;
    QStringList vpnApps;
    QStringList directApps;
    QStringList dpiApps;
    // The client starts, hidden in the tray, at the user's logon.
    bool launchAtLogon = false;
    // The client connects on its own once it has started.
    bool connectOnLaunch = false;

    static ClientResult<AppConfigModel> fromJson(const QJsonObject& object);

    // Compact JSON text of all twelve members in this order: "server_label", "vless_link",
    // "routing_mode", "mode_all_vpn_except_direct_apps", "vpn_domains", "direct_domains",
    // "dpi_domains", "vpn_apps", "direct_apps", "dpi_apps", "launch_at_logon",
    // "connect_on_launch". Nothing is trimmed or repaired.
    QByteArray toJson() const;

    // A new record with the given fields replaced; lists are shared with this one (Qt's lists
    // are copied only when written).
    AppConfigModel copyWith(const AppConfigChanges& changes) const;

    bool operator==(const AppConfigModel&) const = default;
};

// The fields `AppConfigModel::copyWith` replaces; use designated initializers:
// `config.copyWith({.vlessLink = link})`.
struct AppConfigChanges {
    std::optional<QString> serverLabel = std::nullopt;
    std::optional<QString> vlessLink = std::nullopt;
    std::optional<QString> routingMode = std::nullopt;
    std::optional<bool> modeAllVpnExceptDirectApps = std::nullopt;
    std::optional<QStringList> vpnDomains = std::nullopt;
    std::optional<QStringList> directDomains = std::nullopt;
    std::optional<QStringList> dpiDomains = std::nullopt;
    std::optional<QStringList> vpnApps = std::nullopt;
    std::optional<QStringList> directApps = std::nullopt;
    std::optional<QStringList> dpiApps = std::nullopt;
    std::optional<bool> launchAtLogon = std::nullopt;
    std::optional<bool> connectOnLaunch = std::nullopt;
};

// One speed measurement, from the member "result" of "speedtest".
struct SpeedTestResult {
    Q_GADGET
    Q_PROPERTY(double downloadMbps MEMBER downloadMbps)
    Q_PROPERTY(double uploadMbps MEMBER uploadMbps)
    Q_PROPERTY(qint64 pingMs MEMBER pingMs)

public:
    double downloadMbps = 0;
    double uploadMbps = 0;
    qint64 pingMs = 0;

    static ClientResult<SpeedTestResult> fromJson(const QJsonObject& object);

    bool operator==(const SpeedTestResult&) const = default;
};

// One route probe, an element of the member "results" of "route-test".
struct RouteTestResult {
    Q_GADGET
    Q_PROPERTY(QString target MEMBER target)
    Q_PROPERTY(bool directOk MEMBER directOk)
    Q_PROPERTY(qint64 directMs MEMBER directMs)
    Q_PROPERTY(bool vpnOk MEMBER vpnOk)
    Q_PROPERTY(qint64 vpnMs MEMBER vpnMs)
    Q_PROPERTY(QString verdict MEMBER verdict)

public:
    QString target = QStringLiteral("Маршрут");
    bool directOk = false;
    qint64 directMs = 0;
    bool vpnOk = false;
    qint64 vpnMs = 0;
    QString verdict = QStringLiteral("Нет результата");

    static ClientResult<RouteTestResult> fromJson(const QJsonObject& object);

    bool operator==(const RouteTestResult&) const = default;
};

// The runtime's files as "install-runtime" and "update-runtime" report them in their member
// "runtime".
struct RuntimeFiles {
    bool singBoxInstalled = false;
    bool xrayInstalled = false;

    static ClientResult<RuntimeFiles> fromJson(const QJsonObject& object);

    bool operator==(const RuntimeFiles&) const = default;
};

// The whole reply of "update-runtime": the runtime's files, the core's version after the command
// and whether the command replaced the core (only when the release was newer).
struct RuntimeUpdate {
    RuntimeFiles runtime;
    QString version;
    bool updated = false;

    static ClientResult<RuntimeUpdate> fromJson(const QJsonObject& reply);

    bool operator==(const RuntimeUpdate&) const = default;
};

} // namespace quorvel

Q_DECLARE_METATYPE(quorvel::AppConfigModel)
Q_DECLARE_METATYPE(quorvel::SpeedTestResult)
Q_DECLARE_METATYPE(quorvel::RouteTestResult)
