// One open connection: its route mark and host over its program, network and start time, with
// the bytes it moved each way.
import QtQuick

Rectangle {
    id: row
    required property string host
    required property string program
    required property string mark
    required property string markColour
    required property string traffic
    required property string startTime
    required property string network

    readonly property int padding: 10

    objectName: "connectionRow_" + host
    implicitHeight: hostText.implicitHeight + detailText.implicitHeight + 2 * padding + 4
    radius: 14
    color: "#0C1422"
    border.color: "#18243A"

    Rectangle {
        id: markChip
        objectName: "connectionMark"
        x: row.padding
        y: row.padding
        width: markText.implicitWidth + 14
        height: 20
        radius: 10
        color: "transparent"
        border.color: row.markColour
        Text {
            id: markText
            objectName: "connectionMarkText"
            anchors.centerIn: parent
            text: row.mark
            color: row.markColour
            font.pixelSize: 11
            font.weight: Font.Bold
        }
    }
    Text {
        id: hostText
        objectName: "connectionHost"
        anchors.left: markChip.right
        anchors.leftMargin: 8
        anchors.right: timeText.left
        anchors.rightMargin: 8
        anchors.verticalCenter: markChip.verticalCenter
        text: row.host
        color: "#F2F8FF"
        font.pixelSize: 14
        font.weight: Font.Bold
        elide: Text.ElideRight
    }
    Text {
        id: timeText
        objectName: "connectionTime"
        anchors.right: parent.right
        anchors.rightMargin: row.padding
        anchors.verticalCenter: markChip.verticalCenter
        text: row.startTime
        color: "#8C9BB3"
        font.pixelSize: 12
    }
    Text {
        id: detailText
        objectName: "connectionProgram"
        anchors.left: parent.left
        anchors.leftMargin: row.padding
        anchors.right: trafficText.left
        anchors.rightMargin: 8
        y: markChip.y + markChip.height + 4
        text: row.network === "" ? row.program : row.program + " • " + row.network
        color: "#8C9BB3"
        font.pixelSize: 12
        elide: Text.ElideRight
    }
    Text {
        id: trafficText
        objectName: "connectionTraffic"
        anchors.right: parent.right
        anchors.rightMargin: row.padding
        anchors.baseline: detailText.baseline
        text: row.traffic
        color: "#C9D6EA"
        font.pixelSize: 12
    }
}
