// The central disc: a radial cyan-to-dark-blue gradient with a glow around it, 96 across and
// growing with the globe clock. Stronger when connected. Painted again only when the
// connection changes; the growth is a scale.
import QtQuick

Canvas {
    id: disc
    property real globe
    property bool connected

    readonly property int baseDiameter: 96
    readonly property int spread: connected ? 8 : 4
    readonly property int blur: connected ? 38 : 28
    readonly property int maxGlow: 8 + 38

    width: baseDiameter + 2 * maxGlow
    height: width
    scale: 1 + 0.1 * globe

    onConnectedChanged: requestPaint()
    onPaint: {
        const ctx = getContext("2d");
        ctx.reset();
        const c = width / 2;
        const r = baseDiameter / 2;
        const glowAlpha = connected ? 0.55 : 0.36;
        const outer = r + spread + blur;

        const glow = ctx.createRadialGradient(c, c, r - 2, c, c, outer);
        glow.addColorStop(0, Qt.rgba(0.435, 0.835, 1.0, glowAlpha));
        glow.addColorStop(spread / (outer - r + 2), Qt.rgba(0.435, 0.835, 1.0, glowAlpha * 0.7));
        glow.addColorStop(1, Qt.rgba(0.435, 0.835, 1.0, 0));
        ctx.fillStyle = glow;
        ctx.beginPath();
        ctx.arc(c, c, outer, 0, 2 * Math.PI);
        ctx.fill();

        const fill = ctx.createRadialGradient(c - r * 0.25, c - r * 0.3, r * 0.1, c, c, r);
        fill.addColorStop(0, connected ? "#9BE8FF" : "#6CCBF0");
        fill.addColorStop(0.5, connected ? "#2385BF" : "#1A6593");
        fill.addColorStop(1, connected ? "#0B2B52" : "#0A1F3D");
        ctx.fillStyle = fill;
        ctx.beginPath();
        ctx.arc(c, c, r, 0, 2 * Math.PI);
        ctx.fill();

        ctx.strokeStyle = Qt.rgba(0.435, 0.835, 1.0, connected ? 0.9 : 0.55);
        ctx.lineWidth = connected ? 2 : 1.5;
        ctx.beginPath();
        ctx.arc(c, c, r - 1, 0, 2 * Math.PI);
        ctx.stroke();
    }
}
