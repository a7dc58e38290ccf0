// Two large soft cyan glows that fade to transparent and drift with the ambient clock. Each is
// painted once; the drift and the fade are position and opacity.
import QtQuick
import Quorvel.App

Item {
    id: backdrop
    property real ambient
    property bool connected

    component Glow: GlowSpot {
        property real diameter
        width: diameter
        height: diameter
    }

    Glow {
        objectName: "backdropGlowLeft"
        diameter: 340
        x: -80
        // Whole pixels: the glow is redrawn only when it has really moved.
        y: Math.round(24 * backdrop.ambient - 120)
        opacity: backdrop.connected ? 0.22 : 0.14
    }
    Glow {
        objectName: "backdropGlowRight"
        diameter: 300
        x: backdrop.width - width + 100
        y: Math.round(120 - 18 * backdrop.ambient)
        opacity: 0.10
    }
}
