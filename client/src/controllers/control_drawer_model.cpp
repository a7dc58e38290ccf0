/*
 * Turns the controller's state into ready texts, rows and gauges, and passes button presses back
 * to it as requests. Values are computed anew on each read, so `changed` is what tells the page to
 * read again. Requests return no result here; it is seen later through the same getters. The copy
 * notice is the one thing that runs on a timer of its own. The controller may be absent, and the
 * getters then give placeholders.
 */
#include "controllers/control_drawer_model.h"

#include "controllers/controller_follow.h"

#include "controllers/vpn_controller.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QVariantMap>
#include <algorithm>

namespace quorvel {

namespace {

const QString keyCopiedNotice = QStringLiteral("Ключ скопирован");
const QString noResult = QStringLiteral("--");
const QString runningLabel = QStringLiteral("Проверяем...");

struct GaugeLook {
    QString title;
    QString colour;
};

const GaugeLook directLook{QStringLiteral("Без VPN"), QStringLiteral("#69D9FF")};
const GaugeLook vpnLook{QStringLiteral("С VPN"), QStringLiteral("#81F0C6")};

// Rounds to one digit and writes a point whatever the locale: 250 becomes "250.0".
QString oneDecimal(double value) {
    return QString::number(value, 'f', 1);
}

// `running` affects just the button, so a result passed in during a repeated test stays on the
// gauge.
SpeedGauge makeGauge(const GaugeLook& look, const std::optional<SpeedTestResult>& result, bool running,
                     bool enabled) {
    SpeedGauge gauge;
    gauge.title = look.title;
    gauge.colour = look.colour;
    gauge.downloadText = result ? oneDecimal(result->downloadMbps) : noResult;
    gauge.pingText = result ? QString::number(result->pingMs) + QStringLiteral(" ms") : noResult;
    gauge.uploadText = result ? oneDecimal(result->uploadMbps) + QStringLiteral(" Мбит/с") : noResult;
    gauge.fraction = ControlDrawerModel::gaugeFraction(result);
    gauge.enabled = enabled;
    gauge.running = running;
    gauge.reacts = enabled && !running;
    // Being disabled outranks running: if the VPN drops during its test, the label asks to turn it
    // on instead of showing progress.
    if (!enabled) {
        gauge.buttonLabel = QStringLiteral("Сначала включите VPN");
    } else {
        gauge.buttonLabel = running ? runningLabel : QStringLiteral("Проверить");
    }
    return gauge;
}

} // namespace

ControlDrawerModel::ControlDrawerModel(QObject* parent) : QObject(parent) {
    // One timeout ends one notice; without single-shot the timer would go on emitting `changed`
    // every four seconds.
    noticeTimer_.setSingleShot(true);
    noticeTimer_.setInterval(noticeDuration);
    QObject::connect(&noticeTimer_, &QTimer::timeout, this, [this] {
        notice_.clear();
        emit changed();
    });
}

ControlDrawerModel::ControlDrawerModel(VpnController* controller, QObject* parent)
    : ControlDrawerModel(parent) {
    setController(controller);
}

void ControlDrawerModel::setController(VpnController* controller) {
    if (followController(this, controller_, controller)) {
        emit changed();
    }
}

void ControlDrawerModel::setShown(bool shown) {
    if (shown_ != shown) {
        shown_ = shown;
        emit changed();
    }
}

void ControlDrawerModel::_copyKey() {
    // This also establishes that the controller exists, which the next statement relies on.
    if (!canCopyKey()) {
        return;
    }
    QGuiApplication::clipboard()->setText(controller_->config().vlessLink);
    if (shown_) {
        notice_ = keyCopiedNotice;
        // Starting a running timer begins its interval anew: a second copy 3 s after the first
        // keeps the notice until 7 s after the first.
        noticeTimer_.start();
        emit changed();
    }
}

void ControlDrawerModel::runRouteTest() {
    if (controller_) {
        controller_->requestRouteDiagnostics();
    }
}

void ControlDrawerModel::runDirectSpeedTest() {
    if (controller_) {
        controller_->requestSpeedCheck(VpnController::SpeedTestMode::Direct);
    }
}

void ControlDrawerModel::runVpnSpeedTest() {
    // Asks the same condition the button is drawn from. Without a controller the gauge is disabled
    // and does not react, so the pointer is not followed when null.
    if (vpnGauge().reacts) {
        controller_->requestSpeedCheck(VpnController::SpeedTestMode::Vpn);
    }
}

// `ms` is ignored for a failed probe, so it needs no meaningful value then.
QString ControlDrawerModel::_probeText(bool ok, qint64 ms) {
    return ok ? QString::number(ms) + QStringLiteral(" ms") : QStringLiteral("нет ответа");
}

// 45 Mbps gives 0.45, and 250 gives 2.5, cut to 1. A measured 0 draws an empty arc, unlike a
// missing result, which draws 0.16.
double ControlDrawerModel::gaugeFraction(const std::optional<SpeedTestResult>& result) {
    return result ? std::clamp(result->downloadMbps / fullGaugeMbps, 0.0, 1.0) : emptyGaugeFraction;
}

QString ControlDrawerModel::quickActionsLine() const {
    const AppConfigModel config = controller_ ? controller_->config() : AppConfigModel();
    return QStringLiteral("Списки приложений: Без VPN ") + QString::number(config.directApps.size()) +
           QStringLiteral(" • VPN ") + QString::number(config.vpnApps.size()) + QStringLiteral(" • DPI ") +
           QString::number(config.dpiApps.size());
}

QString ControlDrawerModel::accessKeyPreview() const {
    return controller_ ? controller_->accessKeyPreview() : QString();
}

bool ControlDrawerModel::canCopyKey() const {
    return controller_ && !controller_->config().vlessLink.isEmpty();
}

bool ControlDrawerModel::routeTestReacts() const {
    return controller_ && !controller_->runningRouteTest();
}

// Without a controller the ordinary label is shown, although `routeTestReacts` is false.
QString ControlDrawerModel::routeButtonLabel() const {
    return controller_ && controller_->runningRouteTest() ? runningLabel
                                                          : QStringLiteral("Проверить YouTube и Telegram");
}

QVariantList ControlDrawerModel::routeRows() const {
    QVariantList rows;
    if (!controller_) {
        return rows;
    }
    for (const RouteTestResult& r : controller_->routeResults()) {
        // `ok` follows the VPN probe alone. A target that fails directly but answers in 120 ms
        // through the VPN is ok, with the probes "Без VPN: нет ответа • Через VPN: 120 ms". The
        // map's keys are the names the page reads.
        rows.append(QVariantMap{
            {QStringLiteral("ok"), r.vpnOk},
            {QStringLiteral("target"), r.target},
            {QStringLiteral("verdict"), r.verdict},
            {QStringLiteral("probes"), QStringLiteral("Без VPN: ") + _probeText(r.directOk, r.directMs) +
                                           QStringLiteral(" • Через VPN: ") + _probeText(r.vpnOk, r.vpnMs)},
        });
    }
    return rows;
}

// Enabled whatever the VPN's state, as this test does not depend on it. A press without a
// controller is dropped by `runDirectSpeedTest`.
SpeedGauge ControlDrawerModel::directGauge() const {
    if (!controller_) {
        return makeGauge(directLook, std::nullopt, false, true);
    }
    return makeGauge(directLook, controller_->directSpeedResult(), controller_->runningDirectSpeedTest(),
                     true);
}

SpeedGauge ControlDrawerModel::vpnGauge() const {
    if (!controller_) {
        return makeGauge(vpnLook, std::nullopt, false, false);
    }
    // Enabled in the connected state only; any other status, including one on the way to it,
    // disables the test. The result is passed on regardless, so the gauge can still show one after
    // disconnecting.
    return makeGauge(vpnLook, controller_->vpnSpeedResult(), controller_->runningVpnSpeedTest(),
                     controller_->status() == VpnController::VpnStatus::Connected);
}

} // namespace quorvel
