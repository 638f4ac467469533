#pragma once

#include <QAbstractItemModel>
#include <QImage>
#include <QPointer>
#include <cmath>

namespace galvony::ui::detail {

// A setter notifies only on a real change; what counts as the same value differs by type.
template <class T>
bool same_value(const T& a, const T& b) {
    return a == b;
}
inline bool same_value(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }
// Images are compared by identity: comparing every pixel of each editor frame would cost more than it saves.
inline bool same_value(const QImage& a, const QImage& b) { return a.cacheKey() == b.cacheKey(); }

}  // namespace galvony::ui::detail

// A readable and writable property of a UI state object: getter `name()`, setter `set_name()`,
// signal `name_changed()`, emitted only when the value really changes.
#define GALVONY_UI_PROPERTY(type, name, ...)                               \
    Q_PROPERTY(type name READ name WRITE set_##name NOTIFY name##_changed) \
public:                                                                    \
    type name() const { return name##_; }                                  \
    void set_##name(const type& value) {                                   \
        if (::galvony::ui::detail::same_value(name##_, value)) return;     \
        name##_ = value;                                                   \
        emit name##_changed();                                             \
    }                                                                      \
    Q_SIGNAL void name##_changed();                                        \
                                                                           \
private:                                                                   \
    type name##_{__VA_ARGS__};

// A list-model property: it reads as an empty list until a model is set, and again once that
// model is gone, so bindings never meet a null model.
#define GALVONY_UI_MODEL_PROPERTY(name)                                                   \
    Q_PROPERTY(QAbstractItemModel* name READ name WRITE set_##name NOTIFY name##_changed) \
public:                                                                                   \
    QAbstractItemModel* name() const { return name##_ ? name##_.data() : empty_model(); } \
    void set_##name(QAbstractItemModel* value) {                                          \
        if (name() == value) return;                                                      \
        name##_ = value;                                                                  \
        emit name##_changed();                                                            \
    }                                                                                     \
    Q_SIGNAL void name##_changed();                                                       \
                                                                                          \
private:                                                                                  \
    QPointer<QAbstractItemModel> name##_;
