// The floor that client_startup_bench measures the desktop client against: the least a Qt Quick
// program of the same window can cost. A bare window with the client's title, designed size and
// background colour, two lines of text, and the software scene graph the client draws with. It
// reports its first frame on the same log line as the client, and like the client it stays
// running when its window is closed, so that its hidden CPU use can be measured too.

#include <QByteArray>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QUrl>

namespace {

const QByteArray floorWindow = R"(
import QtQuick

Window {
    width: 460
    height: 900
    visible: false
    title: "Quorvel VPN"
    color: "#05070C"

    Column {
        anchors.centerIn: parent
        spacing: 8
        Text { text: "Quorvel VPN"; color: "#E8F1FF"; font.pixelSize: 22 }
        Text { text: "Не защищено"; color: "#6B7A90"; font.pixelSize: 15 }
    }
}
)";

constexpr int exitFailed = 1;

} // namespace

int main(int argc, char** argv) {
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QGuiApplication app(argc, argv);
    QGuiApplication::setQuitOnLastWindowClosed(false);

    QQmlApplicationEngine engine;
    engine.loadData(floorWindow, QUrl(QStringLiteral("floor.qml")));
    if (engine.rootObjects().isEmpty()) {
        return exitFailed;
    }
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().front());
    if (window == nullptr) {
        return exitFailed;
    }
    QObject::connect(
        window, &QQuickWindow::frameSwapped, window, [] { qInfo("first frame shown"); },
        Qt::SingleShotConnection);
    window->show();
    return QGuiApplication::exec();
}
