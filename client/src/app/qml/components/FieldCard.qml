// A titled card with one text field: a single line, or a field that grows up to five lines and
// then scrolls.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

SheetCard {
    id: card
    property string text
    property string hint
    property bool multiline: false
    signal edited(string text)

    readonly property int maxLines: 5

    InputField {
        objectName: "fieldLine"
        visible: !card.multiline
        Layout.fillWidth: true
        text: card.text
        placeholderText: card.hint
        onTextEdited: card.edited(text)
    }
    ScrollView {
        visible: card.multiline
        Layout.fillWidth: true
        Layout.preferredHeight: Math.min(area.implicitHeight,
                                         area.topPadding + area.bottomPadding + card.maxLines * metrics.lineSpacing)
        TextArea {
            id: area
            objectName: "fieldArea"
            text: card.text
            placeholderText: card.hint
            placeholderTextColor: "#5B6678"
            color: "#E8F1FF"
            wrapMode: TextEdit.WrapAnywhere
            padding: 12
            font.pixelSize: 14
            onTextChanged: {
                if (text !== card.text)
                    card.edited(text);
            }
            background: Rectangle {
                radius: 12
                color: "#0A101B"
                border.color: area.activeFocus ? "#6FD5FF" : "#22344F"
            }
        }
    }
    FontMetrics {
        id: metrics
        font: area.font
    }
}
