// A thin bar at the right edge of a flickable that shows where its content is scrolled, for the
// first window, which loads nothing of the controls library. It shows while the content moves or
// the pointer is over it, and only when the content is taller than the view; dragging it or
// clicking beside it scrolls.
import QtQuick

Item {
    id: bar
    required property Flickable flickable
    readonly property bool scrollable: flickable.contentHeight > flickable.height
    readonly property bool active: flickable.moving || pointer.containsMouse || pointer.pressed
    readonly property int minimumHandle: 24
    readonly property int fadeDuration: 450

    visible: scrollable
    width: 10
    anchors.top: flickable.top
    anchors.bottom: flickable.bottom
    anchors.right: flickable.right

    Rectangle {
        id: handle
        objectName: "scrollHandle"
        x: (bar.width - width) / 2
        width: pointer.containsMouse || pointer.pressed ? 6 : 4
        radius: width / 2
        height: Math.max(bar.minimumHandle, bar.flickable.visibleArea.heightRatio * bar.height)
        y: Math.min(bar.height - height, Math.max(0, bar.flickable.visibleArea.yPosition * bar.height))
        color: pointer.pressed ? "#6FD5FF" : "#5E6E86"
        opacity: bar.active ? 0.9 : 0
        Behavior on opacity {
            NumberAnimation { duration: bar.fadeDuration }
        }
    }

    MouseArea {
        id: pointer
        anchors.fill: parent
        hoverEnabled: true
        preventStealing: true
        property real grabOffset: 0

        // Scrolls so that the handle's top is at `handleY`.
        function scrollTo(handleY) {
            const travel = bar.height - handle.height;
            const range = bar.flickable.contentHeight - bar.flickable.height;
            if (travel <= 0 || range <= 0)
                return;
            const fraction = Math.min(1, Math.max(0, handleY / travel));
            bar.flickable.contentY = bar.flickable.originY + fraction * range;
        }
        onPressed: (mouse) => {
            const onHandle = mouse.y >= handle.y && mouse.y <= handle.y + handle.height;
            grabOffset = onHandle ? mouse.y - handle.y : handle.height / 2;
            scrollTo(mouse.y - grabOffset);
        }
        onPositionChanged: (mouse) => {
            if (pressed)
                scrollTo(mouse.y - grabOffset);
        }
    }
}
