// One side of the speed comparison: title, gauge with the download speed in its centre, ping
// and upload, and the card's button.
import QtQuick
import QtQuick.Layouts

Rectangle {
    id: card
    // A `speedGauge` from the drawer's model.
    property var gauge
    signal runRequested()

    implicitHeight: column.implicitHeight + 24
    implicitWidth: 160
    radius: 18
    color: "#0A101B"
    border.color: "#18243A"

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 12
        spacing: 8

        Text {
            objectName: "gaugeTitle"
            text: card.gauge.title
            color: "#F2F8FF"
            font.pixelSize: 14
            font.weight: Font.Bold
        }
        Item {
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: 120
            implicitHeight: 120
            GaugeArc {
                objectName: "gaugeArc"
                anchors.fill: parent
                fraction: card.gauge.fraction
                colour: card.gauge.colour
            }
            Column {
                anchors.centerIn: parent
                Text {
                    objectName: "gaugeDownload"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: card.gauge.downloadText
                    color: "#F2F8FF"
                    font.pixelSize: 22
                    font.weight: Font.Bold
                }
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "Мбит/с"
                    color: "#8C9BB3"
                    font.pixelSize: 11
                }
            }
        }
        GaugeStatRow {
            objectName: "gaugePing"
            Layout.fillWidth: true
            label: "Ping"
            value: card.gauge.pingText
        }
        GaugeStatRow {
            objectName: "gaugeUpload"
            Layout.fillWidth: true
            label: "Upload"
            value: card.gauge.uploadText
        }
        FilledButton {
            objectName: "gaugeButton"
            Layout.fillWidth: true
            fill: card.gauge.colour
            text: card.gauge.buttonLabel
            enabled: card.gauge.reacts
            onClicked: card.runRequested()
        }
    }
}
