// A one-line text field of the dark theme; its border takes `accent` while it has the focus.
import QtQuick
import QtQuick.Controls

TextField {
    id: field
    property color accent: "#6FD5FF"

    implicitHeight: 44
    leftPadding: 12
    rightPadding: 12
    color: "#E8F1FF"
    placeholderTextColor: "#5B6678"
    font.pixelSize: 14
    verticalAlignment: TextInput.AlignVCenter
    background: Rectangle {
        radius: 12
        color: "#0A101B"
        border.color: field.activeFocus ? field.accent : "#22344F"
    }
}
