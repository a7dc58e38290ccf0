// "Состояние клиента": the runtime, the system proxy, application routing, address and
// location, the backend's note on application routing (with the offer to restart with
// administrator rights while the tunnel modes are not ready), and the runtime download button.
import QtQuick
import QtQuick.Layouts

SheetCard {
    id: card
    property var lines: []
    property string note
    property string buttonLabel
    property bool installing: false
    property bool restartOffered: false
    property string restartLabel
    property string restartFailure
    // "Режим приложений без запроса прав", offered beside the note where the system has it.
    property bool elevatedStartOffered: false
    property bool elevatedStartOn: false
    property bool elevatedStartBusy: false
    property string elevatedStartLabel
    property string elevatedStartExplanation
    property string elevatedStartFailure
    signal runtimeClicked()
    signal restartClicked()
    signal elevatedStartToggled(bool on)

    objectName: "runtimeCard"
    title: "Состояние клиента"

    Repeater {
        model: card.lines.slice(0, 2)
        StatusLine {
            required property var modelData
            Layout.fillWidth: true
            label: modelData.label
            value: modelData.value
            good: modelData.good
        }
    }
    Text {
        Layout.fillWidth: true
        text: "Proxy Windows включается автоматически при режиме \"Сайты\" и активном VPN. В режиме \"Приложения\" он отключается, потому что трафик ведется через TUN (sing-box)."
        color: "#8C9BB3"
        font.pixelSize: 12
        wrapMode: Text.Wrap
    }
    Repeater {
        model: card.lines.slice(2)
        StatusLine {
            required property var modelData
            Layout.fillWidth: true
            label: modelData.label
            value: modelData.value
            good: modelData.good
        }
    }
    Text {
        objectName: "appRoutingNote"
        Layout.fillWidth: true
        text: card.note
        color: "#C9D6EA"
        font.pixelSize: 12
        wrapMode: Text.Wrap
    }
    SwitchRow {
        objectName: "elevatedStartRow"
        visible: card.elevatedStartOffered
        enabled: !card.elevatedStartBusy
        switchName: "elevatedStartSwitch"
        label: card.elevatedStartLabel
        explanation: card.elevatedStartExplanation
        checked: card.elevatedStartOn
        onToggled: on => card.elevatedStartToggled(on)
    }
    Text {
        objectName: "elevatedStartFailure"
        Layout.fillWidth: true
        visible: card.elevatedStartOffered && card.elevatedStartFailure !== ""
        text: card.elevatedStartFailure
        color: "#FF8A8A"
        font.pixelSize: 12
        wrapMode: Text.Wrap
    }
    FilledButton {
        objectName: "elevatedRestartButton"
        Layout.fillWidth: true
        visible: card.restartOffered
        glyph: "verifiedUser"
        text: card.restartLabel
        onClicked: card.restartClicked()
    }
    Text {
        objectName: "elevatedRestartFailure"
        Layout.fillWidth: true
        visible: card.restartOffered && card.restartFailure !== ""
        text: card.restartFailure
        color: "#FF8A8A"
        font.pixelSize: 12
        wrapMode: Text.Wrap
    }
    FilledButton {
        objectName: "runtimeButton"
        Layout.fillWidth: true
        glyph: "update"
        busy: card.installing
        enabled: !card.installing
        text: card.buttonLabel
        onClicked: card.runtimeClicked()
    }
}
