// The route pill: a dot (green when the routing can be used, grey otherwise), the word
// "Маршрут" and the routing title under it.
import QtQuick

Rectangle {
    id: pill
    property bool usable
    property string title
    readonly property int sidePadding: 18

    objectName: "routePill"
    implicitHeight: Math.max(dot.height, texts.implicitHeight) + 22
    radius: height / 2
    color: "#0C1422"
    border.color: "#18243A"

    Rectangle {
        id: dot
        objectName: "routeDot"
        x: pill.sidePadding
        anchors.verticalCenter: parent.verticalCenter
        width: 10
        height: 10
        radius: 5
        color: pill.usable ? "#3DDC84" : "#5D6878"
    }
    Column {
        id: texts
        anchors.left: dot.right
        anchors.leftMargin: 12
        anchors.right: parent.right
        anchors.rightMargin: pill.sidePadding
        anchors.verticalCenter: parent.verticalCenter
        spacing: 1
        Text {
            text: "Маршрут"
            color: "#8C9BB3"
            font.pixelSize: 12
        }
        Text {
            objectName: "routeTitle"
            width: parent.width
            text: pill.title
            elide: Text.ElideRight
            color: "#F2F8FF"
            font.pixelSize: 14
            font.weight: Font.DemiBold
        }
    }
}
