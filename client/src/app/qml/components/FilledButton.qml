// A full-width button filled with one colour, greyed while it does not react.
import QtQuick
import QtQuick.Controls

Button {
    id: button
    property color fill: "#6FD5FF"
    property color ink: "#05121E"
    property string glyph: ""
    property bool busy: false

    implicitHeight: 44
    contentItem: Item {
        implicitWidth: row.implicitWidth
        implicitHeight: row.implicitHeight
        Row {
            id: row
            spacing: 8
            anchors.centerIn: parent
            BusyIndicator {
                objectName: "buttonSpinner"
                visible: button.busy
                running: button.busy
                width: 18
                height: 18
                anchors.verticalCenter: parent.verticalCenter
            }
            Glyph {
                visible: button.glyph !== "" && !button.busy
                name: button.glyph
                size: 16
                color: button.enabled ? button.ink : "#7D8AA0"
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                text: button.text
                color: button.enabled ? button.ink : "#7D8AA0"
                font.pixelSize: 14
                font.weight: Font.Bold
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
    background: Rectangle {
        radius: 14
        color: !button.enabled ? "#1A2536" : (button.down ? Qt.darker(button.fill, 1.2) : button.fill)
    }
}
