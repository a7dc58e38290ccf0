// The tunnel's open connections as a full page: the core's totals, a filter by route, a search
// by host or program, and one row per connection, newest first. It asks the backend only while
// it is on the screen (not behind a hidden or minimized window, not while it slides away) and
// changes nothing; the back control leaves it (`dismissed`).
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorvel.App

FocusScope {
    id: screen
    required property VpnController controller
    signal dismissed()

    readonly property alias model: connections
    readonly property int sideMargin: 16
    // Set once the back control was used: the page only slides away from then on.
    property bool leaving: false

    function leave() {
        screen.leaving = true;
        screen.dismissed();
    }

    objectName: "connectionsScreen"
    focus: true
    Keys.onEscapePressed: screen.leave()

    ConnectionsViewModel {
        id: connections
        controller: screen.controller
        shown: screen.visible && !screen.leaving && screen.Window.visibility !== Window.Hidden
               && screen.Window.visibility !== Window.Minimized
    }

    Rectangle {
        anchors.fill: parent
        color: "#05070C"
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: screen.sideMargin
        spacing: 10

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            ToolButton {
                objectName: "connectionsBack"
                onClicked: screen.leave()
                contentItem: Glyph {
                    name: "back"
                    size: 20
                }
            }
            Text {
                Layout.fillWidth: true
                text: "Соединения"
                color: "#F2F8FF"
                font.pixelSize: 20
                font.weight: Font.Bold
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Text {
                objectName: "connectionsTotals"
                Layout.fillWidth: true
                text: connections.totalsLine
                color: "#E8F1FF"
                font.pixelSize: 13
                elide: Text.ElideRight
            }
            Text {
                objectName: "connectionsCount"
                text: connections.countLine
                color: "#8C9BB3"
                font.pixelSize: 12
            }
        }
        SegmentedSelector {
            objectName: "connectionsFilter"
            Layout.fillWidth: true
            segments: connections.filterLabels.map(label => ({
                        "label": label
                    }))
            current: connections.filter
            onSelected: index => connections.filter = index
        }
        InputField {
            objectName: "connectionsSearch"
            Layout.fillWidth: true
            placeholderText: "Найти по адресу или программе"
            onTextChanged: connections.query = text
        }
        ErrorCard {
            objectName: "connectionsFailure"
            Layout.fillWidth: true
            visible: connections.failure !== ""
            message: connections.failure
        }
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: 120
            ListView {
                id: list
                objectName: "connectionsList"
                anchors.fill: parent
                clip: true
                spacing: 6
                // New connections come in at the top; the rows under them keep their place.
                model: connections.rows
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar {
                    policy: ScrollBar.AsNeeded
                }
                delegate: ConnectionRow {
                    width: list.width
                }
            }
            Column {
                objectName: "connectionsEmptyState"
                anchors.centerIn: parent
                width: parent.width - 32
                spacing: 8
                visible: connections.listEmpty && !connections.loading
                Glyph {
                    anchors.horizontalCenter: parent.horizontalCenter
                    name: "connections"
                    size: 40
                    color: "#5B6678"
                }
                Text {
                    objectName: "connectionsEmptyText"
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: connections.emptyText
                    color: "#C9D6EA"
                    font.pixelSize: 14
                    wrapMode: Text.Wrap
                }
            }
            BusyIndicator {
                objectName: "connectionsSpinner"
                anchors.centerIn: parent
                visible: connections.loading
                running: connections.loading
            }
        }
    }
}
