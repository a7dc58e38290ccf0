// A short tip shown under its parent while the pointer rests on it, after the usual delay: the
// first window's stand-in for the controls library's tool tip.
import QtQuick

Rectangle {
    id: tip
    property string text: ""
    // Whether the pointer is over the parent now.
    property bool hovered: false
    readonly property int delay: 500

    visible: false
    z: 100
    anchors.top: parent.bottom
    anchors.topMargin: 6
    anchors.horizontalCenter: parent.horizontalCenter
    width: label.implicitWidth + 16
    height: label.implicitHeight + 10
    radius: 6
    color: "#1B2738"
    border.color: "#2A3A52"

    onHoveredChanged: {
        if (hovered)
            showTimer.restart();
        else {
            showTimer.stop();
            visible = false;
        }
    }

    Timer {
        id: showTimer
        interval: tip.delay
        onTriggered: tip.visible = true
    }

    Text {
        id: label
        anchors.centerIn: parent
        text: tip.text
        color: "#E8F1FF"
        font.pixelSize: 12
    }
}
