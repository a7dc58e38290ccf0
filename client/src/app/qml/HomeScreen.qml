// The home screen: the connection at a glance and the one big connect/disconnect control. It
// keeps no state; everything comes from the controller and the two clocks.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorvel.App

Item {
    id: screen

    required property VpnController controller
    required property real globe
    required property real ambient
    required property real connectProgress

    signal menuRequested()

    readonly property int maxContentWidth: 430
    readonly property int sideMargin: 16

    Rectangle {
        anchors.fill: parent
        gradient: Gradient {
            GradientStop { position: 0.0; color: "#0A1322" }
            GradientStop { position: 0.55; color: "#060A14" }
            GradientStop { position: 1.0; color: "#05070C" }
        }
    }

    AnimatedBackdrop {
        anchors.fill: parent
        ambient: screen.ambient
        connected: screen.controller.isConnected
    }

    Flickable {
        id: flick
        objectName: "contentScroll"
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 2 * screen.sideMargin
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

        ColumnLayout {
            id: column
            objectName: "contentColumn"
            width: Math.min(screen.maxContentWidth, flick.width - 2 * screen.sideMargin)
            x: (flick.width - width) / 2
            y: screen.sideMargin
            spacing: 14

            Header {
                Layout.fillWidth: true
                onMenuClicked: screen.menuRequested()
            }
            StatStrip {
                Layout.fillWidth: true
                ip: screen.controller.ip
                location: screen.controller.locationSummary
            }
            ConnectionHero {
                Layout.alignment: Qt.AlignHCenter
                controller: screen.controller
                globe: screen.globe
                ambient: screen.ambient
                connectProgress: screen.connectProgress
            }
            Text {
                objectName: "elapsedText"
                Layout.alignment: Qt.AlignHCenter
                text: screen.controller.elapsedText
                color: "#F2F8FF"
                font.pixelSize: 30
                font.weight: Font.DemiBold
                font.letterSpacing: 1.5
            }
            StatusBadge {
                Layout.alignment: Qt.AlignHCenter
                text: screen.controller.badgeText
                highlighted: screen.controller.isConnected
            }
            ErrorCard {
                Layout.fillWidth: true
                visible: screen.controller.message !== ""
                message: screen.controller.message
            }
            ActionCard {
                Layout.fillWidth: true
                controller: screen.controller
            }
            BottomPill {
                Layout.fillWidth: true
                usable: screen.controller.routeUsable
                title: screen.controller.routingTitle
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 10
                MetricCard {
                    objectName: "receivedCard"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    label: "Получено"
                    value: screen.controller.receivedTraffic
                }
                MetricCard {
                    objectName: "sentCard"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    label: "Отправлено"
                    value: screen.controller.sentTraffic
                }
                MetricCard {
                    objectName: "pingCard"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    label: "Ping"
                    value: screen.controller.pingText
                }
            }
        }
    }
}
