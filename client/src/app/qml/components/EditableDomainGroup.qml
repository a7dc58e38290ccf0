// One domain list: its dot and title, a field with the "Добавить" button (Enter works too), and
// the domains as removable chips or "Список пуст". The form keeps the list; a field whose text
// is no domain keeps it for correction.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ColumnLayout {
    id: group
    property string title
    property string hint
    property color dotColour
    property var domains: []
    // Offered the field's text; answers whether the field is to be cleared.
    property var addDomain: function (text) { return false; }
    signal removeClicked(string domain)

    spacing: 8

    function submit() {
        if (group.addDomain(field.text))
            field.clear();
    }

    RowLayout {
        spacing: 8
        Rectangle {
            implicitWidth: 10
            implicitHeight: 10
            radius: 5
            color: group.dotColour
        }
        Text {
            text: group.title
            color: "#F2F8FF"
            font.pixelSize: 14
            font.weight: Font.Bold
        }
    }
    RowLayout {
        Layout.fillWidth: true
        spacing: 8
        InputField {
            id: field
            objectName: "domainField"
            Layout.fillWidth: true
            placeholderText: group.hint
            accent: group.dotColour
            onAccepted: group.submit()
        }
        ToolButton {
            objectName: "domainAddButton"
            ToolTip.visible: hovered
            ToolTip.text: "Добавить"
            ToolTip.delay: 500
            onClicked: group.submit()
            contentItem: Glyph {
                name: "add"
                size: 20
                color: group.dotColour
            }
        }
    }
    Text {
        visible: group.domains.length === 0
        text: "Список пуст"
        color: "#5B6678"
        font.pixelSize: 12
    }
    Flow {
        objectName: "domainChips"
        visible: group.domains.length > 0
        Layout.fillWidth: true
        spacing: 6
        Repeater {
            model: group.domains
            RemovableChip {
                required property string modelData
                text: modelData
                onRemoveClicked: group.removeClicked(modelData)
            }
        }
    }
}
