// "Правила сайтов": the three domain groups of the settings form.
import QtQuick
import QtQuick.Layouts
import Quorvel.App

SheetCard {
    id: card
    property SettingsForm form

    objectName: "domainRulesCard"
    title: "Правила сайтов"

    Text {
        Layout.fillWidth: true
        text: "Добавляйте домены без https:// и без пути. Например: youtube.com"
        color: "#8C9BB3"
        font.pixelSize: 12
        wrapMode: Text.Wrap
    }
    EditableDomainGroup {
        objectName: "directDomainGroup"
        Layout.fillWidth: true
        title: "Без VPN"
        hint: "Добавить домен напрямую"
        dotColour: "#4ADE80"
        domains: card.form ? card.form.directDomains : []
        addDomain: text => card.form._addDomain(SettingsForm.Direct, text)
        onRemoveClicked: domain => card.form._removeDomain(SettingsForm.Direct, domain)
    }
    EditableDomainGroup {
        objectName: "vpnDomainGroup"
        Layout.fillWidth: true
        title: "Через VPN"
        hint: "Добавить домен через VPN"
        dotColour: "#7DD3FC"
        domains: card.form ? card.form.vpnDomains : []
        addDomain: text => card.form._addDomain(SettingsForm.Vpn, text)
        onRemoveClicked: domain => card.form._removeDomain(SettingsForm.Vpn, domain)
    }
    EditableDomainGroup {
        objectName: "dpiDomainGroup"
        Layout.fillWidth: true
        title: "Через DPI"
        hint: "Добавить домен через DPI"
        dotColour: "#FACC15"
        domains: card.form ? card.form.dpiDomains : []
        addDomain: text => card.form._addDomain(SettingsForm.Dpi, text)
        onRemoveClicked: domain => card.form._removeDomain(SettingsForm.Dpi, domain)
    }
}
