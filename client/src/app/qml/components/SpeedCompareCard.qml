// The two speed gauges, side by side when the card is wide enough, otherwise one under the other.
import QtQuick
import QtQuick.Layouts

SheetCard {
    id: card
    property var directGauge
    property var vpnGauge
    // Whether the gauges stand side by side at the card's inner width; given by the model.
    property bool sideBySide: true
    signal directClicked()
    signal vpnClicked()

    objectName: "speedCard"
    title: "Сравнение скорости"
    glyph: "speed"

    Text {
        Layout.fillWidth: true
        text: "Сначала запустите тест без VPN, потом тест через VPN. Так будет удобно сравнить скорость и пинг."
        color: "#8C9BB3"
        font.pixelSize: 13
        wrapMode: Text.Wrap
    }
    GridLayout {
        objectName: "gaugeGrid"
        Layout.fillWidth: true
        columns: card.sideBySide ? 2 : 1
        columnSpacing: 10
        rowSpacing: 10
        SpeedGaugeCard {
            objectName: "directGauge"
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            gauge: card.directGauge
            onRunRequested: card.directClicked()
        }
        SpeedGaugeCard {
            objectName: "vpnGauge"
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            gauge: card.vpnGauge
            onRunRequested: card.vpnClicked()
        }
    }
}
