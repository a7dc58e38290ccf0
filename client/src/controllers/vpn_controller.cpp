#include "controllers/vpn_controller.h"

#include "command_budgets.h"
#include "controllers/detached_task.h"
#include "services/backend_service.h"

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>
#include <QUrl>
#include <QUrlQuery>
#include <algorithm>
#include <array>
#include <cmath>

namespace quorvel {

using namespace std::chrono_literals;

namespace {

constexpr auto elapsedTickInterval = 1s;
constexpr auto statusTickInterval = 2s;
// The pause after a disconnect before the fresh status is read.
constexpr auto disconnectSettlePause = 250ms;

// By then the backend's lookup of the direct address has asked the geolocation service, after its
// quiet wait, and had its answer or given up.
constexpr std::chrono::milliseconds directAddressLookupLimit =
    command_budgets::direct_address_quiet_wait + command_budgets::geo_lookup;

constexpr qint64 initialPingMs = 23;
// The ping shown while connected to the server in the Netherlands.
constexpr qint64 connectedPingMs = 96;
// Polls are 2 s apart, so the first two replies of "not connected" leave the state alone and the
// third, some 4 s after the first, ends it.
constexpr int pollsBeforeAcceptingLoss = 3;

constexpr double progressStart = 0.08;
constexpr double progressInstall = 0.14;
constexpr double progressConnect = 0.22;
constexpr double progressDone = 1.0;
constexpr double progressStep = 0.001;

constexpr qsizetype accessKeyPreviewLength = 28;
constexpr double bytesPerUnit = 1024;
const std::array byteUnits = {QStringLiteral("Б"), QStringLiteral("КБ"), QStringLiteral("МБ"),
                              QStringLiteral("ГБ"), QStringLiteral("ТБ")};
constexpr double noDecimalsFrom = 100;
constexpr double oneDecimalFrom = 10;

const QString firstRunMessage = QStringLiteral("Первый запуск: подготавливаем sing-box...");
const QString installingMessage = QStringLiteral("Скачиваем и настраиваем sing-box...");
const QString notConfirmedMessage = QStringLiteral("VPN не подтвердил подключение");
const QString recoveredAfterResumeNotice = QStringLiteral("Подключение восстановлено после сна");
const QString recoveredNotice = QStringLiteral("Подключение восстановлено");
const QString resumeCause = QStringLiteral("resume");
const QString directMode = QStringLiteral("direct");
const QString vpnMode = QStringLiteral("vpn");
// QUrl gives the scheme in lower case, as the backend compares it.
const QString vlessScheme = QStringLiteral("vless");
// The query item of the server's Reality public key, which no link can do without.
const QString realityKeyItem = QStringLiteral("pbk");

// A blank address shows as "Недоступно".
QString shownAddress(const QString& ip) {
    return ip.trimmed().isEmpty() ? unavailableIp : ip;
}

// Keeps the service alive for as long as its disposal runs, even when the controller is gone.
QCoro::Task<> disposeBackend(std::shared_ptr<BackendApi> backend) {
    co_await backend->dispose();
}

// The same for a disconnect that nobody may wait for to its end.
QCoro::Task<ClientResult<void>> disconnectBackend(std::shared_ptr<BackendApi> backend) {
    auto done = co_await backend->disconnect();
    co_return done;
}

} // namespace

VpnController::VpnController(std::shared_ptr<BackendApi> backend, Tickers tickers, QObject* parent)
    : QObject(parent), backend_(std::move(backend)), pingMs_(initialPingMs) {
    elapsedTicker_.setInterval(elapsedTickInterval);
    statusTicker_.setInterval(statusTickInterval);
    QObject::connect(&elapsedTicker_, &QTimer::timeout, this, &VpnController::_elapsedTick);
    QObject::connect(&statusTicker_, &QTimer::timeout, this, [this] { startDetached(_pollStatusTick()); });
    recoveryNoticeTimer_.setSingleShot(true);
    recoveryNoticeTimer_.setInterval(recoveryNoticeDuration);
    QObject::connect(&recoveryNoticeTimer_, &QTimer::timeout, this, &VpnController::_clearRecoveryNotice);
    directAddressTimer_.setSingleShot(true);
    QObject::connect(&directAddressTimer_, &QTimer::timeout, this, &VpnController::lookUpDirectAddressIfDue);
    if (tickers == Tickers::running) {
        elapsedTicker_.start();
        statusTicker_.start();
    }
    startDetached(initialize());
}

VpnController::VpnController(QObject* parent)
    : VpnController(std::make_shared<BackendService>(), Tickers::running, parent) {}

VpnController::~VpnController() = default;

VpnController::ListenerId VpnController::addListener(Listener listener) {
    const ListenerId id = nextListenerId_++;
    listeners_.emplace(id, std::move(listener));
    return id;
}

void VpnController::removeListener(ListenerId id) {
    listeners_.erase(id);
}

void VpnController::notify() {
    emit changed();
    // A listener may remove itself or another one while being called.
    const auto snapshot = listeners_;
    for (const auto& [id, listener] : snapshot) {
        // The copy may still hold a listener removed during this round; looking it up in the live
        // map skips it. One added during the round is first called at the next.
        if (listeners_.contains(id)) {
            listener();
        }
    }
}

// Only stores the text; the caller has to `notify()` afterwards.
void VpnController::show(const ClientFailure& failure) {
    message_ = failure.text();
}

// Every change of `status_` has to go through here: the raised epoch is what makes replies to
// earlier questions stale, also when the same state is entered again.
void VpnController::enterState(VpnStatus status) {
    status_ = status;
    ++epoch_;
}

void VpnController::setPollInFlight(bool inFlight) {
    if (pollInFlight_ != inFlight) {
        pollInFlight_ = inFlight;
        emit pollInFlightChanged();
    }
}

void VpnController::setMissedPolls(int missed) {
    if (missedPolls_ != missed) {
        missedPolls_ = missed;
        emit missedPollsChanged();
    }
}

void VpnController::_applyStatus(const BackendStatus& s) {
    // A connect or a disconnect owns the state until it ends; a status applied meanwhile (by a
    // save, say) updates everything else.
    if (busy()) {
        // Even without a state change, the applied status outdates replies asked for before it.
        ++epoch_;
    } else {
        takeStateFrom(s);
    }
    applyStatusFields(s);
}

// Ends a connect or disconnect. `_applyStatus` cannot do this, because `busy()` is still true at
// that point and it would leave the state at Connecting or Disconnecting.
void VpnController::endSequenceWith(const BackendStatus& s) {
    takeStateFrom(s);
    applyStatusFields(s);
}

void VpnController::takeStateFrom(const BackendStatus& s) {
    const bool tunnelWasUp = status_ == VpnStatus::Connected || status_ == VpnStatus::Disconnecting;
    enterState(s.connected ? VpnStatus::Connected : VpnStatus::Disconnected);
    connectProgress_ = s.connected ? progressDone : 0.0;
    if (tunnelWasUp && !s.connected) {
        _requestDirectAddress();
    }
}

void VpnController::applyStatusFields(const BackendStatus& s) {
    if (s.connected) {
        message_.clear();
        setMissedPolls(0);
    }
    takeAddressFrom(s);
    xrayInstalled_ = s.xrayInstalled;
    windowsProxyEnabled_ = s.windowsProxyEnabled;
    routingMode_ = s.routingMode;
    appRoutingReady_ = s.appRoutingReady;
    appRoutingNote_ = s.appRoutingNote;
    rxBytes_ = s.rxBytes;
    txBytes_ = s.txBytes;
    if (!s.connected) {
        elapsed_ = 0s;
        rxBytes_ = 0;
        txBytes_ = 0;
    }
    const QString lowerCountry = s.country.toLower();
    if (lowerCountry.contains(QStringLiteral("nether")) || lowerCountry.contains(QStringLiteral("нидер"))) {
        pingMs_ = connectedPingMs;
    }
    takeRecoveryFrom(s);
    notify();
}

void VpnController::takeAddressFrom(const BackendStatus& s) {
    reportedWhileConnected_ = ServerLocation::fromStatus(true, s);
    if (!s.connected && directAddress_) {
        showDirectAddress();
        return;
    }
    ip_ = shownAddress(s.ip);
    country_ = s.country;
    city_ = s.city;
    reportedOtherwise_ = ServerLocation::fromStatus(false, s);
}

void VpnController::showDirectAddress() {
    ip_ = shownAddress(directAddress_->ip);
    country_ = directAddress_->country;
    city_ = directAddress_->city;
    reportedOtherwise_ = ServerLocation::fromDirectAddress(*directAddress_);
}

void VpnController::_requestDirectAddress() {
    if (status_ == VpnStatus::Disconnected) {
        directAddressTimer_.start(untilDirectAddressDue());
    }
}

std::chrono::milliseconds VpnController::untilDirectAddressDue() const {
    if (!lastDirectAddressLookup_) {
        return std::chrono::milliseconds(0);
    }
    const auto since = std::chrono::steady_clock::now() - *lastDirectAddressLookup_;
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::ceil<std::chrono::milliseconds>(directAddressSpacing_ - since));
}

void VpnController::lookUpDirectAddressIfDue() {
    // A connect may have begun meanwhile: its route checks ask the geolocation service themselves.
    if (status_ != VpnStatus::Disconnected || directAddressLookupRunning_) {
        return;
    }
    // A timer may fire a little early.
    const auto wait = untilDirectAddressDue();
    if (wait > std::chrono::milliseconds(0)) {
        directAddressTimer_.start(wait);
        return;
    }
    startDetached(_lookUpDirectAddress());
}

QCoro::Task<> VpnController::_lookUpDirectAddress() {
    directAddressLookupRunning_ = true;
    lastDirectAddressLookup_ = std::chrono::steady_clock::now();
    const auto address = co_await backend_->directAddress();
    directAddressLookupRunning_ = false;
    emit directAddressLookupEnded();
    if (!address) {
        co_return;
    }
    // Looked up while no tunnel was up, so it is the direct address even when one is up now; it
    // is shown once the tunnel is down again.
    directAddress_ = *address;
    if (status_ != VpnStatus::Connected) {
        showDirectAddress();
        notify();
    }
}

QCoro::Task<> VpnController::directAddressLookupSettled() {
    if (directAddressLookupRunning_) {
        // Past the backend's own limits its lookup is over, answered or not.
        [[maybe_unused]] const auto ended =
            co_await qCoro(this, &VpnController::directAddressLookupEnded, directAddressLookupLimit);
    }
}

// The first status only sets the mark, so a recovery it already carries brings no notice. If
// statuses report 100, 100 and 160, only the third shows one, provided it is connected; a
// disconnected 160 is marked as seen and stays silent afterwards. Zero does not count as a
// recovery.
void VpnController::takeRecoveryFrom(const BackendStatus& s) {
    const bool seenBefore = seenRecoveryUnix_.has_value();
    const bool unseen = s.lastRecoveryUnix != 0 && s.lastRecoveryUnix != seenRecoveryUnix_;
    seenRecoveryUnix_ = s.lastRecoveryUnix;
    // A recovery whose tunnel is down again is no news worth a notice.
    if (seenBefore && unseen && s.connected) {
        recoveryNotice_ = _recoveryNoticeText(s.lastRecoveryCause);
        recoveryNoticeTimer_.start();
    }
}

QString VpnController::_recoveryNoticeText(const QString& cause) {
    return cause == resumeCause ? recoveredAfterResumeNotice : recoveredNotice;
}

void VpnController::_clearRecoveryNotice() {
    recoveryNoticeTimer_.stop();
    if (!recoveryNotice_.isEmpty()) {
        recoveryNotice_.clear();
        notify();
    }
}

// Clamps first, then ignores steps below 0.001: from 0.22 a value of 0.2205 changes nothing, while
// 1.7 is stored as 1. Callers pass false when they notify themselves shortly after.
void VpnController::_setConnectProgress(double value, bool notifyListeners) {
    const double clamped = std::clamp(value, 0.0, 1.0);
    if (std::abs(clamped - connectProgress_) < progressStep) {
        return;
    }
    connectProgress_ = clamped;
    if (notifyListeners) {
        notify();
    }
}

QCoro::Task<> VpnController::initialize() {
    initializing_ = true;
    notify();
    const auto failure = co_await initializeSteps();
    if (failure && status_ == VpnStatus::Disconnected) {
        show(*failure);
    }
    initializing_ = false;
    notify();
    if (!failure) {
        co_await _connectOnLaunch();
    }
    // The address does not hang on the start-up's success (a runtime that could not be installed).
    _requestDirectAddress();
}

QCoro::Task<> VpnController::_connectOnLaunch() {
    if (launchConnectConsidered_) {
        co_return;
    }
    // Set before the conditions are looked at, so the question is settled once per controller even
    // when the answer is no.
    launchConnectConsidered_ = true;
    // A connect or disconnect of the user's before the first status decided already.
    if (!launchStatusApplied_ || !config_.connectOnLaunch || status_ != VpnStatus::Disconnected) {
        co_return;
    }
    if (!_isConnectableLink(config_.vlessLink)) {
        co_return;
    }
    co_await connect();
}

bool VpnController::_isConnectableLink(const QString& link) {
    const QUrl url(link.trimmed());
    return url.isValid() && url.scheme() == vlessScheme && !url.userName().isEmpty() &&
           !url.host().isEmpty() && !QUrlQuery(url).queryItemValue(realityKeyItem).isEmpty();
}

// None means success; the first failing step ends the chain with its failure. The steps for
// connect and disconnect share this convention.
QCoro::Task<std::optional<ClientFailure>> VpnController::initializeSteps() {
    const quint64 startedAt = epoch();
    const auto config = co_await backend_->getConfig();
    if (!config) {
        co_return config.error();
    }
    config_ = *config;
    auto s = co_await backend_->status();
    if (!s) {
        co_return s.error();
    }
    if (!s->xrayInstalled) {
        message_ = firstRunMessage;
        notify();
        const auto installed = co_await backend_->installOrUpdateRuntime();
        if (!installed) {
            co_return installed.error();
        }
        // The first status was taken before the installation and still says that the runtime is
        // missing.
        s = co_await backend_->status();
        if (!s) {
            co_return s.error();
        }
    }
    // A connect or disconnect that ran meanwhile knows better.
    if (!busy() && epoch() == startedAt) {
        _applyStatus(*s);
        // Tells `_connectOnLaunch` that the state it sees comes from the backend; a skipped status
        // leaves this unset and so prevents the automatic connect.
        launchStatusApplied_ = true;
    }
    message_.clear();
    co_return std::nullopt;
}

// One poll at a time, and none until start-up is through or outside Connected, since only there
// can a loss be found.
QCoro::Task<> VpnController::_pollStatusTick() {
    if (pollInFlight_ || initializing_ || status_ != VpnStatus::Connected) {
        co_return;
    }
    setPollInFlight(true);
    const quint64 askedAt = epoch();
    const auto s = co_await backend_->status();
    // A reply to a question asked before a disconnect, a connect or another status is stale.
    const bool current = epoch() == askedAt && status_ == VpnStatus::Connected;
    if (s && current && s->connected) {
        setMissedPolls(0);
        _applyStatus(*s);
    } else if (s && current) {
        // Only a reply counts: a failed request neither raises nor resets the number. A single
        // "connected" sets it back, so 1, 2, connected, 1 does not end the connection, but 1, 2, 3
        // does.
        setMissedPolls(missedPolls_ + 1);
        // A lost connection is believed only after several polls in a row report it.
        if (missedPolls_ >= pollsBeforeAcceptingLoss) {
            _applyStatus(*s);
        }
    }
    setPollInFlight(false);
}

// Counts the connected time on the client, one second per tick; a status can only reset it.
void VpnController::_elapsedTick() {
    if (status_ != VpnStatus::Connected) {
        return;
    }
    elapsed_ += 1s;
    notify();
}

// While busy this goes to `connect()`, which refuses unless Disconnected, so nothing happens.
QCoro::Task<> VpnController::toggleConnection() {
    if (status_ == VpnStatus::Connected) {
        co_await disconnect();
    } else {
        co_await connect();
    }
}

QCoro::Task<> VpnController::connect() {
    if (status_ != VpnStatus::Disconnected) {
        co_return;
    }
    enterState(VpnStatus::Connecting);
    message_.clear();
    _setConnectProgress(progressStart, false);
    notify();
    if (!xrayInstalled_) {
        // The state stays connecting: this only learns whether the runtime is there.
        const auto s = co_await backend_->status();
        if (s) {
            _applyStatus(*s);
        }
    }
    const auto failure = co_await connectSteps();
    if (!failure) {
        co_return;
    }
    // The failing step may have left the tunnel up all the same, for instance when only the
    // confirming status was lost. The backend's word decides: connected here ends the connect as a
    // success, and the failure is not shown.
    const auto s = co_await backend_->status();
    if (s && s->connected) {
        endSequenceWith(*s);
        elapsed_ = 0s;
        pingMs_ = connectedPingMs;
        message_.clear();
        notify();
        co_return;
    }
    enterState(VpnStatus::Disconnected);
    _setConnectProgress(0.0, false);
    show(*failure);
    notify();
}

QCoro::Task<std::optional<ClientFailure>> VpnController::connectSteps() {
    if (!xrayInstalled_) {
        _setConnectProgress(progressInstall);
        message_ = installingMessage;
        notify();
        const auto installed = co_await backend_->installOrUpdateRuntime();
        if (!installed) {
            co_return installed.error();
        }
        const auto s = co_await backend_->status();
        if (!s) {
            co_return s.error();
        }
        _applyStatus(*s);
    }
    if (routingMode_ == selectedAppsMode && !appRoutingReady_) {
        co_return ClientFailure::ordinary(appRoutingNote_);
    }
    _setConnectProgress(progressConnect);
    co_await directAddressLookupSettled();
    const auto connected = co_await backend_->connect();
    if (!connected) {
        co_return connected.error();
    }
    const auto s = co_await backend_->status();
    if (!s) {
        co_return s.error();
    }
    if (!s->connected) {
        co_return ClientFailure::ordinary(notConfirmedMessage);
    }
    endSequenceWith(*s);
    setMissedPolls(0);
    elapsed_ = 0s;
    pingMs_ = connectedPingMs;
    message_.clear();
    _setConnectProgress(progressDone, false);
    notify();
    startDetached(_refreshStatusAfterConnect());
    co_return std::nullopt;
}

QCoro::Task<> VpnController::_refreshStatusAfterConnect() {
    const quint64 askedAt = epoch();
    const auto s = co_await backend_->status();
    if (epoch() != askedAt) {
        co_return;
    }
    if (s) {
        // A reply of "not connected" is believed here at once, without the count the polls keep.
        _applyStatus(*s);
        pingMs_ = s->connected ? connectedPingMs : 0;
        if (s->connected) {
            message_.clear();
        }
        notify();
    } else if (status_ == VpnStatus::Connected) {
        ip_ = _serverFallbackAddress();
        notify();
    }
}

QString VpnController::_serverFallbackAddress() const {
    const QString host = QUrl(config_.vlessLink.trimmed()).host();
    return host.isEmpty() ? unavailableIp : host;
}

QCoro::Task<> VpnController::disconnect() {
    if (status_ != VpnStatus::Connected) {
        co_return;
    }
    enterState(VpnStatus::Disconnecting);
    message_.clear();
    _setConnectProgress(0.0, false);
    notify();
    const auto failure = co_await disconnectSteps();
    if (!failure) {
        co_return;
    }
    show(*failure);
    // After a failure the state goes back to Connected, where the polls run again; if the tunnel
    // did go down, three replies in a row settle it.
    enterState(VpnStatus::Connected);
    _setConnectProgress(progressDone, false);
    notify();
}

QCoro::Task<std::optional<ClientFailure>> VpnController::disconnectSteps() {
    const auto done = co_await backend_->disconnect();
    if (!done) {
        co_return done.error();
    }
    co_await QCoro::sleepFor(disconnectSettlePause);
    const auto s = co_await backend_->status();
    if (!s) {
        co_return s.error();
    }
    // The status decides, not the request: a backend that still reports connected puts the state
    // back to Connected.
    endSequenceWith(*s);
    setMissedPolls(0);
    elapsed_ = 0s;
    pingMs_ = initialPingMs;
    notify();
    co_return std::nullopt;
}

QCoro::Task<ClientResult<void>> VpnController::applyFreshStatus() {
    const quint64 askedAt = epoch();
    const auto s = co_await backend_->status();
    if (!s) {
        co_return failWith(s.error());
    }
    // A state reached while the reply was on its way is newer than the reply.
    if (epoch() == askedAt) {
        _applyStatus(*s);
    }
    // A dropped reply still counts as success, since a newer state is in place.
    co_return ClientResult<void>{};
}

// `config` is taken by value because in a detached start the coroutine may outlive the caller's
// object. Success needs both the save and the status after it; either failure is shown and
// returned.
QCoro::Task<ClientResult<void>> VpnController::saveConfig(AppConfigModel config) {
    config_ = config;
    message_.clear();
    notify();
    auto saved = co_await backend_->saveConfig(config);
    if (saved) {
        const auto fresh = co_await applyFreshStatus();
        saved = fresh;
    }
    if (!saved) {
        show(saved.error());
        notify();
    }
    co_return saved;
}

QCoro::Task<ClientResult<RuntimeUpdate>> VpnController::updateRuntime() {
    message_.clear();
    notify();
    auto update = co_await backend_->updateRuntime();
    if (update) {
        const auto fresh = co_await applyFreshStatus();
        if (!fresh) {
            // If the status after a successful update fails, the whole result becomes that
            // failure.
            update = failWith(fresh.error());
        }
    }
    if (!update) {
        show(update.error());
        notify();
    }
    co_return update;
}

QCoro::Task<ClientResult<QList<InstalledApp>>> VpnController::listInstalledApps() {
    auto apps = co_await backend_->listInstalledApps();
    if (!apps) {
        show(apps.error());
        notify();
    }
    co_return apps;
}

QCoro::Task<ClientResult<ConnectionList>> VpnController::listConnections() {
    // The frame holds the service, not the controller, across the wait.
    const std::shared_ptr<BackendApi> backend = backend_;
    auto list = co_await backend->connections();
    co_return list;
}

QCoro::Task<> VpnController::runSpeedCheck(SpeedTestMode mode) {
    const bool direct = mode == SpeedTestMode::Direct;
    // A reference to the member flag, so a direct and a VPN check can run side by side but not two
    // of the same kind.
    bool& running = direct ? runningDirectSpeedTest_ : runningVpnSpeedTest_;
    if (running || (!direct && status_ != VpnStatus::Connected)) {
        co_return;
    }
    running = true;
    message_.clear();
    notify();
    const auto result = co_await backend_->runSpeedtest(direct ? directMode : vpnMode);
    if (result) {
        (direct ? directSpeedResult_ : vpnSpeedResult_) = *result;
        pingMs_ = result->pingMs;
    } else {
        show(result.error());
    }
    running = false;
    notify();
}

QCoro::Task<> VpnController::runRouteDiagnostics() {
    if (runningRouteTest_) {
        co_return;
    }
    runningRouteTest_ = true;
    message_.clear();
    notify();
    const auto results = co_await backend_->runRouteTest();
    if (results) {
        routeResults_ = *results;
    } else {
        show(results.error());
    }
    runningRouteTest_ = false;
    notify();
}

void VpnController::stopTickersAndListeners() {
    elapsedTicker_.stop();
    statusTicker_.stop();
    recoveryNoticeTimer_.stop();
    directAddressTimer_.stop();
    listeners_.clear();
}

void VpnController::dispose() {
    stopTickersAndListeners();
    startDetached(disposeBackend(backend_));
}

QCoro::Task<> VpnController::disposeAndWait() {
    stopTickersAndListeners();
    co_await disposeBackend(backend_);
}

// Goes past the state machine: no state, no message, no settling pause. Not being a coroutine
// itself, it hands out a task that holds only the service and so can finish without the
// controller.
QCoro::Task<ClientResult<void>> VpnController::disconnectForSessionEnd() {
    return disconnectBackend(backend_);
}

void VpnController::requestToggleConnection() {
    startDetached(toggleConnection());
}
void VpnController::requestSaveConfig(const AppConfigModel& config) {
    startDetached(saveConfig(config));
}
void VpnController::requestUpdateRuntime() {
    startDetached(updateRuntime());
}
void VpnController::requestSpeedCheck(SpeedTestMode mode) {
    startDetached(runSpeedCheck(mode));
}
void VpnController::requestRouteDiagnostics() {
    startDetached(runRouteDiagnostics());
}

// Divides by 1024 until the value is below it or the last unit is reached, and shows fewer
// decimals for larger values: 1536 gives "1.50 КБ", 15360 "15.0 КБ", 153600 "150 КБ". Zero and
// negative counts give "0 Б".
QString VpnController::_formatBytes(qint64 n) {
    if (n < 1) {
        return QStringLiteral("0 ") + byteUnits.front();
    }
    double value = static_cast<double>(n);
    std::size_t divisions = 0;
    while (value >= bytesPerUnit && divisions + 1 < byteUnits.size()) {
        value /= bytesPerUnit;
        ++divisions;
    }
    const int decimals = value >= noDecimalsFrom ? 0 : value >= oneDecimalFrom ? 1 : 2;
    return QString::number(value, 'f', decimals) + u' ' + byteUnits.at(divisions);
}

bool VpnController::isSelectedAppsMode() const {
    return routingMode_ == selectedAppsMode;
}

// Mixes two sources: the mode from the last status and the switch from the configuration, which
// counts in application mode only.
bool VpnController::isFullTunnelMode() const {
    return isSelectedAppsMode() && config_.modeAllVpnExceptDirectApps;
}

QString VpnController::routingTitle() const {
    if (isFullTunnelMode()) {
        return QStringLiteral("Обычный VPN + исключения");
    }
    return isSelectedAppsMode() ? QStringLiteral("Приложения через TUN") : QStringLiteral("Сайты + proxy");
}

ServerLocation VpnController::activeLocation() const {
    return status_ == VpnStatus::Connected ? reportedWhileConnected_ : reportedOtherwise_;
}

QString VpnController::accessKeyPreview() const {
    if (config_.vlessLink.isEmpty()) {
        return QStringLiteral("Ключ доступа ещё не добавлен");
    }
    // The dots follow also when the link is shorter than 28 characters and shown whole.
    return QStringLiteral("Ключ добавлен: ") + config_.vlessLink.left(accessKeyPreviewLength) +
           QStringLiteral("...");
}

bool VpnController::busy() const {
    return status_ == VpnStatus::Connecting || status_ == VpnStatus::Disconnecting;
}

// 3725 s give 1 h, then 2 min of the rest, then 5 s: "01:02:05". Two digits are the least width,
// so 360000 s read "100:00:00".
QString VpnController::_formatElapsed(std::chrono::seconds elapsed) {
    const auto hours = std::chrono::duration_cast<std::chrono::hours>(elapsed);
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(elapsed - hours);
    const auto seconds = elapsed - hours - minutes;
    constexpr int width = 2;
    const auto twoDigits = [](qint64 value) {
        return QStringLiteral("%1").arg(value, width, 10, QChar(u'0'));
    };
    return twoDigits(hours.count()) + u':' + twoDigits(minutes.count()) + u':' + twoDigits(seconds.count());
}

// No result yet gives an invalid QVariant, which QML sees as undefined.
QVariant VpnController::directSpeedResultValue() const {
    return directSpeedResult_ ? QVariant::fromValue(*directSpeedResult_) : QVariant();
}

QVariant VpnController::vpnSpeedResultValue() const {
    return vpnSpeedResult_ ? QVariant::fromValue(*vpnSpeedResult_) : QVariant();
}

QVariantList VpnController::routeResultValues() const {
    QVariantList values;
    values.reserve(routeResults_.size());
    for (const RouteTestResult& result : routeResults_) {
        values.append(QVariant::fromValue(result));
    }
    return values;
}

} // namespace quorvel
