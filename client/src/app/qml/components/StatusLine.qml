// One line of the client's view of the backend: a dot (green when good), a label and a value.
import QtQuick
import QtQuick.Layouts

RowLayout {
    id: line
    property string label
    property string value
    property bool good: false

    spacing: 10
    Rectangle {
        objectName: "statusDot"
        implicitWidth: 8
        implicitHeight: 8
        radius: 4
        color: line.good ? "#4ADE80" : "#5B6678"
    }
    Text {
        text: line.label
        color: "#8C9BB3"
        font.pixelSize: 13
    }
    Text {
        objectName: "statusValue"
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignRight
        text: line.value
        color: "#E8F1FF"
        font.pixelSize: 13
        elide: Text.ElideRight
    }
}
