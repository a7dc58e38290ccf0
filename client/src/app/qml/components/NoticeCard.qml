// A highlighted card with a title and an explanation.
import QtQuick
import QtQuick.Layouts

Rectangle {
    id: card
    property string title
    property string text

    implicitHeight: column.implicitHeight + 28
    radius: 18
    color: "#0E1B2C"
    border.color: "#1F3A5A"

    ColumnLayout {
        id: column
        x: 14
        y: 14
        width: card.width - 28
        spacing: 6
        RowLayout {
            spacing: 8
            Glyph {
                name: "warning"
                color: "#6FD5FF"
                size: 16
            }
            Text {
                objectName: "noticeTitle"
                text: card.title
                color: "#F2F8FF"
                font.pixelSize: 14
                font.weight: Font.Bold
            }
        }
        Text {
            objectName: "noticeText"
            Layout.fillWidth: true
            text: card.text
            color: "#C9D6EA"
            font.pixelSize: 13
            wrapMode: Text.Wrap
        }
    }
}
