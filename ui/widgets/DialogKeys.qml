import QtQuick

// The keys of a dialog over a page. Laid over the whole dialog with the dialog's parts inside it,
// it takes the keys when the dialog opens, so none reaches the page behind it unseen; keys that the
// dialog's inputs leave alone end here. Tab from here goes to the dialog's first or last input; an
// input passes Tab on by itself. The dialog hands the keys back with `give_back()` as it closes.
FocusScope {
    id: keys

    // What had the keys when the dialog opened.
    property Item owner: null

    // Only for a dialog that closes: when the whole window goes, nothing may take the keys.
    function give_back() {
        if (owner) owner.forceActiveFocus()
    }

    function holds(item) {
        for (let up = item; up; up = up.parent) {
            if (up === keys) return true
        }
        return false
    }

    focus: true
    Component.onCompleted: {
        owner = Window.activeFocusItem
        keys.forceActiveFocus()
    }

    Keys.onPressed: (event) => {
        event.accepted = true
        if (event.key !== Qt.Key_Tab && event.key !== Qt.Key_Backtab) return
        const next = keys.nextItemInFocusChain(event.key === Qt.Key_Tab && !(event.modifiers & Qt.ShiftModifier))
        if (next && next !== keys && keys.holds(next)) next.forceActiveFocus(Qt.TabFocusReason)
    }
}
