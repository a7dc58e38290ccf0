// A globe: outline, one meridian ellipse and the equator. Painted once per size.
import QtQuick

Canvas {
    id: icon
    property color color: "#6FD5FF"
    implicitWidth: 22
    implicitHeight: 22
    onColorChanged: requestPaint()
    onPaint: {
        const ctx = getContext("2d");
        ctx.reset();
        const stroke = 1.6;
        const r = Math.min(width, height) / 2 - stroke;
        const cx = width / 2;
        const cy = height / 2;
        ctx.strokeStyle = icon.color;
        ctx.lineWidth = stroke;
        ctx.beginPath();
        ctx.arc(cx, cy, r, 0, 2 * Math.PI);
        ctx.stroke();
        ctx.beginPath();
        ctx.ellipse(cx - r * 0.45, cy - r, r * 0.9, 2 * r);
        ctx.stroke();
        ctx.beginPath();
        ctx.moveTo(cx - r, cy);
        ctx.lineTo(cx + r, cy);
        ctx.stroke();
    }
}
