#include "controllers/settings_form.h"

#include "controllers/controller_follow.h"
#include "controllers/detached_task.h"
#include "controllers/vpn_controller.h"

#include <QRegularExpression>
#include <QVariantMap>

namespace quorvel {

namespace {

const QString runtimeUpdatedNotice = QStringLiteral("sing-box обновлён до %1");
const QString runtimeLatestNotice = QStringLiteral("Установлена последняя версия sing-box (%1)");
const QString runtimeFailedNotice = QStringLiteral("Не удалось обновить runtime: ");

QVariantMap statusLine(const QString& label, const QString& value, bool good) {
    return {
        {QStringLiteral("label"), label}, {QStringLiteral("value"), value}, {QStringLiteral("good"), good}};
}

} // namespace

// The other constructor delegates here, so the timer is ready before any controller arrives; each
// notice is wiped by a single shot.
SettingsForm::SettingsForm(QObject* parent) : QObject(parent) {
    noticeTimer_.setSingleShot(true);
    noticeTimer_.setInterval(noticeDuration);
    QObject::connect(&noticeTimer_, &QTimer::timeout, this, [this] {
        notice_.clear();
        emit changed();
    });
}

SettingsForm::SettingsForm(VpnController* controller, QObject* parent) : SettingsForm(parent) {
    setController(controller);
}

void SettingsForm::setController(VpnController* controller) {
    // The status lines follow the controller while the sheet is open.
    if (!followController(this, controller_, controller)) {
        return;
    }
    // Filling happens once, so that exchanging the controller later leaves the edits alone. `load`
    // sets the flag too, even without a controller; one that arrives afterwards is read at the
    // next `load`.
    if (controller_ && !filled_) {
        fillFrom(controller_->config());
    }
    emit changed();
}

// Raises no signal itself; both callers emit `changed` after it, once for all twelve fields.
void SettingsForm::fillFrom(const AppConfigModel& config) {
    filled_ = true;
    serverText_ = config.serverLabel;
    vlessText_ = config.vlessLink;
    routingMode_ = config.routingMode;
    everythingThroughVpn_ = config.modeAllVpnExceptDirectApps;
    launchAtLogon_ = config.launchAtLogon;
    connectOnLaunch_ = config.connectOnLaunch;
    directDomains_ = config.directDomains;
    vpnDomains_ = config.vpnDomains;
    dpiDomains_ = config.dpiDomains;
    directApps_ = config.directApps;
    vpnApps_ = config.vpnApps;
    dpiApps_ = config.dpiApps;
}

void SettingsForm::load() {
    fillFrom(controller_ ? controller_->config() : AppConfigModel());
    linkOffered_ = false;
    emit changed();
}

void SettingsForm::offerLink(const QString& link) {
    vlessText_ = link;
    linkOffered_ = true;
    emit changed();
}

std::optional<QString> SettingsForm::_normalizeDomain(const QString& text) {
    static const QRegularExpression scheme(QStringLiteral("^https?://"));
    static const QRegularExpression www(QStringLiteral("^www\\."));
    QString domain = text.trimmed().toLower();
    if (domain.isEmpty()) {
        return std::nullopt;
    }
    domain.remove(scheme).remove(www);
    domain = domain.section(u'/', 0, 0);
    if (!domain.contains(u'.') || domain.contains(u' ')) {
        return std::nullopt;
    }
    return domain;
}

// Gives the list itself, not a copy, so adding and removing work on the member.
QStringList& SettingsForm::domainList(DomainGroup group) {
    switch (group) {
    case DomainGroup::Direct:
        return directDomains_;
    case DomainGroup::Vpn:
        return vpnDomains_;
    case DomainGroup::Dpi:
        break;
    }
    return dpiDomains_;
}

QStringList SettingsForm::domains(DomainGroup group) const {
    return const_cast<SettingsForm*>(this)->domainList(group);
}

bool SettingsForm::_addDomain(DomainGroup group, const QString& text) {
    const auto domain = _normalizeDomain(text);
    if (!domain) {
        return false;
    }
    QStringList& list = domainList(group);
    if (!list.contains(*domain)) {
        list.append(*domain);
        emit changed();
    }
    return true;
}

// Compares exactly; the text is not normalized here, so it must be given as the list holds it.
void SettingsForm::_removeDomain(DomainGroup group, const QString& domain) {
    if (domainList(group).removeOne(domain)) {
        emit changed();
    }
}

void SettingsForm::takeAppLists(const AppListsResult& result) {
    directApps_ = result.directApps;
    vpnApps_ = result.vpnApps;
    dpiApps_ = result.dpiApps;
    emit changed();
}

AppConfigModel SettingsForm::_save() const {
    // Read now, not when the form was filled, so that values the form does not edit are the
    // latest.
    const AppConfigModel current = controller_ ? controller_->config() : AppConfigModel();
    const QString server = serverText_.trimmed();
    // A server text of blanks alone keeps the label in force, while a cleared link is passed on as
    // empty.
    return current.copyWith({
        .serverLabel = server.isEmpty() ? current.serverLabel : server,
        .vlessLink = vlessText_.trimmed(),
        .routingMode = routingMode_,
        .modeAllVpnExceptDirectApps = everythingThroughVpn_,
        .vpnDomains = vpnDomains_,
        .directDomains = directDomains_,
        .dpiDomains = dpiDomains_,
        .vpnApps = vpnApps_,
        .directApps = directApps_,
        .dpiApps = dpiApps_,
        .launchAtLogon = launchAtLogon_,
        .connectOnLaunch = connectOnLaunch_,
    });
}

QCoro::Task<> SettingsForm::_updateRuntime() {
    const QPointer<VpnController> controller = controller_;
    // Both checks and the flag below run before the first suspension, so a second press meanwhile
    // finds `installing_` set and ends at once.
    if (installing_ || !controller) {
        co_return;
    }
    // The sheet, and this form with it, may be closed before the download ends.
    const QPointer<SettingsForm> self(this);
    installing_ = true;
    emit changed();
    const auto update = co_await controller->updateRuntime();
    if (!self) {
        co_return;
    }
    // Notice and flag change together under one signal, because `showNotice` emits nothing.
    showNotice(_runtimeNotice(update));
    installing_ = false;
    emit changed();
}

void SettingsForm::updateRuntime() {
    startDetached(_updateRuntime());
}

QString SettingsForm::_runtimeNotice(const ClientResult<RuntimeUpdate>& update) {
    if (!update) {
        return runtimeFailedNotice + update.error().text();
    }
    return (update->updated ? runtimeUpdatedNotice : runtimeLatestNotice).arg(update->version);
}

void SettingsForm::showNotice(const QString& text) {
    notice_ = text;
    // Starting a running timer begins its interval anew, so a second notice also stays its full
    // 4000 ms.
    noticeTimer_.start();
}

// The comparison keeps a two-way binding from signalling back and forth; the setters below work
// alike. Blanks stay as typed, since trimming is left to `_save`.
void SettingsForm::setServerText(const QString& text) {
    if (serverText_ != text) {
        serverText_ = text;
        emit changed();
    }
}

void SettingsForm::setVlessText(const QString& text) {
    if (vlessText_ != text) {
        vlessText_ = text;
        emit changed();
    }
}

void SettingsForm::setRoutingMode(const QString& mode) {
    if (routingMode_ != mode) {
        routingMode_ = mode;
        emit changed();
    }
}

void SettingsForm::setEverythingThroughVpn(bool on) {
    if (everythingThroughVpn_ != on) {
        everythingThroughVpn_ = on;
        emit changed();
    }
}

void SettingsForm::setLaunchAtLogon(bool on) {
    if (launchAtLogon_ != on) {
        launchAtLogon_ = on;
        emit changed();
    }
}

void SettingsForm::setConnectOnLaunch(bool on) {
    if (connectOnLaunch_ != on) {
        connectOnLaunch_ = on;
        emit changed();
    }
}

QString SettingsForm::routingDescription() const {
    if (routingMode_ != selectedAppsMode) {
        return QStringLiteral(
            "Запасной режим: программы, которые используют proxy Windows, идут в sing-box, а "
            "правила доменов решают: часть сайтов напрямую, часть через VPN.");
    }
    if (everythingThroughVpn_) {
        return QStringLiteral(
            "Быстрый режим как в обычных VPN: по умолчанию всё через туннель. Исключения из "
            "списка \"Без VPN\" идут напрямую. Требуется запуск от администратора.");
    }
    return QStringLiteral("Ручной режим: только список \"Через VPN\" идёт через туннель, остальные программы "
                          "идут напрямую. Требуется запуск от администратора.");
}

QString SettingsForm::appsDescription() const {
    if (routingMode_ != selectedAppsMode) {
        return QStringLiteral(
            "В режиме \"Сайты\" эти списки сохраняются, но не управляют трафиком. Чтобы они "
            "заработали, выберите режим \"Обычный VPN\".");
    }
    if (everythingThroughVpn_) {
        return QStringLiteral("Режим \"Обычный VPN\": весь трафик через VPN. Список \"Без VPN\" работает как "
                              "исключения.");
    }
    return QStringLiteral(
        "Режим \"Приложения\": выбранные программы идут через VPN, список \"Без VPN\" остаётся "
        "напрямую.");
}

QString SettingsForm::appsCountLine() const {
    // The switch decides the line even in site mode, where it is hidden but kept.
    if (everythingThroughVpn_) {
        return QStringLiteral("Исключения (Без VPN): ") + QString::number(directApps_.size());
    }
    return QStringLiteral("Без VPN: ") + QString::number(directApps_.size()) +
           QStringLiteral(" • Через VPN: ") + QString::number(vpnApps_.size()) +
           QStringLiteral(" • Через DPI: ") + QString::number(dpiApps_.size());
}

// The address counts as good unless it is `unavailableIp`, which the controller puts in place of a
// blank one; the place is judged by the country alone, whatever the city.
QVariantList SettingsForm::statusLines() const {
    if (!controller_) {
        return {};
    }
    const VpnController& c = *controller_;
    return {
        statusLine(QStringLiteral("sing-box"),
                   c.xrayInstalled() ? QStringLiteral("готов") : QStringLiteral("не найден"),
                   c.xrayInstalled()),
        statusLine(QStringLiteral("Proxy Windows"),
                   c.windowsProxyEnabled() ? QStringLiteral("включён") : QStringLiteral("выключен"),
                   c.windowsProxyEnabled()),
        statusLine(QStringLiteral("Режим приложений"),
                   c.appRoutingReady() ? QStringLiteral("готов") : QStringLiteral("подготовка"),
                   c.appRoutingReady()),
        statusLine(QStringLiteral("IP сейчас"), c.ip(), c.ip() != unavailableIp),
        statusLine(QStringLiteral("Гео"), c.country() + QStringLiteral(", ") + c.city(),
                   c.country() != unknownCountry),
    };
}

QString SettingsForm::appRoutingNote() const {
    return controller_ ? controller_->appRoutingNote() : appRoutingPendingNote;
}

// A running update outranks the rest. Without a controller the runtime counts as not installed,
// and the label offers the download.
QString SettingsForm::runtimeButtonLabel() const {
    if (installing_) {
        return QStringLiteral("Обновляем runtime...");
    }
    const bool installed = controller_ && controller_->xrayInstalled();
    return installed ? QStringLiteral("Обновить sing-box") : QStringLiteral("Скачать sing-box");
}

} // namespace quorvel
