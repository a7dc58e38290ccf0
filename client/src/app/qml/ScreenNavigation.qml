// The root state's navigation: the home screen's end drawer, and what its actions open.
// `_openSettings` shows the settings sheet and saves what it hands back (a link handed to the
// client opens the same sheet with the link in its field); `_openAppLists` pushes
// the picker on the configuration of that moment and saves the answer applied to it. Dismissing
// either saves nothing. A failed save shows in the controller's message. `_openConnections`
// pushes the connections view, which changes nothing.
//
// None of them is part of the first window: each is loaded by its file when it is first opened,
// so the start neither compiles nor builds them. The drawer then stays; a sheet, a picker and a
// connections view are made for each opening and go when they close.
import QtQuick
import Quorvel.App

Item {
    id: navigation
    // The main window: its controller, page stack and the signals of its hooks.
    required property var window
    readonly property VpnController controller: window.controller
    // The drawer once it has been opened, else null.
    readonly property var drawer: drawerLoader.item

    Loader {
        id: drawerLoader
        objectName: "drawerLoader"
    }

    Loader {
        id: sheetLoader
        objectName: "sheetLoader"
    }

    Connections {
        target: drawerLoader.item
        function onAppListsRequested() {
            navigation.window._openAppLists();
        }
        function onConnectionsRequested() {
            navigation.window._openConnections();
        }
        function onSettingsRequested() {
            navigation.window._openSettings();
        }
        function onEditKeyRequested() {
            navigation.window._openSettings();
        }
    }

    Connections {
        target: sheetLoader.item
        function onSaved(config) {
            navigation.controller.requestSaveConfig(config);
        }
        // Unloaded once it has closed: the next opening starts from the saved configuration.
        function onClosed() {
            Qt.callLater(() => {
                    if (sheetLoader.item && !sheetLoader.item.visible)
                        sheetLoader.source = "";
                });
        }
    }

    Connections {
        target: navigation.window
        function onDrawerRequested() {
            navigation.openDrawer();
        }
        function onSettingsRequested() {
            navigation.openSettings();
        }
        function onAppListsRequested() {
            navigation.openAppLists();
        }
        function onLinkSheetRequested(link) {
            navigation.openSettingsWithLink(link);
        }
        function onConnectionsRequested() {
            navigation.openConnections();
        }
    }

    function openDrawer() {
        if (!drawerLoader.item)
            drawerLoader.setSource("ControlDrawer.qml", {
                    "controller": navigation.controller
                });
        drawerLoader.item.open();
    }

    function openSettings() {
        if (!navigation.window.pageStack)
            return;
        sheetLoader.setSource("SettingsSheet.qml", {
                "controller": navigation.controller
            });
        sheetLoader.item.open();
    }

    // Over whatever is open; into the sheet that is already open, beside its other edits.
    function openSettingsWithLink(link) {
        if (!sheetLoader.item || !sheetLoader.item.visible)
            openSettings();
        if (sheetLoader.item)
            sheetLoader.item.offerLink(link);
    }

    function openAppLists() {
        const stack = navigation.window.pageStack;
        if (!stack)
            return;
        const page = stack.push(Qt.resolvedUrl("AppSelectionScreen.qml"), {
                "controller": navigation.controller
            });
        page.model.openOnConfiguration();
        page.finished.connect(() => {
                navigation.controller.requestSaveConfig(page.model.configWithResult());
                stack.pop();
            });
        page.dismissed.connect(() => stack.pop());
    }

    function openConnections() {
        const stack = navigation.window.pageStack;
        if (!stack)
            return;
        const page = stack.push(Qt.resolvedUrl("ConnectionsScreen.qml"), {
                "controller": navigation.controller
            });
        if (page)
            page.dismissed.connect(() => stack.pop());
    }
}
