// The root state's navigation: the home screen's end drawer, and what its two actions open.
// `_openSettings` shows the settings sheet and saves what it hands back; `_openAppLists` pushes
// the picker on the configuration of that moment and saves the answer applied to it. Dismissing
// either saves nothing. A failed save shows in the controller's message.
import QtQuick
import QtQuick.Controls
import Quorvel.App

Item {
    id: navigation
    // The main window: its controller, page stack and the signals of its hooks.
    required property var window
    readonly property VpnController controller: window.controller
    readonly property alias drawer: controlDrawer

    ControlDrawer {
        id: controlDrawer
        controller: navigation.controller
        onAppListsRequested: navigation.window._openAppLists()
        onSettingsRequested: navigation.window._openSettings()
        onEditKeyRequested: navigation.window._openSettings()
    }

    Component {
        id: sheetComponent
        SettingsSheet {
            onSaved: config => navigation.controller.requestSaveConfig(config)
            onClosed: destroy()
        }
    }

    Component {
        id: pickerComponent
        AppSelectionScreen {}
    }

    Connections {
        target: navigation.window
        function onDrawerRequested() {
            controlDrawer.open();
        }
        function onSettingsRequested() {
            navigation.openSettings();
        }
        function onAppListsRequested() {
            navigation.openAppLists();
        }
    }

    function openSettings() {
        if (!navigation.window.pageStack)
            return;
        const sheet = sheetComponent.createObject(navigation.window.contentItem, {
                "controller": navigation.controller
            });
        sheet.open();
    }

    function openAppLists() {
        const stack = navigation.window.pageStack;
        if (!stack)
            return;
        const page = stack.push(pickerComponent, {
                "controller": navigation.controller
            });
        page.model.openOnConfiguration();
        page.finished.connect(() => {
                navigation.controller.requestSaveConfig(page.model.configWithResult());
                stack.pop();
            });
        page.dismissed.connect(() => stack.pop());
    }
}
