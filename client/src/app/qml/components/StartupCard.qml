// "Запуск": whether the client starts with Windows (hidden in the tray) and whether it connects
// by itself once started.
import QtQuick
import QtQuick.Layouts

SheetCard {
    id: card
    property bool launchAtLogon: false
    property bool connectOnLaunch: false
    signal launchAtLogonToggled(bool on)
    signal connectOnLaunchToggled(bool on)

    objectName: "startupCard"
    title: "Запуск"

    SwitchRow {
        objectName: "launchAtLogonRow"
        switchName: "launchAtLogonSwitch"
        label: "Запускать вместе с Windows"
        explanation: "Quorvel VPN открывается свёрнутым в трей при входе в систему"
        checked: card.launchAtLogon
        onToggled: on => card.launchAtLogonToggled(on)
    }
    SwitchRow {
        objectName: "connectOnLaunchRow"
        switchName: "connectOnLaunchSwitch"
        label: "Подключаться при запуске"
        explanation: "VPN включается сам, если сохранена ссылка на сервер"
        checked: card.connectOnLaunch
        onToggled: on => card.connectOnLaunchToggled(on)
    }
}
