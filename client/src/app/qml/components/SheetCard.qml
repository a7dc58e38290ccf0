// A rounded dark card with an optional icon and title over its content, laid out in a column.
import QtQuick
import QtQuick.Layouts

Rectangle {
    id: card
    property string title: ""
    property string glyph: ""
    property int padding: 16
    default property alias content: column.data
    readonly property real contentWidth: column.width

    implicitHeight: column.implicitHeight + 2 * padding
    radius: 20
    color: "#0C1422"
    border.color: "#18243A"

    ColumnLayout {
        id: column
        x: card.padding
        y: card.padding
        width: card.width - 2 * card.padding
        spacing: 10

        RowLayout {
            visible: card.title !== ""
            Layout.fillWidth: true
            spacing: 8
            Glyph {
                visible: card.glyph !== ""
                name: card.glyph
                color: "#6FD5FF"
            }
            Text {
                objectName: "cardTitle"
                Layout.fillWidth: true
                text: card.title
                color: "#F2F8FF"
                font.pixelSize: 16
                font.weight: Font.Bold
                wrapMode: Text.Wrap
            }
        }
    }
}
