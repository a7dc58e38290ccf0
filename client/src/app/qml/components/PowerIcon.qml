// The power symbol on the disc: an open ring with a bar through its gap. Painted once per size.
import QtQuick

Canvas {
    id: icon
    property color color: "#F2FBFF"
    onColorChanged: requestPaint()
    onPaint: {
        const ctx = getContext("2d");
        ctx.reset();
        const stroke = Math.max(2, width * 0.09);
        const r = width / 2 - stroke;
        const cx = width / 2;
        const cy = height / 2 + stroke * 0.3;
        const gap = Math.PI / 5;
        ctx.strokeStyle = icon.color;
        ctx.lineWidth = stroke;
        ctx.lineCap = "round";
        ctx.beginPath();
        ctx.arc(cx, cy, r * 0.82, -Math.PI / 2 + gap, 3 * Math.PI / 2 - gap);
        ctx.stroke();
        ctx.beginPath();
        ctx.moveTo(cx, stroke);
        ctx.lineTo(cx, cy - r * 0.12);
        ctx.stroke();
    }
}
