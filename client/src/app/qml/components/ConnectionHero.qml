// The round connection control: three pulse halos, the glowing disc with the power icon or the
// connected planet, the connect progress while connecting, and the button label under it. In a
// short window it gives way: the circle and the gap under it shrink by `compaction` (0 as
// designed, 1 at their smallest), the drawing scaled with the circle.
import QtQuick
import Quorvel.App

Column {
    id: hero

    required property HomeScreenModel home
    required property real globe
    required property real ambient
    required property real connectProgress

    property real compaction: 0

    readonly property int designSize: 230
    readonly property int smallestSize: 110
    readonly property int designSpacing: 12
    readonly property int smallestSpacing: 6
    // Whole pixels, rounded down: text under the circle stays sharp, and the hero never takes
    // more than its share.
    readonly property int touchSize: Math.floor(designSize - compaction * (designSize - smallestSize))

    // What the screen needs to share out the height: the part that never gives way, and how much
    // the rest gives at most.
    readonly property int gaps: scanner.visible ? 2 : 1
    readonly property real rigidHeight: label.height + (scanner.visible ? scanner.height : 0)
    readonly property real designFlexHeight: designSize + gaps * designSpacing
    readonly property real greatestSaving: designSize - smallestSize + gaps * (designSpacing - smallestSpacing)

    readonly property bool busy: home.busy
    // Halo border opacity: brightest while busy, faintest when connected.
    readonly property real haloBaseOpacity: busy ? 0.44 : (home.isConnected ? 0.22 : 0.34)

    spacing: Math.floor(designSpacing - compaction * (designSpacing - smallestSpacing))

    Item {
        id: circle
        width: hero.touchSize
        height: hero.touchSize
        anchors.horizontalCenter: parent.horizontalCenter

        // The drawing at its designed size, scaled to the circle: scaling paints nothing again.
        Item {
            objectName: "heroDrawing"
            width: hero.designSize
            height: hero.designSize
            anchors.centerIn: parent
            scale: hero.touchSize / hero.designSize

            // Three halos, apart in the ambient cycle. Written out rather than repeated from a
            // model: a repeater would load the item-model machinery for three fixed items.
            PulseWave {
                objectName: "pulseWave0"
                anchors.centerIn: parent
                ambient: hero.ambient
                globe: hero.globe
                baseOpacity: hero.haloBaseOpacity
                offset: 0.06
                clockFactor: 0.14
                baseGrowth: 0.52
            }
            PulseWave {
                objectName: "pulseWave1"
                anchors.centerIn: parent
                ambient: hero.ambient
                globe: hero.globe
                baseOpacity: hero.haloBaseOpacity
                offset: 0.42
                clockFactor: 0.16
                baseGrowth: 0.60
                fade: 0.78
            }
            PulseWave {
                objectName: "pulseWave2"
                anchors.centerIn: parent
                ambient: hero.ambient
                globe: hero.globe
                baseOpacity: hero.haloBaseOpacity
                offset: 0.76
                clockFactor: 0.20
                baseGrowth: 0.68
                fade: 0.58
            }

            HeroDisc {
                objectName: "heroDisc"
                anchors.centerIn: parent
                globe: hero.globe
                connected: hero.home.isConnected
            }

            PowerIcon {
                objectName: "powerIcon"
                visible: !hero.home.isConnected
                anchors.centerIn: parent
                width: hero.busy ? 50 : 46
                height: width
            }

            // Made only while connected: the planet's canvases are not part of the first window.
            Loader {
                objectName: "connectedPlanet"
                active: hero.home.isConnected
                visible: active
                anchors.centerIn: parent
                sourceComponent: ConnectedPlanet {
                    ambient: hero.ambient
                }
            }
        }

        MouseArea {
            objectName: "heroButton"
            anchors.fill: parent
            enabled: !hero.busy
            cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
            // Only the round area reacts, not the corners of its square.
            function inCircle(x, y) {
                const r = width / 2;
                return (x - r) * (x - r) + (y - r) * (y - r) <= r * r;
            }
            onClicked: (mouse) => {
                if (inCircle(mouse.x, mouse.y))
                    hero.home.toggleConnection();
            }
        }
    }

    LinearScannerProgress {
        id: scanner
        objectName: "scannerProgress"
        anchors.horizontalCenter: parent.horizontalCenter
        visible: hero.home.isConnecting
        value: hero.connectProgress
    }

    Text {
        id: label
        objectName: "heroLabel"
        anchors.horizontalCenter: parent.horizontalCenter
        text: hero.home.connectionLabel
        color: hero.busy ? "#6B7A90" : "#6FD5FF"
        font.pixelSize: 15
        font.weight: Font.Bold
        font.letterSpacing: 2
    }
}
