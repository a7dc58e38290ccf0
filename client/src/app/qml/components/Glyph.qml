// A small icon drawn from a symbol of the system font, by name. Names are those the screens and
// the picker's icon keys use.
import QtQuick

Text {
    id: glyph
    property string name: "apps"
    property real size: 18

    readonly property var symbols: ({
        "add": "+",
        "apps": "\u229E",
        "back": "\u2190",
        "bank": "\u2302",
        "briefcase": "\u25A3",
        "check": "\u2713",
        "close": "\u2715",
        "code": "</>",
        "copy": "\u2750",
        "envelope": "\u2709",
        "forum": "\u275D",
        "gameController": "\u265F",
        "globe": "\u25CE",
        "key": "\u26B7",
        "musicNote": "\u266A",
        "network": "\u21C5",
        "paperPlane": "\u27A4",
        "route": "\u21C4",
        "settings": "\u2699",
        "shop": "\u2756",
        "sparkles": "\u2726",
        "speed": "\u25F4",
        "update": "\u21BB",
        "verifiedUser": "\u2611",
        "warning": "\u26A0"
    })

    text: symbols[name] !== undefined ? symbols[name] : symbols["apps"]
    color: "#DCEBFF"
    font.pixelSize: size
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
}
