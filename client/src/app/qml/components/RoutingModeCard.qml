// "Режим работы": sites or the usual VPN, the everything-through-VPN switch (application mode
// only) and what the chosen mode does.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

SheetCard {
    id: card
    property string mode
    property bool everythingThroughVpn: false
    property bool switchVisible: true
    property string description
    signal modeChosen(string mode)
    signal switchToggled(bool on)

    // The mode value of each segment, in the order of the segments below.
    required property var modes

    objectName: "routingModeCard"
    title: "Режим работы"

    SegmentedSelector {
        objectName: "modeSelector"
        Layout.fillWidth: true
        segments: [{
                "label": "Сайты",
                "icon": "globe"
            }, {
                "label": "Обычный VPN",
                "icon": "apps"
            }]
        current: card.modes.indexOf(card.mode)
        onSelected: index => card.modeChosen(card.modes[index])
    }
    RowLayout {
        objectName: "everythingSwitchRow"
        visible: card.switchVisible
        Layout.fillWidth: true
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Text {
                text: "Весь трафик через VPN"
                color: "#F2F8FF"
                font.pixelSize: 14
            }
            Text {
                Layout.fillWidth: true
                text: "Список \"Без VPN\" используется как исключения"
                color: "#8C9BB3"
                font.pixelSize: 12
                wrapMode: Text.Wrap
            }
        }
        ToggleSwitch {
            objectName: "everythingSwitch"
            checked: card.everythingThroughVpn
            onToggled: card.switchToggled(checked)
        }
    }
    Text {
        objectName: "routingDescription"
        Layout.fillWidth: true
        text: card.description
        color: "#C9D6EA"
        font.pixelSize: 13
        wrapMode: Text.Wrap
    }
}
