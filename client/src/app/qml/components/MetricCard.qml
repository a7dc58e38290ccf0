// A small label over a bold value.
import QtQuick

Rectangle {
    id: card
    property string label
    property string value
    readonly property int padding: 12

    implicitHeight: column.implicitHeight + 2 * padding
    radius: 16
    color: "#0C1422"
    border.color: "#18243A"

    Column {
        id: column
        x: card.padding
        y: card.padding
        width: card.width - 2 * card.padding
        spacing: 4
        Text {
            text: card.label
            color: "#8C9BB3"
            font.pixelSize: 12
        }
        Text {
            objectName: "metricValue"
            width: parent.width
            text: card.value
            elide: Text.ElideRight
            color: "#F2F8FF"
            font.pixelSize: 16
            font.weight: Font.Bold
        }
    }
}
