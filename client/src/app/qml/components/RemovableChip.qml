// A small chip with an optional icon, a text cut with an ellipsis, and a × that removes it.
import QtQuick
import QtQuick.Controls

Rectangle {
    id: chip
    property string text
    property string glyph: ""
    property real maxWidth: 240
    signal removeClicked()

    implicitHeight: 30
    implicitWidth: Math.min(maxWidth, row.implicitWidth + 16)
    radius: 15
    color: "#13203A"
    border.color: "#22344F"

    Row {
        id: row
        anchors.verticalCenter: parent.verticalCenter
        x: 10
        spacing: 6
        Glyph {
            visible: chip.glyph !== ""
            name: chip.glyph
            size: 13
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            objectName: "chipText"
            width: Math.min(implicitWidth, chip.maxWidth - 60)
            text: chip.text
            color: "#E8F1FF"
            font.pixelSize: 12
            elide: Text.ElideRight
            anchors.verticalCenter: parent.verticalCenter
        }
        AbstractButton {
            objectName: "chipRemove"
            width: 18
            height: 18
            anchors.verticalCenter: parent.verticalCenter
            onClicked: chip.removeClicked()
            contentItem: Glyph {
                name: "close"
                size: 11
                color: "#8C9BB3"
            }
        }
    }
}
