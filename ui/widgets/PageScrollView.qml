import QtQuick
import QtQuick.Controls

// The toolkit's scroll view as the pages use it, looking and scrolling as the toolkit's own.
// Assistive tools meet only the texts, pictures and text inputs inside it: the view and its bars
// are no nodes of their own, so none of them can take a tool's focus and with it the page's keys.
ScrollView {
    id: view

    // Where the keys go when a text field inside lets them fall, disabled or taken away while it had
    // them: the page's key handler. Left to the toolkit they would rest on the view or a loader in
    // it, which use no key, and a tool would hear the focus land on a nameless pane.
    property Item keys_home: null
    // The home holds keys a field let fall, and nothing has taken them since.
    property bool keys_parked: false

    // Called by the field that lets the keys fall; false without a home.
    function park_keys() {
        if (!keys_home) return false
        keys_home.forceActiveFocus()
        keys_parked = true
        return true
    }

    Accessible.ignored: true

    // Held by a property, not placed in the view's content.
    readonly property Connections keys_watch: Connections {
        target: view.keys_home
        function onActiveFocusChanged() {
            if (!view.keys_home.activeFocus) view.keys_parked = false
        }
    }

    // While a tool is connected, the toolkit shows each bar to it again as it seats the bar on the
    // view's content, after the view's own settings are made: the bars are hidden once the view is
    // complete.
    Component.onCompleted: {
        ScrollBar.vertical.Accessible.ignored = true
        ScrollBar.horizontal.Accessible.ignored = true
    }
}
