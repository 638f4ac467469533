import QtQuick
import QtQuick.Controls

// The toolkit's scroll view as the pages use it, looking and scrolling as the toolkit's own.
// Assistive tools meet only the texts, pictures and text inputs inside it: the view and its bars
// are no nodes of their own, so none of them can take a tool's focus and with it the page's keys.
ScrollView {
    Accessible.ignored: true

    // While a tool is connected, the toolkit shows each bar to it again as it seats the bar on the
    // view's content, after the view's own settings are made: the bars are hidden once the view is
    // complete.
    Component.onCompleted: {
        ScrollBar.vertical.Accessible.ignored = true
        ScrollBar.horizontal.Accessible.ignored = true
    }
}
