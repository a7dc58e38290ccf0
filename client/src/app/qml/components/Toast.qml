// A short notice at the bottom of its parent, shown while `text` is not empty. Its model clears
// the text when the notice's time is up.
import QtQuick

Rectangle {
    id: toast
    property string text: ""

    visible: text !== ""
    anchors.horizontalCenter: parent.horizontalCenter
    anchors.bottom: parent.bottom
    anchors.bottomMargin: 24
    width: Math.min(parent.width - 32, label.implicitWidth + 32)
    height: label.implicitHeight + 24
    radius: 12
    color: "#1B2738"
    border.color: "#2A3A52"
    z: 10

    Text {
        id: label
        objectName: "toastText"
        anchors.centerIn: parent
        width: toast.width - 32
        text: toast.text
        color: "#F2F8FF"
        font.pixelSize: 14
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
    }
}
