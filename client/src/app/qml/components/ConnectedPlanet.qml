// The planet shown on the disc while connected: a glowing outline 132 across around a dark
// blue sphere 120 across with meridians, parallels and a soft highlight. The drawing is made
// once; the pulse (0.88 + 0.12 × sin 2π·ambient) only changes the opacity of the glow and of
// the grid lines.
import QtQuick

Item {
    id: planet
    property real ambient
    readonly property real pulse: 0.88 + 0.12 * Math.sin(2 * Math.PI * ambient)
    readonly property int outlineDiameter: 132
    readonly property int sphereDiameter: 120

    width: outlineDiameter
    height: outlineDiameter

    Canvas {
        objectName: "planetGlow"
        anchors.centerIn: parent
        width: planet.outlineDiameter + 24
        height: width
        opacity: planet.pulse / 2
        onPaint: {
            const ctx = getContext("2d");
            ctx.reset();
            const c = width / 2;
            ctx.shadowColor = "#6FD5FF";
            ctx.shadowBlur = 12;
            ctx.strokeStyle = "#6FD5FF";
            ctx.lineWidth = 2;
            ctx.beginPath();
            ctx.arc(c, c, planet.outlineDiameter / 2 - 1, 0, 2 * Math.PI);
            ctx.stroke();
        }
    }

    Canvas {
        id: sphere
        anchors.centerIn: parent
        width: planet.sphereDiameter
        height: width
        onPaint: {
            const ctx = getContext("2d");
            ctx.reset();
            const w = width;
            const h = height;
            ctx.beginPath();
            ctx.arc(w / 2, h / 2, w / 2, 0, 2 * Math.PI);
            ctx.clip();
            const fill = ctx.createRadialGradient(w * 0.4, h * 0.35, w * 0.05, w / 2, h / 2, w / 2);
            fill.addColorStop(0, "#1B4F86");
            fill.addColorStop(0.6, "#0E2D55");
            fill.addColorStop(1, "#071830");
            ctx.fillStyle = fill;
            ctx.fillRect(0, 0, w, h);
            const light = ctx.createRadialGradient(w * 0.72, h * 0.3, 0, w * 0.72, h * 0.3, w * 0.3);
            light.addColorStop(0, Qt.rgba(0.75, 0.93, 1.0, 0.35));
            light.addColorStop(1, Qt.rgba(0.75, 0.93, 1.0, 0));
            ctx.fillStyle = light;
            ctx.fillRect(0, 0, w, h);
        }
    }

    Canvas {
        objectName: "planetGrid"
        anchors.centerIn: parent
        width: planet.sphereDiameter
        height: width
        opacity: 0.24 + 0.08 * planet.pulse
        onPaint: {
            const ctx = getContext("2d");
            ctx.reset();
            const w = width;
            const h = height;
            ctx.strokeStyle = "#BFEFFF";
            ctx.lineWidth = 1;
            for (let k = 1; k <= 3; ++k) {
                ctx.beginPath();
                ctx.ellipse(0.08 * k * w, 0.1 * h, (1 - 0.16 * k) * w, 0.8 * h);
                ctx.stroke();
            }
            for (let k = 1; k <= 3; ++k) {
                const y = (0.22 + 0.14 * k) * h;
                ctx.beginPath();
                ctx.moveTo(0.12 * w, y);
                ctx.lineTo(0.88 * w, y);
                ctx.stroke();
            }
        }
    }
}
