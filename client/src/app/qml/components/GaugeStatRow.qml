// One figure under a gauge: its label on the left, its value on the right.
import QtQuick
import QtQuick.Layouts

RowLayout {
    id: row
    property string label
    property string value
    spacing: 8

    Text {
        Layout.fillWidth: true
        text: row.label
        color: "#8C9BB3"
        font.pixelSize: 12
    }
    Text {
        objectName: "statValue"
        text: row.value
        color: "#E8F1FF"
        font.pixelSize: 12
        font.weight: Font.DemiBold
    }
}
