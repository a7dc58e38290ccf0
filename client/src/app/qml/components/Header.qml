// The title with the platform line under it, and the menu button that opens the drawer.
import QtQuick
import QtQuick.Layouts

RowLayout {
    id: header
    signal menuClicked()
    spacing: 12

    ColumnLayout {
        Layout.fillWidth: true
        spacing: 2
        // A text that does not fill caps its column at its own width, which would keep the
        // button beside the title instead of at the edge.
        Text {
            objectName: "headerTitle"
            Layout.fillWidth: true
            text: "Quorvel VPN"
            color: "#F2F8FF"
            font.pixelSize: 22
            font.weight: Font.Bold
        }
        Text {
            objectName: "headerSubtitle"
            Layout.fillWidth: true
            text: "Windows клиент"
            color: "#8C9BB3"
            font.pixelSize: 13
        }
    }

    PlainButton {
        id: menuButton
        objectName: "menuButton"
        text: "Меню"
        Layout.preferredWidth: 44
        Layout.preferredHeight: 44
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
