// A switch of the dark theme: a track in the accent colour while on.
import QtQuick
import QtQuick.Controls

Switch {
    id: toggle
    property color accent: "#6FD5FF"

    indicator: Rectangle {
        implicitWidth: 46
        implicitHeight: 26
        x: toggle.leftPadding
        y: (toggle.height - height) / 2
        radius: height / 2
        color: toggle.checked ? toggle.accent : "#1A2536"
        border.color: toggle.checked ? toggle.accent : "#2A3A52"
        Rectangle {
            width: 20
            height: 20
            radius: 10
            y: 3
            x: toggle.checked ? parent.width - width - 3 : 3
            color: toggle.checked ? "#05121E" : "#8C9BB3"
            Behavior on x {
                NumberAnimation {
                    duration: 120
                }
            }
        }
    }
}
