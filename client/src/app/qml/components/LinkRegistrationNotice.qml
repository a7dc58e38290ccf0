// The question, once, whether `vless://` links of the browser and messengers are to open this
// client, with "Да" and "Нет"; or why the registration the user agreed to failed, with
// "Закрыть". It sits at the bottom of the window over the home screen.
import QtQuick
import QtQuick.Layouts
import Quorvel.App

Rectangle {
    id: notice
    property LinkRegistrationOffer offer
    readonly property int margin: 12

    objectName: "linkRegistrationNotice"
    implicitHeight: column.implicitHeight + 2 * margin + 28
    color: "transparent"

    Rectangle {
        anchors.fill: parent
        anchors.margins: notice.margin
        radius: 18
        color: "#0E1B2C"
        border.color: "#1F3A5A"

        ColumnLayout {
            id: column
            x: 14
            y: 14
            width: parent.width - 28
            spacing: 10
            Text {
                objectName: "linkRegistrationText"
                Layout.fillWidth: true
                text: !notice.offer ? "" : notice.offer.asking ? notice.offer.question : notice.offer.failure
                color: "#E8F1FF"
                font.pixelSize: 13
                wrapMode: Text.Wrap
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                visible: notice.offer !== null && notice.offer.asking
                FilledButton {
                    objectName: "linkRegistrationYes"
                    Layout.fillWidth: true
                    text: "Да"
                    onClicked: notice.offer.answer(true)
                }
                FilledButton {
                    objectName: "linkRegistrationNo"
                    Layout.fillWidth: true
                    text: "Нет"
                    fill: "#1B2A40"
                    ink: "#E8F1FF"
                    onClicked: notice.offer.answer(false)
                }
            }
            FilledButton {
                objectName: "linkRegistrationClose"
                Layout.fillWidth: true
                visible: notice.offer !== null && !notice.offer.asking
                text: "Закрыть"
                fill: "#1B2A40"
                ink: "#E8F1FF"
                onClicked: notice.offer.dismissFailure()
            }
        }
    }
}
