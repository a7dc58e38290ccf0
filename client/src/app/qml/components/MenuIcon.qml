// Three bars, the menu button's icon: at the top, in the middle and at the bottom.
import QtQuick

Item {
    id: icon
    property color color: "#DCEBFF"

    component Bar: Rectangle {
        width: icon.width
        height: 2
        radius: 1
        color: icon.color
    }

    Bar {}
    Bar { y: (icon.height - height) / 2 }
    Bar { y: icon.height - height }
}
