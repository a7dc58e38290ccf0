// The address strip: a globe, "Ваш IP-адрес", and at the right the address over the location
// line, each on one line and cut with an ellipsis when too long.
import QtQuick
import Quorvel.App

Rectangle {
    id: strip
    property string ip
    property string location
    readonly property int sidePadding: 14
    readonly property int spacing: 10

    implicitHeight: Math.max(globe.height, caption.implicitHeight, details.implicitHeight) + 24
    radius: 18
    color: "#0C1422"
    border.color: "#18243A"

    GlobeIcon {
        id: globe
        x: strip.sidePadding
        anchors.verticalCenter: parent.verticalCenter
        width: 22
        height: 22
    }
    Text {
        id: caption
        anchors.left: globe.right
        anchors.leftMargin: strip.spacing
        anchors.verticalCenter: parent.verticalCenter
        text: "Ваш IP-адрес"
        color: "#8C9BB3"
        font.pixelSize: 13
    }
    Column {
        id: details
        anchors.left: caption.right
        anchors.leftMargin: strip.spacing
        anchors.right: parent.right
        anchors.rightMargin: strip.sidePadding
        anchors.verticalCenter: parent.verticalCenter
        spacing: 2
        Text {
            objectName: "stripIp"
            width: parent.width
            horizontalAlignment: Text.AlignRight
            text: strip.ip
            elide: Text.ElideRight
            maximumLineCount: 1
            color: "#F2F8FF"
            font.pixelSize: 15
            font.weight: Font.DemiBold
        }
        Text {
            objectName: "stripLocation"
            width: parent.width
            horizontalAlignment: Text.AlignRight
            text: strip.location
            elide: Text.ElideRight
            maximumLineCount: 1
            color: "#8C9BB3"
            font.pixelSize: 12
        }
    }
}
