// The action card: the location with its flag, its caption and the address on the left; the
// ping and the connection button on the right.
import QtQuick
import Quorvel.App

Rectangle {
    id: card
    required property HomeScreenModel home
    // The flag pictures are made at twice this size, for high-density screens.
    readonly property int flagWidth: 23
    readonly property int flagHeight: 16

    readonly property int padding: 14
    readonly property int spacing: 12

    objectName: "actionCard"
    implicitHeight: Math.max(globe.height, details.implicitHeight, side.implicitHeight) + 2 * padding
    radius: 20
    color: "#0C1422"
    border.color: "#18243A"

    GlobeIcon {
        id: globe
        x: card.padding
        y: card.padding
        width: 26
        height: 26
    }

    Column {
        id: details
        anchors.left: globe.right
        anchors.leftMargin: card.spacing
        anchors.right: side.left
        anchors.rightMargin: card.spacing
        anchors.verticalCenter: parent.verticalCenter
        spacing: 3
        // The name, and right after it the flag picture; a long name is cut, never the flag.
        Row {
            id: titleRow
            width: parent.width
            visible: card.home.locationTitle !== ""
            spacing: 6
            Text {
                objectName: "actionLocation"
                width: Math.min(implicitWidth,
                                titleRow.width - (flag.visible ? card.flagWidth + titleRow.spacing : 0))
                anchors.verticalCenter: parent.verticalCenter
                text: card.home.locationTitle
                elide: Text.ElideRight
                maximumLineCount: 1
                color: "#F2F8FF"
                font.pixelSize: 16
                font.weight: Font.Bold
            }
            Image {
                id: flag
                objectName: "actionFlag"
                visible: card.home.locationFlagSource !== ""
                width: card.flagWidth
                height: card.flagHeight
                anchors.verticalCenter: parent.verticalCenter
                source: card.home.locationFlagSource
                fillMode: Image.PreserveAspectFit
                smooth: true
            }
        }
        Text {
            objectName: "actionCaption"
            width: parent.width
            visible: text !== ""
            text: card.home.locationCaption
            wrapMode: Text.Wrap
            elide: Text.ElideRight
            maximumLineCount: 2
            color: "#8C9BB3"
            font.pixelSize: 12
        }
        Text {
            objectName: "actionIp"
            width: parent.width
            text: card.home.ip
            elide: Text.ElideRight
            maximumLineCount: 1
            color: "#C9D6EA"
            font.pixelSize: 13
        }
    }

    Column {
        id: side
        anchors.right: parent.right
        anchors.rightMargin: card.padding
        anchors.verticalCenter: parent.verticalCenter
        spacing: 8
        Text {
            objectName: "actionPing"
            anchors.right: parent.right
            text: card.home.pingText
            color: "#6FD5FF"
            font.pixelSize: 15
            font.weight: Font.Bold
        }
        PlainButton {
            id: button
            objectName: "actionButton"
            readonly property int sidePadding: 16
            readonly property int endPadding: 10
            enabled: !card.home.busy
            text: card.home.connectionLabel
            onClicked: card.home.toggleConnection()
            implicitWidth: label.implicitWidth + 2 * sidePadding
            implicitHeight: label.implicitHeight + 2 * endPadding
            Rectangle {
                anchors.fill: parent
                radius: 14
                color: !button.enabled ? "#1A2536" : (button.down ? "#4FB8E6" : "#6FD5FF")
                border.color: button.activeFocus ? "#F2F8FF" : "transparent"
            }
            Text {
                id: label
                anchors.centerIn: parent
                text: button.text
                color: button.enabled ? "#05121E" : "#7D8AA0"
                font.pixelSize: 12
                font.weight: Font.Bold
                font.letterSpacing: 1
            }
        }
    }
}
