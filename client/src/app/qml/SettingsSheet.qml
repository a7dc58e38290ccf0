// The settings as a modal sheet over the home screen, with curved top corners, moving up with
// the on-screen keyboard. It edits a private copy (its form); "Сохранить" announces the new
// configuration through `saved` and closes; any other way of closing (a drag down, a click
// outside, Escape) drops the edits. A link handed to the client (`offerLink`) lands in the link
// field like a pasted one, with a note that only "Сохранить" replaces the saved server.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorvel.App

Popup {
    id: sheet
    required property VpnController controller
    signal saved(var config)

    readonly property alias form: settingsForm
    readonly property real topGap: 24
    readonly property real cornerRadius: 24
    readonly property real dismissDistance: 120
    readonly property int maxContentWidth: 560
    readonly property real keyboardHeight: Qt.inputMethod.visible ? Qt.inputMethod.keyboardRectangle.height : 0
    // How far the sheet is pushed down: by a drag on its handle, or while sliding in and out.
    property real dragOffset: 0

    objectName: "settingsSheet"
    parent: Overlay.overlay
    z: 1
    modal: true
    dim: true
    focus: true
    padding: 0
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    x: 0
    width: parent ? parent.width : 0
    height: parent ? Math.max(0, Math.min(parent.height * 0.92, parent.height - keyboardHeight - topGap)) : 0
    y: parent ? parent.height - keyboardHeight - height + dragOffset : 0

    enter: Transition {
        NumberAnimation {
            property: "dragOffset"
            from: sheet.height
            to: 0
            duration: 220
            easing.type: Easing.OutCubic
        }
    }
    exit: Transition {
        NumberAnimation {
            property: "dragOffset"
            to: sheet.height
            duration: 180
            easing.type: Easing.InCubic
        }
    }

    SettingsForm {
        id: settingsForm
        controller: sheet.controller
    }
    onAboutToShow: settingsForm.load()

    function _save() {
        sheet.saved(settingsForm._save());
        sheet.close();
    }

    function offerLink(link) {
        settingsForm.offerLink(link);
        Qt.callLater(sheet._showLinkField);
    }

    function _showLinkField() {
        scroll.contentY = Math.max(0, Math.min(offeredLinkNote.y, scroll.contentHeight - scroll.height));
    }

    function _openAppSelection() {
        const popup = pickerPopup.createObject(sheet.parent);
        popup.screen.model.open(settingsForm.directApps, settingsForm.vpnApps, settingsForm.dpiApps,
                                settingsForm.everythingThroughVpn);
        popup.open();
    }

    // The picker over the sheet, as a full page of its own; its answer only changes the copy.
    Component {
        id: pickerPopup
        Popup {
            id: popup
            readonly property alias screen: pickerScreen
            objectName: "sheetPickerPopup"
            z: 2
            x: 0
            y: 0
            width: parent ? parent.width : 0
            height: parent ? parent.height : 0
            modal: true
            focus: true
            padding: 0
            // Escape is the page's back control: it closes the picker alone, not the sheet under it.
            closePolicy: Popup.CloseOnEscape
            onClosed: destroy()
            AppSelectionScreen {
                id: pickerScreen
                anchors.fill: parent
                controller: sheet.controller
                onFinished: {
                    settingsForm.takeAppLists(pickerScreen.model.result);
                    popup.close();
                }
                onDismissed: popup.close()
            }
        }
    }

    background: Item {
        Rectangle {
            anchors.fill: parent
            radius: sheet.cornerRadius
            color: "#0B111C"
            border.color: "#18243A"
        }
        // Square bottom corners: only the top ones are curved.
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: sheet.cornerRadius
            color: "#0B111C"
        }
    }

    contentItem: Item {
        Item {
            id: handleArea
            objectName: "sheetHandle"
            anchors.top: parent.top
            anchors.left: parent.left
            anchors.right: parent.right
            height: 28
            z: 1
            Rectangle {
                anchors.centerIn: parent
                width: 44
                height: 5
                radius: 2.5
                color: "#2A3A52"
            }
            DragHandler {
                target: null
                xAxis.enabled: false
                onTranslationChanged: sheet.dragOffset = Math.max(0, translation.y)
                onActiveChanged: {
                    if (active)
                        return;
                    if (sheet.dragOffset > sheet.dismissDistance)
                        sheet.close();
                    else
                        sheet.dragOffset = 0;
                }
            }
        }

        Flickable {
            id: scroll
            objectName: "sheetScroll"
            anchors.fill: parent
            anchors.topMargin: handleArea.height
            contentWidth: width
            contentHeight: column.implicitHeight + 32
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            ScrollBar.vertical: ScrollBar {
                policy: ScrollBar.AsNeeded
            }

            ColumnLayout {
                id: column
                width: Math.min(sheet.maxContentWidth, scroll.width - 32)
                x: (scroll.width - width) / 2
                spacing: 14

                Text {
                    objectName: "sheetTitle"
                    text: "Настройки"
                    color: "#F2F8FF"
                    font.pixelSize: 22
                    font.weight: Font.Bold
                }
                NoticeCard {
                    Layout.fillWidth: true
                    title: "Как работает сейчас"
                    text: "Основной режим — \"Обычный VPN\": sing-box поднимает TUN, весь трафик идёт через VPN, а список \"Без VPN\" работает как исключения. Режим \"Сайты\" оставлен как запасной proxy-режим."
                }
                RuntimeStatusCard {
                    Layout.fillWidth: true
                    lines: settingsForm.statusLines
                    note: settingsForm.appRoutingNote
                    buttonLabel: settingsForm.runtimeButtonLabel
                    installing: settingsForm.installing
                    onRuntimeClicked: settingsForm.updateRuntime()
                    restartOffered: ElevatedRestart.offered && sheet.controller !== null
                                    && !sheet.controller.appRoutingReady
                                    && (sheet.controller.isSelectedAppsMode || sheet.controller.isFullTunnelMode)
                    restartLabel: ElevatedRestart.label
                    restartFailure: ElevatedRestart.failure
                    onRestartClicked: ElevatedRestart.restart()
                    elevatedStartOffered: ElevatedStartSwitch.offered
                    elevatedStartOn: ElevatedStartSwitch.enabled
                    elevatedStartBusy: ElevatedStartSwitch.busy
                    elevatedStartLabel: ElevatedStartSwitch.label
                    elevatedStartExplanation: ElevatedStartSwitch.explanation
                    elevatedStartFailure: ElevatedStartSwitch.failure
                    onElevatedStartToggled: on => ElevatedStartSwitch.setEnabled(on)
                }
                RoutingModeCard {
                    Layout.fillWidth: true
                    modes: settingsForm.routingModes
                    mode: settingsForm.routingMode
                    everythingThroughVpn: settingsForm.everythingThroughVpn
                    switchVisible: settingsForm.switchVisible
                    description: settingsForm.routingDescription
                    onModeChosen: mode => settingsForm.routingMode = mode
                    onSwitchToggled: on => settingsForm.everythingThroughVpn = on
                }
                DomainRulesEditorCard {
                    Layout.fillWidth: true
                    form: sheet.form
                }
                FieldCard {
                    objectName: "serverNameCard"
                    Layout.fillWidth: true
                    title: "Название сервера"
                    hint: "Например, Нидерланды"
                    text: settingsForm.serverText
                    onEdited: text => settingsForm.serverText = text
                }
                NoticeCard {
                    id: offeredLinkNote
                    objectName: "offeredLinkNote"
                    Layout.fillWidth: true
                    visible: settingsForm.linkOffered
                    title: "Ссылка из другой программы"
                    text: "Проверьте ключ ниже. Сохранённый сервер заменится только после нажатия \"Сохранить\"."
                }
                FieldCard {
                    objectName: "vlessLinkCard"
                    Layout.fillWidth: true
                    title: "VLESS ссылка"
                    hint: "Вставьте vless://..."
                    multiline: true
                    text: settingsForm.vlessText
                    onEdited: text => settingsForm.vlessText = text
                }
                SheetCard {
                    objectName: "appsCard"
                    Layout.fillWidth: true
                    title: "Приложения"
                    Text {
                        objectName: "appsDescription"
                        Layout.fillWidth: true
                        text: settingsForm.appsDescription
                        color: "#C9D6EA"
                        font.pixelSize: 13
                        wrapMode: Text.Wrap
                    }
                    Text {
                        objectName: "appsCountLine"
                        Layout.fillWidth: true
                        text: settingsForm.appsCountLine
                        color: "#F2F8FF"
                        font.pixelSize: 13
                        wrapMode: Text.Wrap
                    }
                    FilledButton {
                        objectName: "chooseAppsButton"
                        Layout.fillWidth: true
                        glyph: "apps"
                        text: "Выбрать приложения"
                        fill: "#1B2A40"
                        ink: "#E8F1FF"
                        onClicked: sheet._openAppSelection()
                    }
                }
                StartupCard {
                    Layout.fillWidth: true
                    launchAtLogon: settingsForm.launchAtLogon
                    connectOnLaunch: settingsForm.connectOnLaunch
                    onLaunchAtLogonToggled: on => settingsForm.launchAtLogon = on
                    onConnectOnLaunchToggled: on => settingsForm.connectOnLaunch = on
                }
                FilledButton {
                    objectName: "saveButton"
                    Layout.fillWidth: true
                    text: "Сохранить"
                    onClicked: sheet._save()
                }
            }
        }

        Toast {
            objectName: "sheetNotice"
            text: settingsForm.notice
        }
    }
}
