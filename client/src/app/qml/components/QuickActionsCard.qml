// Shortcuts to the application lists, the open connections and the settings, with the sizes of
// the three lists.
import QtQuick
import QtQuick.Layouts

SheetCard {
    id: card
    property string countsLine
    signal appListsClicked()
    signal connectionsClicked()
    signal settingsClicked()

    objectName: "quickActionsCard"

    Text {
        text: "Быстрые действия"
        color: "#8C9BB3"
        font.pixelSize: 12
    }
    Text {
        objectName: "quickActionsCounts"
        Layout.fillWidth: true
        text: card.countsLine
        color: "#E8F1FF"
        font.pixelSize: 14
        wrapMode: Text.Wrap
    }
    FilledButton {
        objectName: "appListsButton"
        Layout.fillWidth: true
        glyph: "apps"
        text: "Приложения"
        onClicked: card.appListsClicked()
    }
    FilledButton {
        objectName: "connectionsButton"
        Layout.fillWidth: true
        glyph: "connections"
        text: "Соединения"
        fill: "#1B2A40"
        ink: "#E8F1FF"
        onClicked: card.connectionsClicked()
    }
    FilledButton {
        objectName: "settingsButton"
        Layout.fillWidth: true
        glyph: "settings"
        text: "Настройки"
        fill: "#1B2A40"
        ink: "#E8F1FF"
        onClicked: card.settingsClicked()
    }
}
