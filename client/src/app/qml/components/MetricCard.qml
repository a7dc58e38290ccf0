// A small label over a bold value.
import QtQuick
import QtQuick.Layouts

Rectangle {
    id: card
    property string label
    property string value

    implicitHeight: column.implicitHeight + 24
    radius: 16
    color: "#0C1422"
    border.color: "#18243A"

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 12
        spacing: 4
        Text {
            text: card.label
            color: "#8C9BB3"
            font.pixelSize: 12
        }
        Text {
            objectName: "metricValue"
            Layout.fillWidth: true
            text: card.value
            elide: Text.ElideRight
            color: "#F2F8FF"
            font.pixelSize: 16
            font.weight: Font.Bold
        }
    }
}
