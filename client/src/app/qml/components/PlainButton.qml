// A button made of Qt Quick's own items, for the first window, which loads nothing of the
// controls library (see the README's start-up figures). Its user draws it: the children are
// the face, `down` and `hovered` tell how to draw it. It reacts to a click, and to Space or
// Enter while it has the focus, and tells assistive tools that it is a button named `text`.
import QtQuick

Item {
    id: button
    property string text: ""
    readonly property bool down: pointer.pressed || _keyDown
    readonly property bool hovered: pointer.containsMouse
    property bool _keyDown: false

    signal clicked()

    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: button.clicked()

    function _isActivationKey(key) {
        return key === Qt.Key_Space || key === Qt.Key_Enter || key === Qt.Key_Return;
    }
    Keys.onPressed: (event) => {
        if (_isActivationKey(event.key) && !event.isAutoRepeat) {
            _keyDown = true;
            event.accepted = true;
        }
    }
    Keys.onReleased: (event) => {
        if (_isActivationKey(event.key) && _keyDown && !event.isAutoRepeat) {
            _keyDown = false;
            event.accepted = true;
            button.clicked();
        }
    }
    onActiveFocusChanged: if (!activeFocus) _keyDown = false

    MouseArea {
        id: pointer
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
}
