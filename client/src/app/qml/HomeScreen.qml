// The home screen: the connection at a glance and the one big connect/disconnect control. It
// keeps no state; everything comes from its model over the controller and the two clocks.
import QtQuick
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

    // A window shorter than the designed column (a laptop at 150 % leaves about 680 pixels) gets
    // everything at a glance all the same: the hero, the gaps between the rows and the margins
    // above and below give way together, down to their smallest sizes; below those the column
    // scrolls. Taller windows show the column as designed.
    readonly property int designSpacing: 14
    readonly property int smallestSpacing: 8
    readonly property int designEndMargin: sideMargin
    readonly property int smallestEndMargin: 8
    // The rows' heights that never give way, and how many gaps lie between the rows.
    readonly property var rigidRows: {
        let height = 0;
        let rows = 0;
        for (let i = 0; i < column.children.length; ++i) {
            const row = column.children[i];
            if (row.visible) {
                height += row === hero ? hero.rigidHeight : row.height;
                ++rows;
            }
        }
        return { height: height, gaps: Math.max(0, rows - 1) };
    }
    readonly property real designHeight: rigidRows.height + hero.designFlexHeight
                                         + rigidRows.gaps * designSpacing + 2 * designEndMargin
    readonly property real greatestSaving: hero.greatestSaving
                                           + rigidRows.gaps * (designSpacing - smallestSpacing)
                                           + 2 * (designEndMargin - smallestEndMargin)
    // 0 as designed, 1 with everything that gives way at its smallest.
    readonly property real compaction: Math.max(0, Math.min(1, (designHeight - flick.height) / greatestSaving))
    readonly property int endMargin: Math.floor(designEndMargin - compaction * (designEndMargin - smallestEndMargin))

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
        contentHeight: column.height + 2 * screen.endMargin
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        // A positioner, not a layout: the first screen loads no layout module (see the README).
        Column {
            id: column
            objectName: "contentColumn"
            width: Math.min(screen.maxContentWidth, flick.width - 2 * screen.sideMargin)
            x: (flick.width - width) / 2
            y: screen.endMargin
            spacing: Math.floor(screen.designSpacing - screen.compaction * (screen.designSpacing - screen.smallestSpacing))

            Header {
                // Above the cards under it: its menu button's tip reaches over them.
                z: 1
                width: column.width
                onMenuClicked: screen.menuRequested()
            }
            StatStrip {
                width: column.width
                ip: screen.homeModel.ip
                location: screen.homeModel.locationSummary
            }
            ConnectionHero {
                id: hero
                objectName: "connectionHero"
                anchors.horizontalCenter: parent.horizontalCenter
                compaction: screen.compaction
                home: screen.homeModel
                globe: screen.globe
                ambient: screen.ambient
                connectProgress: screen.connectProgress
            }
            Text {
                objectName: "elapsedText"
                anchors.horizontalCenter: parent.horizontalCenter
                text: screen.homeModel.elapsedText
                color: "#F2F8FF"
                font.pixelSize: 30
                font.weight: Font.DemiBold
                font.letterSpacing: 1.5
            }
            StatusBadge {
                anchors.horizontalCenter: parent.horizontalCenter
                text: screen.homeModel.badgeText
                highlighted: screen.homeModel.isConnected
            }
            ErrorCard {
                width: column.width
                visible: screen.homeModel.hasMessage
                message: screen.homeModel.message
            }
            ActionCard {
                width: column.width
                home: screen.homeModel
            }
            BottomPill {
                width: column.width
                usable: screen.homeModel.routeUsable
                title: screen.homeModel.routingTitle
            }
            Row {
                id: metrics
                readonly property int cards: 3
                readonly property real cardWidth: (width - (cards - 1) * spacing) / cards
                width: column.width
                spacing: 10
                MetricCard {
                    objectName: "receivedCard"
                    width: metrics.cardWidth
                    label: "Получено"
                    value: screen.homeModel.receivedTraffic
                }
                MetricCard {
                    objectName: "sentCard"
                    width: metrics.cardWidth
                    label: "Отправлено"
                    value: screen.homeModel.sentTraffic
                }
                MetricCard {
                    objectName: "pingCard"
                    width: metrics.cardWidth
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
