// The thin connect progress bar, 240 by 5, filled from the left to the value clamped to 0..1.
import QtQuick

Rectangle {
    id: bar
    property real value
    readonly property real fraction: Math.max(0, Math.min(1, value))

    width: 240
    height: 5
    radius: height / 2
    color: "#152238"

    Rectangle {
        objectName: "scannerFill"
        width: bar.width * bar.fraction
        height: bar.height
        radius: bar.radius
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0.0; color: "#2A9BD6" }
            GradientStop { position: 1.0; color: "#6FD5FF" }
        }
    }
}
