#include "text_accessible.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRectF>
#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "accessible_attached.h"
#include "image_item.h"
#include "text_boundaries.h"
#include "text_label_base.h"
#include "text_layout.h"

namespace galvony::ui {
namespace {

// TextInput.echoMode's values.
constexpr int k_echo_normal = 0;

// Whether Qt Quick puts the item into the accessible tree: it has Accessible properties and is not
// ignored. An ignored item's children take its place under its parent.
bool in_tree(const QQuickItem* item) {
    const QObject* attached = accessible_attached(item);
    return attached && !attached->property("ignored").toBool();
}

// Whether a text input hides its characters (a password).
bool masked_input(const QObject* input) {
    return input->inherits("QQuickTextInput") && input->property("echoMode").toInt() != k_echo_normal;
}

// What a masked input gives out for `text`: one mask character per character.
QString mask_of(const QObject* input, const QString& text) {
    const QString mask = input->property("passwordCharacter").toString();
    return QString(CodePoints(text).count(), mask.isEmpty() ? QChar(u'\u2022') : mask.front());
}

// An item of a window that is a leaf of the accessible tree.
class ItemAccessible : public QAccessibleObject {
public:
    explicit ItemAccessible(QQuickItem* item) : QAccessibleObject(item) {}

    QAccessibleInterface* parent() const override {
        QQuickWindow* window = item()->window();
        QQuickItem* content = window ? window->contentItem() : nullptr;
        // The nearest ancestor in the tree, as Qt Quick's own items find theirs. An ignored one may
        // still have an interface, made while it was not yet ignored.
        for (QQuickItem* up = item()->parentItem(); up && up != content; up = up->parentItem()) {
            if (!in_tree(up)) continue;
            if (QAccessibleInterface* found = QAccessible::queryAccessibleInterface(up)) return found;
        }
        return window ? QAccessible::queryAccessibleInterface(window) : nullptr;
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QWindow* window() const override { return item()->window(); }
    QRect rect() const override { return to_global(QRectF(0, 0, item()->width(), item()->height())); }
    QString text(QAccessible::Text kind) const override {
        const QObject* attached = accessible_attached(item());
        if (!attached) return {};
        switch (kind) {
            case QAccessible::Name:
                return attached->property("name").toString();
            case QAccessible::Description:
                return attached->property("description").toString();
            default:
                return {};
        }
    }

protected:
    QQuickItem* item() const { return static_cast<QQuickItem*>(object()); }
    // Out of sight as Qt Quick's own items count it: no shown window, hidden, or fully transparent.
    bool invisible() const {
        const QQuickWindow* window = item()->window();
        return !window || !window->isVisible() || !item()->isVisible() || qFuzzyIsNull(item()->opacity());
    }
    // Wholly cut away: outside its window, or outside what an ancestor that clips shows (the scroll
    // view that holds it, a card), so a tool that reads what is on screen passes it by. Qt Quick's
    // own items look at the window only, and a text scrolled under a page's header would read as
    // shown.
    bool offscreen() const {
        const QQuickWindow* window = item()->window();
        if (!window) return true;
        QRectF shown = item()->mapRectToScene(QRectF(0, 0, item()->width(), item()->height()));
        for (const QQuickItem* up = item()->parentItem(); up; up = up->parentItem()) {
            if (up->clip()) shown &= up->mapRectToScene(up->clipRect());
        }
        shown &= QRectF(QPointF(0, 0), window->size());
        return shown.isEmpty();
    }
    QRect to_global(const QRectF& local) const {
        const QPointF top_left = item()->mapToGlobal(local.topLeft());
        return QRectF(top_left, local.size()).toAlignedRect();
    }
};

// A picture (an ImageItem): a graphic unless its user says otherwise, named as its user says.
class ImageAccessible final : public ItemAccessible {
public:
    explicit ImageAccessible(QQuickItem* image) : ItemAccessible(image) {}

    QAccessible::Role role() const override {
        const QObject* attached = accessible_attached(item());
        const auto role = attached ? attached->property("role").value<QAccessible::Role>() : QAccessible::NoRole;
        return role == QAccessible::NoRole ? QAccessible::Graphic : role;
    }
    QAccessible::State state() const override {
        QAccessible::State state;
        state.invisible = invisible();
        state.offscreen = offscreen();
        return state;
    }
};

// The reading half of the text interface over the text a tool may see, by characters.
class CharacterText : public QAccessibleTextInterface {
public:
    QString text(int start, int end) const override { return CodePoints(readable()).mid(start, end); }
    int characterCount() const override { return CodePoints(readable()).count(); }
    // Qt 6.4's own answers never return for some boundaries at the end of a text, and count UTF-16
    // units; every boundary is answered here.
    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType type, int* start, int* end) const override {
        return answer(offset, type, TextItem::before, start, end);
    }
    QString textAtOffset(int offset, QAccessible::TextBoundaryType type, int* start, int* end) const override {
        return answer(offset, type, TextItem::at, start, end);
    }
    QString textAfterOffset(int offset, QAccessible::TextBoundaryType type, int* start, int* end) const override {
        return answer(offset, type, TextItem::after, start, end);
    }
    QString attributes(int, int* start, int* end) const override {
        *start = 0;
        *end = characterCount();
        return {};
    }

protected:
    // The text as a tool may read it.
    virtual QString readable() const = 0;
    // Where the lines as shown start, by UTF-16 units; none where they end at line breaks only.
    virtual std::optional<std::vector<int>> shown_lines() const { return std::nullopt; }

private:
    QString answer(int offset, QAccessible::TextBoundaryType type, TextItem which, int* start, int* end) const {
        const QString text = readable();
        const auto lines = type == QAccessible::LineBoundary ? shown_lines() : std::nullopt;
        const TextSpan span = text_item(text, type, offset, which, lines ? &*lines : nullptr);
        *start = span.start;
        *end = span.end;
        return CodePoints(text).mid(span.start, span.end);
    }
};

// A TextLabel: static text named by its text, which its text interface holds too. It takes no
// focus: a tool that moved the focus onto a label would take the keys from the page behind it.
class TextLabelAccessible final : public ItemAccessible, public CharacterText {
public:
    using CharacterText::text;
    using ItemAccessible::text;

    explicit TextLabelAccessible(QQuickItem* label) : ItemAccessible(label) {}

    QAccessible::Role role() const override { return QAccessible::StaticText; }
    QAccessible::State state() const override {
        QAccessible::State state;
        state.invisible = invisible();
        state.offscreen = offscreen();
        state.readOnly = true;
        return state;
    }
    void* interface_cast(QAccessible::InterfaceType type) override {
        return type == QAccessible::TextInterface ? static_cast<QAccessibleTextInterface*>(this) : nullptr;
    }

    // Nothing of a label can be selected, and it has no caret.
    void selection(int, int* start, int* end) const override {
        *start = 0;
        *end = 0;
    }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}
    // Where the label's Text item draws each character, which Qt Quick does not tell: a tool finds
    // the lines and words on screen by these.
    QRect characterRect(int offset) const override {
        const CodePoints points(readable());
        if (offset < 0 || offset >= points.count()) return {};
        return to_global(label_lines(item())->box(points.to_units(offset), points.to_units(offset + 1)));
    }
    // The character under the point, else the nearest one on the line there.
    int offsetAtPoint(const QPoint& point) const override {
        const QPointF local = item()->mapFromGlobal(QPointF(point));
        if (!item()->contains(local)) return -1;
        return label_lines(item())->character_at(CodePoints(readable()), local);
    }
    void scrollToSubstring(int, int) override {}

private:
    QString readable() const override { return item()->property("text").toString(); }
    // A wrapped label's lines are the ones it shows.
    std::optional<std::vector<int>> shown_lines() const override { return label_lines(item())->starts(); }
};

class TextInputAccessible final : public ItemAccessible,
                                  public CharacterText,
                                  public QAccessibleEditableTextInterface,
                                  public QAccessibleActionInterface {
public:
    using CharacterText::text;

    explicit TextInputAccessible(QQuickItem* input) : ItemAccessible(input) {}

    QAccessible::Role role() const override { return QAccessible::EditableText; }
    QAccessible::State state() const override {
        QAccessible::State state;
        state.focusable = true;
        state.focused = input()->hasActiveFocus();
        state.disabled = !input()->isEnabled();
        state.invisible = invisible();
        state.offscreen = offscreen();
        state.readOnly = read_only();
        state.editable = !read_only();
        state.selectableText = true;
        state.passwordEdit = masked_input(input());
        return state;
    }
    QString text(QAccessible::Text kind) const override {
        return kind == QAccessible::Value ? readable() : ItemAccessible::text(kind);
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

    // Text interface. The input counts UTF-16 units of its real text; a masked text has one mask
    // character per character, so the offsets of both agree.
    void selection(int index, int* start, int* end) const override {
        *start = 0;
        *end = 0;
        if (index != 0 || selectionCount() == 0) return;
        const CodePoints points(raw());
        *start = points.to_points(input()->property("selectionStart").toInt());
        *end = points.to_points(input()->property("selectionEnd").toInt());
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
        QMetaObject::invokeMethod(input(), "select", Q_ARG(int, units(start)), Q_ARG(int, units(end)));
    }
    int cursorPosition() const override {
        return CodePoints(raw()).to_points(input()->property("cursorPosition").toInt());
    }
    void setCursorPosition(int position) override { input()->setProperty("cursorPosition", units(position)); }
    // A right-to-left or mixed text puts characters where their run's direction says, so a box is
    // the span its glyphs cover, not the stretch between two caret positions.
    QRect characterRect(int offset) const override {
        const CodePoints points(raw());
        if (offset < 0 || offset >= points.count()) return {};
        const int from = points.to_units(offset);
        const QRectF box = input_line(input())->box(from, points.to_units(offset + 1));
        const QRectF caret = cursor_rect(from);
        return to_global(QRectF(box.left(), caret.y(), box.width(), caret.height()));
    }
    // The character under the point, else the nearest one: the input may be wider than its text.
    int offsetAtPoint(const QPoint& point) const override {
        const QPointF local = input()->mapFromGlobal(QPointF(point));
        if (!input()->contains(local)) return -1;
        return input_line(input())->character_at(CodePoints(raw()), local);
    }
    void scrollToSubstring(int start, int) override {
        QMetaObject::invokeMethod(input(), "ensureVisible", Q_ARG(int, units(start)));
    }

    // Editable text interface.
    void deleteText(int start, int end) override { replaceText(start, end, QString()); }
    void insertText(int offset, const QString& text) override { replaceText(offset, offset, text); }
    void replaceText(int start, int end, const QString& text) override {
        if (read_only()) return;
        QString all = raw();
        const int from = units(start);
        const int to = std::max(units(end), from);
        all.replace(from, to - from, text);
        input()->setProperty("text", all);
    }

    // Action interface.
    QStringList actionNames() const override { return {setFocusAction()}; }
    void doAction(const QString& name) override {
        if (name == setFocusAction()) input()->forceActiveFocus(Qt::OtherFocusReason);
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    QQuickItem* input() const { return item(); }
    bool read_only() const { return input()->property("readOnly").toBool(); }
    QString raw() const { return input()->property("text").toString(); }
    // What a tool may read: a password as mask characters only.
    QString readable() const override { return masked_input(input()) ? mask_of(input(), raw()) : raw(); }
    // A tool's character offset as the input's UTF-16 offset, limited to the text.
    int units(int offset) const { return CodePoints(raw()).to_units(std::max(offset, 0)); }
    QRectF cursor_rect(int position) const {
        QRectF rect;
        QMetaObject::invokeMethod(input(), "positionToRectangle", Q_RETURN_ARG(QRectF, rect), Q_ARG(int, position));
        return rect;
    }
};

QAccessibleInterface* text_factory(const QString&, QObject* object) {
    auto* item = qobject_cast<QQuickItem*>(object);
    if (!item) return nullptr;
    // Items without Accessible properties stay out of the tree, as Qt Quick keeps every such item.
    if (!in_tree(item)) return nullptr;
    if (item->inherits("QQuickTextInput")) return new TextInputAccessible(item);
    if (qobject_cast<TextLabelBase*>(item)) return new TextLabelAccessible(item);
    if (qobject_cast<ImageItem*>(item)) return new ImageAccessible(item);
    return nullptr;
}

// A copy of a text event of a masked input that carries mask characters in place of the text, at
// the offset counted in characters; null for any other event. Qt Quick's events carry the real text
// of changes made by the program (emptying the field after a sign-in) and by a tool's set-value.
std::unique_ptr<QAccessibleEvent> masked_copy(QAccessibleEvent* event) {
    // Events of other kinds pass untouched, their object unread: it may be one being destroyed.
    auto* inserted = dynamic_cast<QAccessibleTextInsertEvent*>(event);
    auto* removed = dynamic_cast<QAccessibleTextRemoveEvent*>(event);
    auto* updated = dynamic_cast<QAccessibleTextUpdateEvent*>(event);
    auto* value = dynamic_cast<QAccessibleValueChangeEvent*>(event);
    if (!inserted && !removed && !updated && !(value && value->value().typeId() == QMetaType::QString)) {
        return nullptr;
    }
    QObject* input = event->object();
    if (!input || !masked_input(input)) return nullptr;
    // The text before an offset is the same before and after a change there.
    const CodePoints now(input->property("text").toString());
    if (inserted) {
        return std::make_unique<QAccessibleTextInsertEvent>(input, now.to_points(inserted->changePosition()),
                                                            mask_of(input, inserted->textInserted()));
    }
    if (removed) {
        return std::make_unique<QAccessibleTextRemoveEvent>(input, now.to_points(removed->changePosition()),
                                                            mask_of(input, removed->textRemoved()));
    }
    if (updated) {
        return std::make_unique<QAccessibleTextUpdateEvent>(input, now.to_points(updated->changePosition()),
                                                            mask_of(input, updated->textRemoved()),
                                                            mask_of(input, updated->textInserted()));
    }
    return std::make_unique<QAccessibleValueChangeEvent>(input, mask_of(input, value->value().toString()));
}

// The handler that was installed before ours, or null when Qt hands events straight to the
// platform's bridge.
QAccessible::UpdateHandler next_handler = nullptr;

void mask_events(QAccessibleEvent* event);

void pass_on(QAccessibleEvent* event) {
    if (next_handler) {
        next_handler(event);
        return;
    }
    // The platform's bridge is reached only through Qt's own dispatch, which would bring the event
    // back here while this handler is installed. That dispatch also updates a table's model once
    // more, which no item of ours has.
    QAccessible::installUpdateHandler(nullptr);
    QAccessible::updateAccessibility(event);
    QAccessible::installUpdateHandler(mask_events);
}

void mask_events(QAccessibleEvent* event) {
    const std::unique_ptr<QAccessibleEvent> masked = masked_copy(event);
    pass_on(masked ? masked.get() : event);
}

}  // namespace

void install_text_accessibility() {
    // Factories installed later are asked first, so this one answers before Qt Quick's own.
    QAccessible::removeFactory(text_factory);
    QAccessible::installFactory(text_factory);
    const QAccessible::UpdateHandler previous = QAccessible::installUpdateHandler(mask_events);
    if (previous != mask_events) next_handler = previous;
}

}  // namespace galvony::ui
