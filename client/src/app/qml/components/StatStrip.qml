// The address strip: a globe, "Ваш IP-адрес", and at the right the address over the location
// line, each on one line and cut with an ellipsis when too long.
import QtQuick
import QtQuick.Layouts
import Quorvel.App

Rectangle {
    id: strip
    property string ip
    property string location

    implicitHeight: row.implicitHeight + 24
    radius: 18
    color: "#0C1422"
    border.color: "#18243A"

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 14
        anchors.rightMargin: 14
        spacing: 10

        GlobeIcon {
            Layout.preferredWidth: 22
            Layout.preferredHeight: 22
        }
        Text {
            text: "Ваш IP-адрес"
            color: "#8C9BB3"
            font.pixelSize: 13
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Text {
                objectName: "stripIp"
                Layout.fillWidth: true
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
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignRight
                text: strip.location
                elide: Text.ElideRight
                maximumLineCount: 1
                color: "#8C9BB3"
                font.pixelSize: 12
            }
        }
    }
}
