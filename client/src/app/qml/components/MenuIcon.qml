// Three bars, the menu button's icon.
import QtQuick

Item {
    id: icon
    property color color: "#DCEBFF"
    Repeater {
        model: 3
        Rectangle {
            required property int index
            width: icon.width
            height: 2
            radius: 1
            y: index * (icon.height - height) / 2
            color: icon.color
        }
    }
}
