#pragma once

// The settings sheet's private copy of the configuration and its rules: the fields the user
// edits, the domain groups, the texts that follow the routing mode, the runtime button and its
// notices, and the configuration that "Сохранить" hands back. Nothing reaches the controller
// from here; the opener saves what `_save()` returns.

#include "controllers/app_selection_view_model.h"
#include "controllers/vpn_controller.h"
#include "models/backend_models.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QVariantList>
#include <chrono>
#include <optional>

namespace quorvel {

class SettingsForm : public QObject {
    Q_OBJECT
    Q_PROPERTY(quorvel::VpnController* controller READ controller WRITE setController NOTIFY changed)
    Q_PROPERTY(QString serverText READ serverText WRITE setServerText NOTIFY changed)
    Q_PROPERTY(QString vlessText READ vlessText WRITE setVlessText NOTIFY changed)
    Q_PROPERTY(QString routingMode READ routingMode WRITE setRoutingMode NOTIFY changed)
    // The mode values of the selector's segments, in order: "Сайты", "Обычный VPN".
    Q_PROPERTY(QStringList routingModes READ routingModes CONSTANT)
    Q_PROPERTY(
        bool everythingThroughVpn READ everythingThroughVpn WRITE setEverythingThroughVpn NOTIFY changed)
    Q_PROPERTY(bool switchVisible READ switchVisible NOTIFY changed)
    Q_PROPERTY(bool launchAtLogon READ launchAtLogon WRITE setLaunchAtLogon NOTIFY changed)
    Q_PROPERTY(bool connectOnLaunch READ connectOnLaunch WRITE setConnectOnLaunch NOTIFY changed)
    Q_PROPERTY(QString routingDescription READ routingDescription NOTIFY changed)
    Q_PROPERTY(QStringList directDomains READ directDomains NOTIFY changed)
    Q_PROPERTY(QStringList vpnDomains READ vpnDomains NOTIFY changed)
    Q_PROPERTY(QStringList dpiDomains READ dpiDomains NOTIFY changed)
    Q_PROPERTY(QStringList directApps READ directApps NOTIFY changed)
    Q_PROPERTY(QStringList vpnApps READ vpnApps NOTIFY changed)
    Q_PROPERTY(QStringList dpiApps READ dpiApps NOTIFY changed)
    Q_PROPERTY(QString appsDescription READ appsDescription NOTIFY changed)
    Q_PROPERTY(QString appsCountLine READ appsCountLine NOTIFY changed)
    Q_PROPERTY(QVariantList statusLines READ statusLines NOTIFY changed)
    Q_PROPERTY(QString appRoutingNote READ appRoutingNote NOTIFY changed)
    Q_PROPERTY(bool installing READ installing NOTIFY changed)
    Q_PROPERTY(QString runtimeButtonLabel READ runtimeButtonLabel NOTIFY changed)
    Q_PROPERTY(QString notice READ notice NOTIFY changed)
    // The link field holds a link that another program handed over, not yet saved.
    Q_PROPERTY(bool linkOffered READ linkOffered NOTIFY changed)

public:
    // The three domain groups; QML reaches enum values only when they begin with a capital.
    enum class DomainGroup { Direct, Vpn, Dpi };
    Q_ENUM(DomainGroup)

    static constexpr std::chrono::milliseconds noticeDuration{4000};

    explicit SettingsForm(QObject* parent = nullptr);
    // Fills the form from the controller's configuration at once.
    explicit SettingsForm(VpnController* controller, QObject* parent = nullptr);

    VpnController* controller() const { return controller_; }
    // The first controller given fills the form; later changes of the controller's
    // configuration do not touch what the user is editing.
    void setController(VpnController* controller);
    // Fills the form again from the controller's configuration of this moment, dropping every
    // edit: what the sheet does each time it opens.
    Q_INVOKABLE void load();
    // Puts a link handed over by another program into the link field, beside the other edits;
    // like a pasted one it is saved only by "Сохранить" (and checked by the backend then).
    Q_INVOKABLE void offerLink(const QString& link);

    // The host alone, lower-cased, without scheme, "www." or path; none unless it has a dot and
    // no space.
    static std::optional<QString> _normalizeDomain(const QString& text);
    // Adds the domain typed in a group's field. Returns whether the field is to be cleared: it
    // is when a domain was read, also when the group already held it.
    Q_INVOKABLE bool _addDomain(quorvel::SettingsForm::DomainGroup group, const QString& text);
    Q_INVOKABLE void _removeDomain(quorvel::SettingsForm::DomainGroup group, const QString& domain);
    Q_INVOKABLE QStringList domains(quorvel::SettingsForm::DomainGroup group) const;

    // Takes the picker's answer into the unsaved copy.
    Q_INVOKABLE void takeAppLists(const quorvel::AppListsResult& result);
    // The configuration "Сохранить" closes the sheet with: the controller's configuration of
    // this moment with all twelve fields replaced from the form.
    Q_INVOKABLE quorvel::AppConfigModel _save() const;

    // Updates the runtime through the controller, at most one at a time; the outcome shows as a
    // notice while the form lives: the new version, the version already the latest, or the
    // failure.
    QCoro::Task<> _updateRuntime();
    Q_INVOKABLE void updateRuntime();
    // The notice after an update.
    static QString _runtimeNotice(const ClientResult<RuntimeUpdate>& update);

    QString serverText() const { return serverText_; }
    void setServerText(const QString& text);
    QString vlessText() const { return vlessText_; }
    void setVlessText(const QString& text);
    QString routingMode() const { return routingMode_; }
    static QStringList routingModes() { return {proxyDomainsMode, selectedAppsMode}; }
    void setRoutingMode(const QString& mode);
    bool everythingThroughVpn() const { return everythingThroughVpn_; }
    void setEverythingThroughVpn(bool on);
    bool switchVisible() const { return routingMode_ == selectedAppsMode; }
    bool launchAtLogon() const { return launchAtLogon_; }
    void setLaunchAtLogon(bool on);
    bool connectOnLaunch() const { return connectOnLaunch_; }
    void setConnectOnLaunch(bool on);
    QString routingDescription() const;
    QStringList directDomains() const { return directDomains_; }
    QStringList vpnDomains() const { return vpnDomains_; }
    QStringList dpiDomains() const { return dpiDomains_; }
    QStringList directApps() const { return directApps_; }
    QStringList vpnApps() const { return vpnApps_; }
    QStringList dpiApps() const { return dpiApps_; }
    QString appsDescription() const;
    QString appsCountLine() const;
    // The five lines of the client's view of the backend, each {label, value, good}.
    QVariantList statusLines() const;
    QString appRoutingNote() const;
    bool installing() const { return installing_; }
    QString runtimeButtonLabel() const;
    QString notice() const { return notice_; }
    bool linkOffered() const { return linkOffered_; }

signals:
    void changed();

private:
    void fillFrom(const AppConfigModel& config);
    QStringList& domainList(DomainGroup group);
    void showNotice(const QString& text);

    QPointer<VpnController> controller_;
    bool filled_ = false;
    QString serverText_;
    QString vlessText_;
    QString routingMode_ = selectedAppsMode;
    bool everythingThroughVpn_ = true;
    bool launchAtLogon_ = false;
    bool connectOnLaunch_ = false;
    QStringList directDomains_;
    QStringList vpnDomains_;
    QStringList dpiDomains_;
    QStringList directApps_;
    QStringList vpnApps_;
    QStringList dpiApps_;
    bool installing_ = false;
    QString notice_;
    QTimer noticeTimer_;
    bool linkOffered_ = false;
};

} // namespace quorvel
