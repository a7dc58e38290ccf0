#pragma once

// The connections view's state: the tunnel's open connections, asked from the backend every
// `pollInterval` while the view is shown and never while it is not, the route filter and the
// search over them, the core's totals, and what the view says when the list is empty (the
// backend's note first). A failed poll keeps the rows and shows its failure until a poll
// succeeds; it never reaches the controller's message.

#include "controllers/connection_rows_model.h"
#include "controllers/vpn_controller.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <chrono>
#include <functional>

namespace quorvel {

class ConnectionsViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(quorvel::VpnController* controller READ controller WRITE setController NOTIFY changed)
    Q_PROPERTY(bool shown READ shown WRITE setShown NOTIFY changed)
    Q_PROPERTY(QStringList filterLabels READ filterLabels CONSTANT)
    Q_PROPERTY(int filter READ filter WRITE setFilter NOTIFY changed)
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY changed)
    Q_PROPERTY(QAbstractItemModel* rows READ rows CONSTANT)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(QString note READ note NOTIFY changed)
    Q_PROPERTY(QString failure READ failure NOTIFY changed)
    Q_PROPERTY(QString totalsLine READ totalsLine NOTIFY changed)
    Q_PROPERTY(QString countLine READ countLine NOTIFY changed)
    Q_PROPERTY(bool listEmpty READ listEmpty NOTIFY changed)
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY changed)

public:
    static constexpr std::chrono::milliseconds pollInterval{2000};

    // The filter's segments, in the order of `filterLabels`.
    enum Segment { allSegment, vpnSegment, directSegment };

    // The time the start times are shown against; tests give a fixed one.
    using Clock = std::function<QDateTime()>;

    explicit ConnectionsViewModel(QObject* parent = nullptr);
    explicit ConnectionsViewModel(VpnController* controller, QObject* parent = nullptr);

    VpnController* controller() const { return controller_; }
    void setController(VpnController* controller);
    // Showing asks at once and then every `pollInterval`; hiding stops asking.
    bool shown() const { return shown_; }
    void setShown(bool shown);

    QStringList filterLabels() const;
    int filter() const { return filter_; }
    void setFilter(int segment);
    QString query() const { return query_; }
    void setQuery(const QString& query);
    QAbstractItemModel* rows() { return &filtered_; }
    ConnectionRowsModel& allRows() { return rows_; }

    // No report has arrived yet.
    bool loading() const { return display_.loading; }
    QString note() const { return display_.note; }
    QString failure() const { return display_.failure; }
    // "Всего: ↓ 10.0 МБ • ↑ 1.50 КБ"
    QString totalsLine() const { return display_.totalsLine; }
    // "Соединений: 12", or "Показано 3 из 12" while the filter or the search hides some.
    QString countLine() const { return display_.countLine; }
    // Nothing to list after the filter and the search.
    bool listEmpty() const { return display_.listEmpty; }
    // What the empty list says: the backend's note, else why nothing is listed (a failed poll
    // shows its failure besides).
    QString emptyText() const { return display_.emptyText; }

    // One poll: asks unless a question is still out. Ends when the answer is applied.
    QCoro::Task<> _pollTick();
    bool pollInFlight() const { return pollInFlight_; }
    bool polling() const { return pollTimer_.isActive(); }
    // For tests: a shorter interval and a fixed clock.
    void _setPollInterval(std::chrono::milliseconds interval) { pollTimer_.setInterval(interval); }
    void _setClock(Clock clock) { clock_ = std::move(clock); }

signals:
    void changed();

private:
    // Everything the view shows besides the rows, as last announced.
    struct Display {
        bool loading = true;
        QString note;
        QString failure;
        QString totalsLine;
        QString countLine;
        bool listEmpty = true;
        QString emptyText;

        bool operator==(const Display&) const = default;
    };

    void apply(const ClientResult<ConnectionList>& reply);
    // Works the display out again and announces it only when it changed, so that an idle view
    // does no work between polls.
    void refresh();
    Display displayNow() const;

    QPointer<VpnController> controller_;
    ConnectionRowsModel rows_;
    ConnectionFilterModel filtered_;
    QTimer pollTimer_;
    Clock clock_ = [] { return QDateTime::currentDateTime(); };
    bool shown_ = false;
    bool pollInFlight_ = false;
    int filter_ = allSegment;
    QString query_;
    // From the last report (its connections are the rows), and the failure of a poll since it.
    bool answered_ = false;
    qint64 downloadTotal_ = 0;
    qint64 uploadTotal_ = 0;
    QString note_;
    QString failure_;
    Display display_;
};

} // namespace quorvel
