#include "text_accessible.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRectF>
#include <algorithm>

namespace galvony::ui {
namespace {

// TextInput.echoMode's values.
constexpr int k_echo_normal = 0;

// The object behind an item's `Accessible` attached properties, or null. Its presence is what puts
// an item into the accessible tree; its class is not public, so it is found by name.
QObject* accessible_attached(const QObject* item) {
    for (QObject* child : item->children()) {
        if (child->inherits("QQuickAccessibleAttached")) return child;
    }
    return nullptr;
}

class TextInputAccessible final : public QAccessibleObject,
                                  public QAccessibleTextInterface,
                                  public QAccessibleEditableTextInterface,
                                  public QAccessibleActionInterface {
public:
    explicit TextInputAccessible(QQuickItem* input) : QAccessibleObject(input) {}

    QAccessibleInterface* parent() const override {
        QQuickWindow* window = input()->window();
        QQuickItem* content = window ? window->contentItem() : nullptr;
        // The nearest ancestor in the tree, as Qt Quick's own items find theirs.
        for (QQuickItem* item = input()->parentItem(); item && item != content; item = item->parentItem()) {
            if (QAccessibleInterface* found = QAccessible::queryAccessibleInterface(item)) return found;
        }
        return window ? QAccessible::queryAccessibleInterface(window) : nullptr;
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QWindow* window() const override { return input()->window(); }
    QRect rect() const override { return to_global(QRectF(0, 0, input()->width(), input()->height())); }

    QAccessible::Role role() const override { return QAccessible::EditableText; }
    QAccessible::State state() const override {
        QAccessible::State state;
        state.focusable = true;
        state.focused = input()->hasActiveFocus();
        state.disabled = !input()->isEnabled();
        state.invisible = !input()->isVisible();
        state.readOnly = read_only();
        state.editable = !read_only();
        state.selectableText = true;
        state.passwordEdit = masked();
        return state;
    }
    QString text(QAccessible::Text kind) const override {
        switch (kind) {
            case QAccessible::Name:
            case QAccessible::Description:
                if (const QObject* attached = accessible_attached(input())) {
                    return attached->property(kind == QAccessible::Name ? "name" : "description").toString();
                }
                return {};
            case QAccessible::Value:
                return shown();
            default:
                return {};
        }
    }
    // The tool's "set value": the whole text at once, an edit like typing.
    void setText(QAccessible::Text kind, const QString& text) override {
        if (kind == QAccessible::Value && !read_only()) input()->setProperty("text", text);
    }

    void* interface_cast(QAccessible::InterfaceType type) override {
        switch (type) {
            case QAccessible::TextInterface:
                return static_cast<QAccessibleTextInterface*>(this);
            case QAccessible::EditableTextInterface:
                // A read-only input offers no editing at all, so tools do not try.
                return read_only() ? nullptr : static_cast<QAccessibleEditableTextInterface*>(this);
            case QAccessible::ActionInterface:
                return static_cast<QAccessibleActionInterface*>(this);
            default:
                return nullptr;
        }
    }

    // Text interface. Offsets count UTF-16 units of the input's text; a masked text has one mask
    // character per unit, so both agree.
    void selection(int index, int* start, int* end) const override {
        *start = 0;
        *end = 0;
        if (index != 0 || selectionCount() == 0) return;
        *start = input()->property("selectionStart").toInt();
        *end = input()->property("selectionEnd").toInt();
    }
    int selectionCount() const override {
        return input()->property("selectionStart").toInt() != input()->property("selectionEnd").toInt() ? 1 : 0;
    }
    void addSelection(int start, int end) override { setSelection(0, start, end); }
    void removeSelection(int index) override {
        if (index == 0) QMetaObject::invokeMethod(input(), "deselect");
    }
    void setSelection(int index, int start, int end) override {
        if (index != 0) return;
        QMetaObject::invokeMethod(input(), "select", Q_ARG(int, to_boundary(start)), Q_ARG(int, to_boundary(end)));
    }
    int cursorPosition() const override { return input()->property("cursorPosition").toInt(); }
    void setCursorPosition(int position) override { input()->setProperty("cursorPosition", to_boundary(position)); }
    QString text(int start, int end) const override {
        const QString all = shown();
        start = std::clamp(start, 0, int(all.size()));
        end = end < 0 ? int(all.size()) : std::clamp(end, start, int(all.size()));
        return all.mid(start, end - start);
    }
    int characterCount() const override { return int(raw().size()); }
    QRect characterRect(int offset) const override {
        if (offset < 0 || offset >= characterCount()) return {};
        const QRectF left = cursor_rect(offset);
        const QRectF right = cursor_rect(offset + 1);
        return to_global(QRectF(left.x(), left.y(), std::max(right.x() - left.x(), 1.0), left.height()));
    }
    int offsetAtPoint(const QPoint& point) const override {
        const QPointF local = input()->mapFromGlobal(QPointF(point));
        if (!input()->contains(local)) return -1;
        const int count = characterCount();
        int offset = 0;
        while (offset + 1 < count && cursor_rect(offset + 1).x() <= local.x()) ++offset;
        return count == 0 ? -1 : offset;
    }
    void scrollToSubstring(int start, int) override {
        QMetaObject::invokeMethod(input(), "ensureVisible", Q_ARG(int, to_boundary(start)));
    }
    QString attributes(int, int* start, int* end) const override {
        *start = 0;
        *end = characterCount();
        return {};
    }

    // Editable text interface.
    void deleteText(int start, int end) override { replaceText(start, end, QString()); }
    void insertText(int offset, const QString& text) override { replaceText(offset, offset, text); }
    void replaceText(int start, int end, const QString& text) override {
        if (read_only()) return;
        QString all = raw();
        start = to_boundary(start);
        end = std::max(to_boundary(end), start);
        all.replace(start, end - start, text);
        input()->setProperty("text", all);
    }

    // Action interface.
    QStringList actionNames() const override { return {setFocusAction()}; }
    void doAction(const QString& name) override {
        if (name == setFocusAction()) input()->forceActiveFocus(Qt::OtherFocusReason);
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    QQuickItem* input() const { return static_cast<QQuickItem*>(object()); }
    bool read_only() const { return input()->property("readOnly").toBool(); }
    bool masked() const { return input()->property("echoMode").toInt() != k_echo_normal; }
    QString raw() const { return input()->property("text").toString(); }
    // What a tool may read: a password as mask characters only.
    QString shown() const {
        const QString text = raw();
        if (!masked()) return text;
        const QString mask = input()->property("passwordCharacter").toString();
        return QString(text.size(), mask.isEmpty() ? QChar(u'\u2022') : mask.front());
    }
    // An offset limited to the text and moved forward out of a surrogate pair.
    int to_boundary(int offset) const {
        const QString text = raw();
        offset = std::clamp(offset, 0, int(text.size()));
        if (offset > 0 && offset < text.size() && text[offset].isLowSurrogate() && text[offset - 1].isHighSurrogate()) {
            ++offset;
        }
        return offset;
    }
    QRectF cursor_rect(int position) const {
        QRectF rect;
        QMetaObject::invokeMethod(input(), "positionToRectangle", Q_RETURN_ARG(QRectF, rect), Q_ARG(int, position));
        return rect;
    }
    QRect to_global(const QRectF& local) const {
        const QPointF top_left = input()->mapToGlobal(local.topLeft());
        return QRectF(top_left, local.size()).toAlignedRect();
    }
};

QAccessibleInterface* text_input_factory(const QString&, QObject* object) {
    auto* item = qobject_cast<QQuickItem*>(object);
    if (!item || !item->inherits("QQuickTextInput")) return nullptr;
    // Inputs without Accessible properties stay out of the tree, as Qt Quick keeps every such item.
    const QObject* attached = accessible_attached(item);
    if (!attached || attached->property("ignored").toBool()) return nullptr;
    return new TextInputAccessible(item);
}

}  // namespace

void install_text_accessibility() {
    // Factories installed later are asked first, so this one answers before Qt Quick's own.
    QAccessible::removeFactory(text_input_factory);
    QAccessible::installFactory(text_input_factory);
}

}  // namespace galvony::ui
