/*
 * Holds the placement and preview of the overlay and forwards three requests from QML to installed
 * C++ handlers. The properties can be written from both sides, and a changed value signals the
 * bindings. The preview image counts as changed when its cache key differs, not its pixels, so
 * assigning a newly built image with identical content still notifies.
 */
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QImage>

#include "callback.h"
#include "ui_property.h"
#include "ui_state_object.h"

class QQmlEngine;
class QJSEngine;

namespace galvony::ui {

// The who's-talking overlay of the clip editor; positions are fractions of the video frame.
class OverlayState : public UiStateObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

    GALVONY_UI_PROPERTY(float, aspect, 16.0f / 9.0f)
    GALVONY_UI_PROPERTY(bool, has_voice, false)
    GALVONY_UI_PROPERTY(float, preview_height, 0.0f)
    GALVONY_UI_PROPERTY(QImage, preview)
    GALVONY_UI_PROPERTY(float, preview_left, 0.0f)
    GALVONY_UI_PROPERTY(float, preview_top, 0.0f)
    GALVONY_UI_PROPERTY(float, scale, 1.0f)
    GALVONY_UI_PROPERTY(bool, enabled, true)
    GALVONY_UI_PROPERTY(float, preview_width, 0.0f)
    GALVONY_UI_PROPERTY(float, x, 0.0f)
    GALVONY_UI_PROPERTY(float, y, 0.5f)
    // The overlay drag needs the drawn image's margins as well as its size.
    GALVONY_UI_PROPERTY(float, margin_x, 0.0f)
    GALVONY_UI_PROPERTY(float, margin_y, 0.0f)

public:
    explicit OverlayState(QObject* parent);
    // Returns the engine's existing instance or makes it on first use.
    static OverlayState* create(QQmlEngine* qml, QJSEngine* js);

    struct Callbacks {
        Callback<void()> save_settings;
        // The argument is a position in seconds, so 2.5 means two and a half seconds.
        Callback<void(float)> update_preview;
        Callback<void()> reset_preview;
    };
    // Until a handler is installed here, the methods below do nothing.
    Callbacks callbacks;

    Q_INVOKABLE void save_settings() { callbacks.save_settings(); }
    Q_INVOKABLE void update_preview(float position_seconds) { callbacks.update_preview(position_seconds); }
    Q_INVOKABLE void reset_preview() { callbacks.reset_preview(); }
};

}  // namespace galvony::ui
