// One halo around the disc: a circle 82 across with a thin cyan border, grown about its centre
// as the ambient clock moves it through its cycle (shifted by `offset`) and by the globe clock
// (times `clockFactor`, over `baseGrowth`); its border fades by `fade` of `baseOpacity`.
import QtQuick

Rectangle {
    property real ambient
    property real globe
    property real baseOpacity
    property real offset
    property real clockFactor
    property real baseGrowth
    property real fade: 1

    readonly property real phase: (offset + ambient) % 1

    width: 82
    height: 82
    radius: width / 2
    color: "transparent"
    border.width: 1
    border.color: Qt.rgba(0.435, 0.835, 1.0, baseOpacity * fade)
    scale: 1 + phase * (clockFactor * globe + baseGrowth)
}
