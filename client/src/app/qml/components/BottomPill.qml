// The route pill: a dot (green when the routing can be used, grey otherwise), the word
// "Маршрут" and the routing title under it.
import QtQuick
import QtQuick.Layouts

Rectangle {
    id: pill
    property bool usable
    property string title

    objectName: "routePill"
    implicitHeight: row.implicitHeight + 22
    radius: height / 2
    color: "#0C1422"
    border.color: "#18243A"

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 18
        anchors.rightMargin: 18
        spacing: 12

        Rectangle {
            objectName: "routeDot"
            width: 10
            height: 10
            radius: 5
            color: pill.usable ? "#3DDC84" : "#5D6878"
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 1
            Text {
                text: "Маршрут"
                color: "#8C9BB3"
                font.pixelSize: 12
            }
            Text {
                objectName: "routeTitle"
                Layout.fillWidth: true
                text: pill.title
                elide: Text.ElideRight
                color: "#F2F8FF"
                font.pixelSize: 14
                font.weight: Font.DemiBold
            }
        }
    }
}
