// The home screen's end drawer, as wide as the window: shortcuts to the application lists, the
// open connections and the settings, the access key, the route test and the speed comparison. It
// reads the controller through its model and keeps nothing of its own.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorvel.App

Drawer {
    id: drawer
    required property VpnController controller
    // The drawer is already closing when the first three are announced; the last leaves it open.
    signal appListsRequested()
    signal connectionsRequested()
    signal settingsRequested()
    signal editKeyRequested()

    readonly property int sideMargin: 16
    readonly property alias model: drawerModel

    objectName: "controlDrawer"
    edge: Qt.RightEdge
    width: parent ? parent.width : 0
    height: parent ? parent.height : 0
    // Opened from the menu button only; a drag from the window's edge would fight the scroll.
    interactive: opened
    padding: 0

    ControlDrawerModel {
        id: drawerModel
        controller: drawer.controller
        shown: drawer.visible
    }

    background: Rectangle {
        color: "#070A10"
    }

    contentItem: Item {
        ColumnLayout {
            anchors.fill: parent
            anchors.margins: drawer.sideMargin
            spacing: 12

            RowLayout {
                Layout.fillWidth: true
                Text {
                    objectName: "drawerTitle"
                    Layout.fillWidth: true
                    text: "Меню"
                    color: "#F2F8FF"
                    font.pixelSize: 22
                    font.weight: Font.Bold
                }
                ToolButton {
                    objectName: "drawerCloseButton"
                    contentItem: Glyph {
                        name: "close"
                    }
                    onClicked: drawer.close()
                }
            }
            QuickActionsCard {
                Layout.fillWidth: true
                countsLine: drawerModel.quickActionsLine
                onAppListsClicked: {
                    drawer.close();
                    drawer.appListsRequested();
                }
                onConnectionsClicked: {
                    drawer.close();
                    drawer.connectionsRequested();
                }
                onSettingsClicked: {
                    drawer.close();
                    drawer.settingsRequested();
                }
            }
            AccessKeyCard {
                Layout.fillWidth: true
                preview: drawerModel.accessKeyPreview
                canCopy: drawerModel.canCopyKey
                onCopyClicked: drawerModel._copyKey()
                onEditClicked: drawer.editKeyRequested()
            }
            Flickable {
                id: scroll
                objectName: "drawerScroll"
                Layout.fillWidth: true
                Layout.fillHeight: true
                contentWidth: width
                contentHeight: scrolled.implicitHeight
                boundsBehavior: Flickable.StopAtBounds
                clip: true
                ScrollBar.vertical: ScrollBar {
                    policy: ScrollBar.AsNeeded
                }

                ColumnLayout {
                    id: scrolled
                    width: scroll.width
                    spacing: 12
                    RouteDiagnosticsCard {
                        Layout.fillWidth: true
                        rows: drawerModel.routeRows
                        buttonLabel: drawerModel.routeButtonLabel
                        reacts: drawerModel.routeTestReacts
                        onRunClicked: drawerModel.runRouteTest()
                    }
                    SpeedCompareCard {
                        id: speedCard
                        Layout.fillWidth: true
                        directGauge: drawerModel.directGauge
                        vpnGauge: drawerModel.vpnGauge
                        sideBySide: drawerModel.gaugesSideBySide(speedCard.contentWidth)
                        onDirectClicked: drawerModel.runDirectSpeedTest()
                        onVpnClicked: drawerModel.runVpnSpeedTest()
                    }
                }
            }
        }
        Toast {
            objectName: "drawerNotice"
            text: drawerModel.notice
        }
    }
}
