#include "controllers/connections_view_model.h"

#include "controllers/detached_task.h"

namespace quorvel {

namespace {

const QString noConnectionsText = QStringLiteral("Соединений пока нет");
const QString nothingFoundText = QStringLiteral("Ничего не найдено");
const QString loadingText = QStringLiteral("Загружаем соединения...");
const QString unavailableText = QStringLiteral("Список соединений недоступен");

ConnectionsFilter filterOf(int segment) {
    switch (segment) {
    case ConnectionsViewModel::vpnSegment:
        return ConnectionsFilter::vpnOnly;
    case ConnectionsViewModel::directSegment:
        return ConnectionsFilter::directOnly;
    default:
        break;
    }
    return ConnectionsFilter::all;
}

} // namespace

ConnectionsViewModel::ConnectionsViewModel(QObject* parent) : ConnectionsViewModel(nullptr, parent) {}

ConnectionsViewModel::ConnectionsViewModel(VpnController* controller, QObject* parent)
    : QObject(parent), controller_(controller) {
    filtered_.setSourceModel(&rows_);
    pollTimer_.setInterval(pollInterval);
    QObject::connect(&pollTimer_, &QTimer::timeout, this, [this] { startDetached(_pollTick()); });
    display_ = displayNow();
}

void ConnectionsViewModel::setController(VpnController* controller) {
    if (controller_ == controller) {
        return;
    }
    controller_ = controller;
    emit changed();
    if (shown_) {
        startDetached(_pollTick());
    }
}

void ConnectionsViewModel::setShown(bool shown) {
    if (shown_ == shown) {
        return;
    }
    shown_ = shown;
    if (shown_) {
        pollTimer_.start();
        startDetached(_pollTick());
    } else {
        pollTimer_.stop();
    }
    emit changed();
}

QStringList ConnectionsViewModel::filterLabels() const {
    return {QStringLiteral("Все"), QStringLiteral("Через VPN"), QStringLiteral("Напрямую")};
}

void ConnectionsViewModel::setFilter(int segment) {
    if (filter_ == segment) {
        return;
    }
    filter_ = segment;
    filtered_.setRouteFilter(filterOf(segment));
    emit changed();
    refresh();
}

void ConnectionsViewModel::setQuery(const QString& query) {
    if (query_ == query) {
        return;
    }
    query_ = query;
    filtered_.setQuery(query);
    emit changed();
    refresh();
}

QCoro::Task<> ConnectionsViewModel::_pollTick() {
    if (pollInFlight_ || !controller_) {
        co_return;
    }
    pollInFlight_ = true;
    // The page may close, and take this model with it, while the question is out.
    const QPointer<ConnectionsViewModel> self(this);
    const auto reply = co_await controller_->listConnections();
    if (!self) {
        co_return;
    }
    pollInFlight_ = false;
    apply(reply);
}

void ConnectionsViewModel::apply(const ClientResult<ConnectionList>& reply) {
    if (!reply) {
        // The rows of the last report stay; so does a note, which the failure does not replace.
        failure_ = reply.error().text();
        answered_ = true;
        refresh();
        return;
    }
    failure_.clear();
    answered_ = true;
    downloadTotal_ = reply->downloadTotal;
    uploadTotal_ = reply->uploadTotal;
    note_ = reply->note;
    rows_.setConnections(reply->connections, clock_());
    refresh();
}

ConnectionsViewModel::Display ConnectionsViewModel::displayNow() const {
    Display display;
    display.loading = !answered_;
    display.note = note_;
    display.failure = failure_;
    display.totalsLine =
        QStringLiteral("Всего: ↓ %1 • ↑ %2")
            .arg(VpnController::_formatBytes(downloadTotal_), VpnController::_formatBytes(uploadTotal_));
    const int reported = rows_.rowCount();
    const int listed = filtered_.rowCount();
    display.countLine = listed == reported ? QStringLiteral("Соединений: %1").arg(reported)
                                           : QStringLiteral("Показано %1 из %2").arg(listed).arg(reported);
    display.listEmpty = listed == 0;
    if (display.loading) {
        display.emptyText = loadingText;
    } else if (reported > 0) {
        display.emptyText = nothingFoundText;
    } else if (!failure_.isEmpty()) {
        display.emptyText = unavailableText;
    } else {
        display.emptyText = note_.isEmpty() ? noConnectionsText : note_;
    }
    return display;
}

void ConnectionsViewModel::refresh() {
    Display next = displayNow();
    if (next == display_) {
        return;
    }
    display_ = std::move(next);
    emit changed();
}

} // namespace quorvel
