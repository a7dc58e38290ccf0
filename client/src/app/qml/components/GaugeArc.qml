// The speed gauge's arcs. On a circle around the centre whose diameter is the shorter side less
// 16: a dark track from 3π/4 (down-left) sweeping 3π/2 clockwise, and over it the value, sweeping
// that share of the track, shaded from the colour at 40 % to the full colour. Both 12 wide with
// round caps. Painted again only when the share or the colour changes (or the size).
import QtQuick

Canvas {
    id: gauge
    property real fraction: 0
    property color colour: "#69D9FF"

    readonly property real startAngle: 3 * Math.PI / 4
    readonly property real fullSweep: 3 * Math.PI / 2
    readonly property real strokeWidth: 12
    readonly property real inset: 16
    readonly property color trackColour: "#1A2232"
    readonly property real faintOpacity: 0.4

    onFractionChanged: requestPaint()
    onColourChanged: requestPaint()
    onWidthChanged: requestPaint()
    onHeightChanged: requestPaint()

    onPaint: {
        const ctx = getContext("2d");
        ctx.reset();
        const radius = (Math.min(width, height) - inset) / 2;
        if (radius <= 0)
            return;
        const cx = width / 2;
        const cy = height / 2;
        ctx.lineWidth = strokeWidth;
        ctx.lineCap = "round";

        ctx.strokeStyle = trackColour;
        ctx.beginPath();
        ctx.arc(cx, cy, radius, startAngle, startAngle + fullSweep, false);
        ctx.stroke();

        if (fraction <= 0)
            return;
        // Across the circle's bounding square, left to right.
        const shade = ctx.createLinearGradient(cx - radius, cy, cx + radius, cy);
        shade.addColorStop(0, Qt.rgba(colour.r, colour.g, colour.b, faintOpacity));
        shade.addColorStop(1, colour);
        ctx.strokeStyle = shade;
        ctx.beginPath();
        ctx.arc(cx, cy, radius, startAngle, startAngle + fraction * fullSweep, false);
        ctx.stroke();
    }
}
