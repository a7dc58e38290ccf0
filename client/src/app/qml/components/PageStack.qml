// The window's pages, for the first window, which loads nothing of the controls library: the
// page declared inside it at the bottom, and pages pushed over it (the application picker). A
// pushed page slides in from the right and covers the pages below, which are then hidden; a
// popped one slides out and is destroyed. While a page slides the stack is `busy` and takes no
// input.
import QtQuick

Item {
    id: stack
    // The bottom page: what is declared inside the stack.
    default property alias bottomPage: bottom.data
    // The pages pushed over the bottom one, the newest last.
    property var _pushed: []
    readonly property int depth: 1 + _pushed.length
    readonly property bool busy: slide.running
    readonly property Item currentItem: _pushed.length > 0 ? _pushed[_pushed.length - 1] : bottom
    readonly property int slideDuration: 250

    // The page right under the top one.
    function _pageBelowTop() {
        return _pushed.length > 1 ? _pushed[_pushed.length - 2] : bottom;
    }

    // Makes the page of `url` with `properties` over the current one and returns it; null, with
    // the reason in the log, when the file does not make a page.
    function push(url, properties) {
        const component = Qt.createComponent(url);
        if (component.status !== Component.Ready) {
            console.warn("the page", url, "cannot be made:", component.errorString());
            return null;
        }
        const page = component.createObject(stack, Object.assign({
                    "x": stack.width,
                    "width": stack.width,
                    "height": stack.height
                }, properties));
        if (!page) {
            console.warn("the page", url, "cannot be made");
            return null;
        }
        page.width = Qt.binding(() => stack.width);
        page.height = Qt.binding(() => stack.height);
        const below = currentItem;
        _pushed = _pushed.concat([page]);
        page.forceActiveFocus();
        slide.run(page, stack.width, 0, () => below.visible = false);
        return page;
    }

    // Slides the top page out and destroys it; the bottom page is never popped.
    function pop() {
        if (_pushed.length === 0)
            return;
        const page = _pushed[_pushed.length - 1];
        const below = _pageBelowTop();
        below.visible = true;
        _pushed = _pushed.slice(0, -1);
        below.forceActiveFocus();
        slide.run(page, 0, stack.width, () => page.destroy());
    }

    Item {
        id: bottom
        anchors.fill: parent
    }

    NumberAnimation {
        id: slide
        property var _whenDone: null
        property: "x"
        duration: stack.slideDuration
        easing.type: Easing.OutCubic

        // Slides `page` from `from` to `to`, then calls `whenDone`. A slide still running is
        // finished at once first.
        function run(page, from, to, whenDone) {
            if (running) {
                complete();
                _finish();
            }
            target = page;
            slide.from = from;
            slide.to = to;
            _whenDone = whenDone;
            restart();
        }
        function _finish() {
            const whenDone = _whenDone;
            _whenDone = null;
            if (whenDone)
                whenDone();
        }
        onFinished: _finish()
    }

    // Nothing under a sliding page takes a click.
    MouseArea {
        anchors.fill: parent
        z: 1
        enabled: stack.busy
        visible: enabled
    }
}
