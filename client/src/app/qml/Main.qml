// The main window: the dark theme, the page stack with the home screen as its first page, and
// the root state's hooks that the drawer, the settings sheet and the application picker use.
// Nothing in it comes from the controls library, which only the screens opened later load: that
// library roughly doubles the time to the first frame (see the README's start-up figures).
import QtQuick
import Quorvel.App

Window {
    id: root

    required property RootState appState
    // Links handed to the client, and the question whether links are to open it.
    required property LinkInbox linkInbox
    required property LinkRegistrationOffer linkRegistration
    readonly property VpnController controller: appState.controller

    readonly property color backgroundColor: "#05070C"
    readonly property color accentColor: "#6FD5FF"

    // The page stack; the application picker and the connections view are pushed onto it.
    property alias pageStack: pageStack

    // Hooks of the root state. The header's menu button calls openDrawer(); the drawer calls
    // the navigation actions. Each is announced by its signal, which the screens that provide
    // the drawer, the sheet, the picker and the connections view connect to.
    signal drawerRequested()
    signal settingsRequested()
    signal appListsRequested()
    // The settings sheet with a link handed to the client in its link field.
    signal linkSheetRequested(string link)
    signal connectionsRequested()
    function openDrawer() { drawerRequested() }
    function _openSettings() { settingsRequested() }
    function _openAppLists() { appListsRequested() }
    function _openConnections() { connectionsRequested() }

    // The designed size; the application shrinks it to the screen's free area and shows the
    // window once it fits.
    width: 460
    height: 900
    minimumWidth: 360
    minimumHeight: 560
    visible: false
    title: "Quorvel VPN"
    color: backgroundColor

    // The colours that the later screens' controls take from their window.
    palette.window: backgroundColor
    palette.base: "#0B111C"
    palette.text: "#E8F1FF"
    palette.windowText: "#E8F1FF"
    palette.buttonText: "#E8F1FF"
    palette.button: "#111A29"
    palette.highlight: accentColor

    PageStack {
        id: pageStack
        objectName: "pageStack"
        anchors.fill: parent
        HomeScreen {
            objectName: "homeScreen"
            anchors.fill: parent
            controller: root.controller
            globe: root.appState.globe
            ambient: root.appState.ambient
            connectProgress: root.controller.connectProgress
            onMenuRequested: root.openDrawer()
        }
    }

    // The drawer, and the settings sheet, the picker and the connections view that the hooks open.
    ScreenNavigation {
        objectName: "screenNavigation"
        window: root
    }

    Connections {
        target: root.linkInbox
        function onOpened(link) {
            root.linkSheetRequested(link);
        }
    }

    // Made only while there is something to say, mostly never: the first window does not load it.
    Loader {
        objectName: "linkRegistrationLoader"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        z: 1
        active: root.linkRegistration.asking || root.linkRegistration.failure !== ""
        // By its file, so that the window neither compiles it nor loads the controls it uses.
        source: "components/LinkRegistrationNotice.qml"
        onLoaded: item.offer = root.linkRegistration
    }
}
