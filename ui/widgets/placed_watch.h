#pragma once

#include <QtQml/qqmlregistration.h>

#include <QQuickItem>

namespace galvony::ui {

// Tells a control that comes and goes with a state when it has been placed: `placed` turns true as
// the window lays out the first frame that can show it. Until then its touch area takes no click.
// Made in the same turn as a click that is already on its way, it would lie where the layout has
// not yet put it (a row places its children only as the window lays out) or where the user still
// sees another control, and the click, aimed at what was shown there, would land on it.
class PlacedWatch : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool placed READ placed NOTIFY placed_changed)

public:
    explicit PlacedWatch(QQuickItem* parent = nullptr);

    bool placed() const { return placed_; }

signals:
    void placed_changed();

protected:
    void itemChange(ItemChange change, const ItemChangeData& value) override;
    // The window lays out its items here, right before it draws, with no event handled in between.
    void updatePolish() override;

private:
    bool placed_ = false;
};

}  // namespace galvony::ui
