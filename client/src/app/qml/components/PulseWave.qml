// One halo around the disc: a circle 82 across with a thin cyan border, grown about its centre
// by its phase.
import QtQuick

Rectangle {
    property real phase
    property real growth
    property real borderOpacity

    width: 82
    height: 82
    radius: width / 2
    color: "transparent"
    border.width: 1
    border.color: Qt.rgba(0.435, 0.835, 1.0, borderOpacity)
    scale: 1 + phase * growth
}
