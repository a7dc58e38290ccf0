// The home screen: the connection at a glance and the one big connect/disconnect control. It
// keeps no state; everything comes from its model over the controller and the two clocks.
import QtQuick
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

    // What the screen shows, over the controller.
    readonly property HomeScreenModel homeModel: HomeScreenModel {
        objectName: "homeScreenModel"
        controller: screen.controller
    }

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
        connected: screen.homeModel.isConnected
    }

    Flickable {
        id: flick
        objectName: "contentScroll"
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 2 * screen.sideMargin
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        ColumnLayout {
            id: column
            objectName: "contentColumn"
            width: Math.min(screen.maxContentWidth, flick.width - 2 * screen.sideMargin)
            x: (flick.width - width) / 2
            y: screen.sideMargin
            spacing: 14

            Header {
                // Above the cards under it: its menu button's tip reaches over them.
                z: 1
                Layout.fillWidth: true
                onMenuClicked: screen.menuRequested()
            }
            StatStrip {
                Layout.fillWidth: true
                ip: screen.homeModel.ip
                location: screen.homeModel.locationSummary
            }
            ConnectionHero {
                Layout.alignment: Qt.AlignHCenter
                home: screen.homeModel
                globe: screen.globe
                ambient: screen.ambient
                connectProgress: screen.connectProgress
            }
            Text {
                objectName: "elapsedText"
                Layout.alignment: Qt.AlignHCenter
                text: screen.homeModel.elapsedText
                color: "#F2F8FF"
                font.pixelSize: 30
                font.weight: Font.DemiBold
                font.letterSpacing: 1.5
            }
            StatusBadge {
                Layout.alignment: Qt.AlignHCenter
                text: screen.homeModel.badgeText
                highlighted: screen.homeModel.isConnected
            }
            ErrorCard {
                Layout.fillWidth: true
                visible: screen.homeModel.hasMessage
                message: screen.homeModel.message
            }
            ActionCard {
                Layout.fillWidth: true
                home: screen.homeModel
            }
            BottomPill {
                Layout.fillWidth: true
                usable: screen.homeModel.routeUsable
                title: screen.homeModel.routingTitle
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 10
                MetricCard {
                    objectName: "receivedCard"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    label: "Получено"
                    value: screen.homeModel.receivedTraffic
                }
                MetricCard {
                    objectName: "sentCard"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    label: "Отправлено"
                    value: screen.homeModel.sentTraffic
                }
                MetricCard {
                    objectName: "pingCard"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    label: "Ping"
                    value: screen.homeModel.pingText
                }
            }
        }
    }

    ScrollHandle {
        flickable: flick
    }

    // Told once when the backend brought the tunnel back by itself.
    Toast {
        objectName: "recoveryNotice"
        text: screen.controller.recoveryNotice
    }
}
