// One offered program: a round badge with its icon, its friendly name in bold (two lines at
// most), the entry itself under it when that says more, and a check (in the current list) or
// an add mark.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ItemDelegate {
    id: row
    required property string entry
    required property string displayName
    required property string detail
    required property string iconKey
    required property bool selected

    objectName: "appRow_" + entry
    padding: 10

    background: Rectangle {
        radius: 14
        color: row.down ? "#13203A" : "transparent"
    }
    contentItem: RowLayout {
        spacing: 12
        Rectangle {
            implicitWidth: 38
            implicitHeight: 38
            radius: 19
            color: "#13203A"
            border.color: "#22344F"
            Glyph {
                anchors.centerIn: parent
                name: row.iconKey
                size: 20
                color: "#6FD5FF"
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Text {
                objectName: "rowName"
                Layout.fillWidth: true
                text: row.displayName
                color: "#F2F8FF"
                font.pixelSize: 14
                font.weight: Font.Bold
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
            }
            Text {
                objectName: "rowEntry"
                visible: row.detail !== ""
                Layout.fillWidth: true
                text: row.detail
                color: "#8C9BB3"
                font.pixelSize: 12
                maximumLineCount: 1
                elide: Text.ElideRight
            }
        }
        Glyph {
            objectName: "rowMark"
            name: row.selected ? "check" : "addCircle"
            size: 20
            color: row.selected ? "#4ADE80" : "#5B6678"
        }
    }
}
