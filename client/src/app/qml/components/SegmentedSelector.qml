// A row of equal segments, one of them selected. Each segment is {label, icon}; a segment
// without an icon shows its label alone.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Rectangle {
    id: selector
    property var segments: []
    property int current: 0
    signal selected(int index)

    implicitHeight: 44
    radius: 14
    color: "#0A101B"
    border.color: "#18243A"

    RowLayout {
        anchors.fill: parent
        anchors.margins: 4
        spacing: 4
        Repeater {
            model: selector.segments
            AbstractButton {
                id: segment
                required property var modelData
                required property int index
                objectName: "segment" + index
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.preferredWidth: 1
                checked: index === selector.current
                onClicked: selector.selected(index)
                background: Rectangle {
                    radius: 11
                    color: segment.checked ? "#1E3A5A" : "transparent"
                    border.color: segment.checked ? "#6FD5FF" : "transparent"
                }
                contentItem: Item {
                    Row {
                        anchors.centerIn: parent
                        spacing: 6
                        Glyph {
                            visible: segment.modelData.icon !== undefined
                            name: segment.modelData.icon !== undefined ? segment.modelData.icon : "apps"
                            size: 14
                            color: segment.checked ? "#6FD5FF" : "#8C9BB3"
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        Text {
                            text: segment.modelData.label
                            color: segment.checked ? "#F2F8FF" : "#8C9BB3"
                            font.pixelSize: 13
                            font.weight: segment.checked ? Font.Bold : Font.Normal
                            anchors.verticalCenter: parent.verticalCenter
                        }
                    }
                }
            }
        }
    }
}
