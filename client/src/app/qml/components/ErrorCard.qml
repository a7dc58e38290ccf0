// A dark red panel across the full width with the controller's message: a failure or a
// progress text.
import QtQuick

Rectangle {
    id: card
    property alias message: text.text

    objectName: "errorCard"
    implicitHeight: text.implicitHeight + 24
    radius: 16
    color: "#2A0D12"
    border.color: "#5C1D27"

    Text {
        id: text
        objectName: "errorText"
        anchors.fill: parent
        anchors.margins: 12
        verticalAlignment: Text.AlignVCenter
        wrapMode: Text.Wrap
        color: "#FFC9CF"
        font.pixelSize: 13
    }
}
