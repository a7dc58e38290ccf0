// The route test: what it checks, its button, and one row per checked site.
import QtQuick
import QtQuick.Layouts

SheetCard {
    id: card
    property var rows: []
    property string buttonLabel
    property bool reacts: true
    signal runClicked()

    objectName: "routeCard"
    title: "Тест маршрута"
    glyph: "route"

    Text {
        Layout.fillWidth: true
        text: "Проверяет YouTube, Telegram и ChatGPT напрямую и через локальный VPN-прокси."
        color: "#8C9BB3"
        font.pixelSize: 13
        wrapMode: Text.Wrap
    }
    FilledButton {
        objectName: "routeButton"
        Layout.fillWidth: true
        glyph: "network"
        text: card.buttonLabel
        enabled: card.reacts
        onClicked: card.runClicked()
    }
    Repeater {
        model: card.rows
        RouteResultRow {
            required property var modelData
            Layout.fillWidth: true
            ok: modelData.ok
            target: modelData.target
            verdict: modelData.verdict
            probes: modelData.probes
        }
    }
}
