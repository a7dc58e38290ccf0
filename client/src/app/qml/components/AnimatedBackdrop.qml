// Two large soft cyan glows that fade to transparent and drift with the ambient clock. Each is
// painted once; the drift and the fade are position and opacity.
import QtQuick

Item {
    id: backdrop
    property real ambient
    property bool connected

    component Glow: Canvas {
        id: glow
        property real diameter
        width: diameter
        height: diameter
        onPaint: {
            const ctx = getContext("2d");
            ctx.reset();
            const r = width / 2;
            const gradient = ctx.createRadialGradient(r, r, 0, r, r, r);
            gradient.addColorStop(0, Qt.rgba(0.435, 0.835, 1.0, 1));
            gradient.addColorStop(0.45, Qt.rgba(0.435, 0.835, 1.0, 0.35));
            gradient.addColorStop(1, Qt.rgba(0.435, 0.835, 1.0, 0));
            ctx.fillStyle = gradient;
            ctx.fillRect(0, 0, width, height);
        }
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
