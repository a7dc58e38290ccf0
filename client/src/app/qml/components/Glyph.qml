// A small icon from the embedded Material Design icon font, by name. Names are those the screens
// and the picker's icon keys use; each maps to the font's icon of that meaning.
import QtQuick
import Quorvel.App

Text {
    id: glyph
    property string name: "apps"
    property real size: 18

    // Code points of the font's icons.
    readonly property var symbols: ({
        "add": "\ue145",              // add
        "addCircle": "\ue148",        // add_circle_outline
        "apps": "\ue5c3",             // apps
        "back": "\ue5c4",             // arrow_back
        "bank": "\ue84f",             // account_balance
        "briefcase": "\ue8f9",        // work
        "check": "\ue86c",            // check_circle
        "close": "\ue5cd",            // close
        "code": "\ue86f",             // code
        "connections": "\ue8d5",      // swap_vert
        "copy": "\ue14d",             // content_copy
        "envelope": "\ue158",         // mail
        "forum": "\ue0bf",            // forum
        "gameController": "\uea28",   // sports_esports
        "globe": "\ue894",            // language
        "key": "\ue0da",              // vpn_key
        "musicNote": "\ue405",        // music_note
        "network": "\ue640",          // network_check
        "paperPlane": "\ue163",       // send
        "route": "\uf184",            // alt_route
        "searchOff": "\uea76",        // search_off
        "settings": "\ue8b8",         // settings
        "shop": "\uf1cc",             // shopping_bag
        "sparkles": "\ue65f",         // auto_awesome
        "speed": "\ue9e4",            // speed
        "update": "\ue923",           // update
        "verifiedUser": "\ue8e8",     // verified_user
        "warning": "\ue002"           // warning
    })

    text: symbols[name] !== undefined ? symbols[name] : symbols["apps"]
    color: "#DCEBFF"
    font.family: IconFont.family
    font.pixelSize: size
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
}
