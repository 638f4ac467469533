#pragma once

#include <QtQml/qqmlregistration.h>

#include <QPointer>
#include <QQuickItem>

namespace galvony::ui {

// Tells a control that comes and goes with a state when it has been placed: `placed` turns true
// once the first frame that shows it is on the screen. Until then its touch area takes no click.
// Made in the same turn as a click that is already on its way, it would lie where the layout has
// not yet put it (a row places its children only as the window lays out) or where the user still
// sees another control, and the click, aimed at what was shown there, would land on it. The same
// holds for a click made while the window draws the frame that first shows it, and for a control
// that turns enabled: it takes clicks again once a frame shows it enabled. The watch turns enabled
// with the item it lies in; a control that holds its condition elsewhere binds the watch's own. A
// control whose look fades from its disabled colour (a button, a switch's track) still looks
// disabled on the frames of the fade: it binds `settling` to the fade, and takes clicks once a frame
// shows it as the fade ends. A control the user's own keys enable ("Verify" as a code is typed) they
// click knowing it comes: it takes clicks at once, and its fade is only its look.
class PlacedWatch : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool placed READ placed NOTIFY placed_changed)
    // An item whose every move or change of size takes `placed` back until the screen shows it
    // where it now lies: for a touch area that acts by what lies around that item.
    Q_PROPERTY(QQuickItem* follows READ follows WRITE set_follows NOTIFY follows_changed)
    // True while the control's look is on its way to what its state says. It holds back a placing
    // only: once placed, the control's own hover and press fades leave it placed.
    Q_PROPERTY(bool settling READ settling WRITE set_settling NOTIFY settling_changed)

public:
    explicit PlacedWatch(QQuickItem* parent = nullptr);

    bool placed() const { return placed_; }
    QQuickItem* follows() const { return follows_; }
    void set_follows(QQuickItem* item);
    bool settling() const { return settling_; }
    void set_settling(bool settling);

signals:
    void placed_changed();
    void follows_changed();
    void settling_changed();

protected:
    void itemChange(ItemChange change, const ItemChangeData& value) override;
    // The window lays out its items here, right before it draws, with no event handled in between.
    void updatePolish() override;

private:
    void moved();

    bool placed_ = false;
    bool settling_ = false;
    // Each placing to be shown has its number; only the latest one's frame places the control.
    int placing_ = 0;
    int waiting_for_ = -1;
    QPointer<QQuickItem> follows_;
    QList<QMetaObject::Connection> follows_connections_;
};

}  // namespace galvony::ui
