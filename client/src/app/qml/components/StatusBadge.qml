// The status badge: light blue when connected, grey otherwise.
import QtQuick

Rectangle {
    id: badge
    property alias text: label.text
    property bool highlighted

    objectName: "statusBadge"
    implicitWidth: label.implicitWidth + 32
    implicitHeight: label.implicitHeight + 14
    radius: height / 2
    color: highlighted ? Qt.rgba(0.435, 0.835, 1.0, 0.14) : Qt.rgba(0.55, 0.61, 0.70, 0.12)
    border.color: highlighted ? Qt.rgba(0.435, 0.835, 1.0, 0.45) : Qt.rgba(0.55, 0.61, 0.70, 0.30)

    Text {
        id: label
        objectName: "statusBadgeText"
        anchors.centerIn: parent
        color: badge.highlighted ? "#6FD5FF" : "#9AA6B8"
        font.pixelSize: 13
        font.weight: Font.DemiBold
    }
}
