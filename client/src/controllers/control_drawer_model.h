#pragma once

// What the control drawer shows besides its buttons' wiring: the application-list counts, the
// access key and its copy, the route-test rows and the two speed gauges. It reads the
// controller and keeps no state of its own beyond whether the drawer is shown and the copy
// notice.

#include "controllers/vpn_controller.h"
#include "models/backend_models.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QVariantList>
#include <chrono>
#include <optional>

namespace quorvel {

// One gauge card of the speed comparison, ready to draw.
struct SpeedGauge {
    Q_GADGET
    Q_PROPERTY(QString title MEMBER title)
    Q_PROPERTY(QString colour MEMBER colour)
    Q_PROPERTY(QString downloadText MEMBER downloadText)
    Q_PROPERTY(QString pingText MEMBER pingText)
    Q_PROPERTY(QString uploadText MEMBER uploadText)
    Q_PROPERTY(double fraction MEMBER fraction)
    Q_PROPERTY(bool enabled MEMBER enabled)
    Q_PROPERTY(bool running MEMBER running)
    Q_PROPERTY(bool reacts MEMBER reacts)
    Q_PROPERTY(QString buttonLabel MEMBER buttonLabel)

public:
    QString title;
    QString colour;       // "#RRGGBB"
    QString downloadText; // "250.0", or "--" without a result
    QString pingText;     // "23 ms", or "--"
    QString uploadText;   // "12.5 Мбит/с", or "--"
    double fraction = 0;  // share of the arc the value fills
    bool enabled = false; // the test can be run in this state at all
    bool running = false;
    bool reacts = false; // the button starts the test
    QString buttonLabel;

    bool operator==(const SpeedGauge&) const = default;
};

class ControlDrawerModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(quorvel::VpnController* controller READ controller WRITE setController NOTIFY changed)
    Q_PROPERTY(bool shown READ shown WRITE setShown NOTIFY changed)
    Q_PROPERTY(QString quickActionsLine READ quickActionsLine NOTIFY changed)
    Q_PROPERTY(QString accessKeyPreview READ accessKeyPreview NOTIFY changed)
    Q_PROPERTY(bool canCopyKey READ canCopyKey NOTIFY changed)
    Q_PROPERTY(QString notice READ notice NOTIFY changed)
    Q_PROPERTY(bool routeTestReacts READ routeTestReacts NOTIFY changed)
    Q_PROPERTY(QString routeButtonLabel READ routeButtonLabel NOTIFY changed)
    Q_PROPERTY(QVariantList routeRows READ routeRows NOTIFY changed)
    Q_PROPERTY(quorvel::SpeedGauge directGauge READ directGauge NOTIFY changed)
    Q_PROPERTY(quorvel::SpeedGauge vpnGauge READ vpnGauge NOTIFY changed)

public:
    static constexpr std::chrono::milliseconds noticeDuration{4000};
    // Narrower than this, the two gauges stand one under the other.
    static constexpr double sideBySideMinWidth = 360;
    // The download speed that fills a gauge, and the share drawn without a result.
    static constexpr double fullGaugeMbps = 100;
    static constexpr double emptyGaugeFraction = 0.16;

    explicit ControlDrawerModel(QObject* parent = nullptr);
    explicit ControlDrawerModel(VpnController* controller, QObject* parent = nullptr);

    VpnController* controller() const { return controller_; }
    void setController(VpnController* controller);
    bool shown() const { return shown_; }
    void setShown(bool shown);

    // Puts the whole stored link on the system clipboard and, while the drawer is shown, the
    // notice "Ключ скопирован" for a while. Nothing without a link.
    Q_INVOKABLE void _copyKey();
    Q_INVOKABLE void runRouteTest();
    Q_INVOKABLE void runDirectSpeedTest();
    Q_INVOKABLE void runVpnSpeedTest();
    Q_INVOKABLE static bool gaugesSideBySide(double width) { return width >= sideBySideMinWidth; }

    // "120 ms" for an answered probe, "нет ответа" otherwise.
    static QString _probeText(bool ok, qint64 ms);
    static double gaugeFraction(const std::optional<SpeedTestResult>& result);

    QString quickActionsLine() const;
    QString accessKeyPreview() const;
    bool canCopyKey() const;
    QString notice() const { return notice_; }
    bool routeTestReacts() const;
    QString routeButtonLabel() const;
    // One row per route result, each {ok, target, verdict, probes}.
    QVariantList routeRows() const;
    SpeedGauge directGauge() const;
    SpeedGauge vpnGauge() const;

signals:
    void changed();

private:
    QPointer<VpnController> controller_;
    bool shown_ = false;
    QString notice_;
    QTimer noticeTimer_;
};

} // namespace quorvel

Q_DECLARE_METATYPE(quorvel::SpeedGauge)
