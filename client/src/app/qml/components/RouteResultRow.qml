// One checked site: a mark (green check when it answered through the VPN, a yellow warning
// otherwise) and its name, the verdict, and the two probe times.
import QtQuick
import QtQuick.Layouts

ColumnLayout {
    id: row
    property bool ok: false
    property string target
    property string verdict
    property string probes

    spacing: 3

    RowLayout {
        spacing: 8
        Glyph {
            objectName: "routeMark"
            name: row.ok ? "check" : "warning"
            color: row.ok ? "#4ADE80" : "#FACC15"
            size: 16
        }
        Text {
            objectName: "routeTarget"
            text: row.target
            color: "#F2F8FF"
            font.pixelSize: 14
            font.weight: Font.Bold
        }
    }
    Text {
        objectName: "routeVerdict"
        Layout.fillWidth: true
        text: row.verdict
        color: "#C9D6EA"
        font.pixelSize: 13
        wrapMode: Text.Wrap
    }
    Text {
        objectName: "routeProbes"
        Layout.fillWidth: true
        text: row.probes
        color: "#8C9BB3"
        font.pixelSize: 12
        wrapMode: Text.Wrap
    }
}
