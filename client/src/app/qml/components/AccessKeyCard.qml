// The stored access key in short, a copy button and the way to change it.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

SheetCard {
    id: card
    property string preview
    property bool canCopy: false
    signal copyClicked()
    signal editClicked()

    objectName: "accessKeyCard"

    RowLayout {
        Layout.fillWidth: true
        spacing: 8
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4
            Text {
                text: "Ключ доступа"
                color: "#8C9BB3"
                font.pixelSize: 12
            }
            Text {
                objectName: "accessKeyPreview"
                Layout.fillWidth: true
                text: card.preview
                color: "#E8F1FF"
                font.pixelSize: 14
                elide: Text.ElideRight
                maximumLineCount: 1
            }
        }
        ToolButton {
            id: copyButton
            objectName: "copyKeyButton"
            enabled: card.canCopy
            ToolTip.visible: hovered
            ToolTip.text: "Скопировать"
            ToolTip.delay: 500
            onClicked: card.copyClicked()
            contentItem: Glyph {
                name: "copy"
                color: copyButton.enabled ? "#6FD5FF" : "#4A5568"
            }
        }
    }
    FilledButton {
        objectName: "editKeyButton"
        Layout.fillWidth: true
        glyph: "key"
        text: "Изменить"
        fill: "#1B2A40"
        ink: "#E8F1FF"
        onClicked: card.editClicked()
    }
}
