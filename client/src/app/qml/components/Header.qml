// The title with the platform line under it, and the menu button that opens the drawer at the
// edge. Placed by anchors: the screens shown first load no layout module (see the README).
import QtQuick

Item {
    id: header
    signal menuClicked()
    readonly property int spacing: 12

    implicitHeight: Math.max(titles.implicitHeight, menuButton.height)

    Column {
        id: titles
        anchors.left: parent.left
        anchors.right: menuButton.left
        anchors.rightMargin: header.spacing
        anchors.verticalCenter: parent.verticalCenter
        spacing: 2
        Text {
            objectName: "headerTitle"
            width: parent.width
            text: "Quorvel VPN"
            color: "#F2F8FF"
            font.pixelSize: 22
            font.weight: Font.Bold
        }
        Text {
            objectName: "headerSubtitle"
            width: parent.width
            text: "Windows клиент"
            color: "#8C9BB3"
            font.pixelSize: 13
        }
    }

    PlainButton {
        id: menuButton
        objectName: "menuButton"
        text: "Меню"
        width: 44
        height: 44
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        onClicked: header.menuClicked()
        Rectangle {
            anchors.fill: parent
            radius: 14
            color: menuButton.down ? "#1A2740" : "#0F1828"
            border.color: menuButton.activeFocus ? "#6FD5FF" : "#1E2C45"
        }
        MenuIcon {
            anchors.centerIn: parent
            width: 20
            height: 14
        }
        HoverTip {
            objectName: "menuTip"
            text: menuButton.text
            hovered: menuButton.hovered
        }
    }
}
