// A switch with its label and a line that explains it, as the settings sheet lays them out.
import QtQuick
import QtQuick.Layouts

RowLayout {
    id: row
    property string label
    property string explanation
    property bool checked: false
    // The switch itself, for tests that find it by name.
    property alias switchName: toggle.objectName
    signal toggled(bool on)

    Layout.fillWidth: true
    ColumnLayout {
        Layout.fillWidth: true
        spacing: 2
        Text {
            Layout.fillWidth: true
            text: row.label
            color: "#F2F8FF"
            font.pixelSize: 14
            wrapMode: Text.Wrap
        }
        Text {
            Layout.fillWidth: true
            text: row.explanation
            color: "#8C9BB3"
            font.pixelSize: 12
            wrapMode: Text.Wrap
        }
    }
    ToggleSwitch {
        id: toggle
        checked: row.checked
        onToggled: row.toggled(checked)
    }
}
