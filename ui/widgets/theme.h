#pragma once

#include <QtQml/qqmlregistration.h>

#include <QColor>
#include <QObject>
#include <QString>

// One colour of the theme, built from explicit red, green, blue and alpha so that no reader has to
// guess whether a hex literal puts its alpha first or last.
#define GALVONY_THEME_COLOUR(name, r, g, b, a)          \
    Q_PROPERTY(QColor name READ name CONSTANT)          \
public:                                                 \
    static QColor name() { return QColor(r, g, b, a); } \
                                                        \
private:

#define GALVONY_THEME_VALUE(type, name, value) \
    Q_PROPERTY(type name READ name CONSTANT)   \
public:                                        \
    static type name() { return value; }       \
                                               \
private:

namespace galvony::ui {

// Every colour, font and duration of the windows. QML reads it as `Theme`; no colour literal
// appears anywhere else.
class Theme : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

    // Surfaces.
    GALVONY_THEME_COLOUR(background, 0x0d, 0x0e, 0x12, 0xff)
    GALVONY_THEME_COLOUR(surface, 0x23, 0x27, 0x32, 0xff)
    GALVONY_THEME_COLOUR(surface_border, 0x34, 0x39, 0x47, 0xff)
    GALVONY_THEME_COLOUR(pill, 0x15, 0x17, 0x1d, 0xff)
    GALVONY_THEME_COLOUR(pill_border, 0x25, 0x29, 0x33, 0xff)
    GALVONY_THEME_COLOUR(separator, 0x34, 0x39, 0x47, 0xff)
    GALVONY_THEME_COLOUR(chip_hover, 0x34, 0x39, 0x47, 0xff)
    GALVONY_THEME_COLOUR(chip_hover_border, 0x4a, 0x51, 0x62, 0xff)
    GALVONY_THEME_COLOUR(badge_info, 0x34, 0x39, 0x47, 0xff)
    // Clip cards; the hovered card's face is also the face of secondary buttons.
    GALVONY_THEME_COLOUR(card, 0x15, 0x17, 0x1d, 0xff)
    GALVONY_THEME_COLOUR(card_hover, 0x1b, 0x1e, 0x26, 0xff)
    GALVONY_THEME_COLOUR(card_border, 0x25, 0x29, 0x33, 0xff)
    // The accent at 55 % opacity (alpha 140 of 255).
    GALVONY_THEME_COLOUR(card_border_hover, 0xd9, 0x3f, 0x64, 140)
    GALVONY_THEME_COLOUR(thumbnail_top, 0x1e, 0x22, 0x30, 0xff)
    // Black at 40 % (alpha 0x66) over a hovered thumbnail.
    GALVONY_THEME_COLOUR(thumbnail_scrim, 0x00, 0x00, 0x00, 0x66)
    // Black at 72 % (alpha 0xb8) under white badge text.
    GALVONY_THEME_COLOUR(badge_dark, 0x00, 0x00, 0x00, 0xb8)
    GALVONY_THEME_COLOUR(badge_edit, 0xf2, 0xc1, 0x4e, 0xff)
    GALVONY_THEME_COLOUR(badge_edit_text, 0x24, 0x1a, 0x02, 0xff)
    // The confirmations: the scrim over the window and the card's shadow.
    GALVONY_THEME_COLOUR(dialog_scrim, 0x00, 0x00, 0x00, 0xa0)
    GALVONY_THEME_COLOUR(dialog_shadow, 0x00, 0x00, 0x00, 0x90)
    // Texts and icons.
    GALVONY_THEME_COLOUR(text, 0xec, 0xee, 0xf3, 0xff)
    GALVONY_THEME_COLOUR(text_muted, 0xa1, 0xa7, 0xb4, 0xff)
    GALVONY_THEME_COLOUR(text_faint, 0x66, 0x6c, 0x7a, 0xff)
    GALVONY_THEME_COLOUR(white, 0xff, 0xff, 0xff, 0xff)
    // Accent and danger.
    GALVONY_THEME_COLOUR(accent, 0xd9, 0x3f, 0x64, 0xff)
    GALVONY_THEME_COLOUR(accent_hover, 0xe6, 0x5a, 0x7d, 0xff)
    GALVONY_THEME_COLOUR(accent_pressed, 0xbf, 0x33, 0x56, 0xff)
    // The accent at 12 % opacity: 0.12 × 255 rounds to 31.
    GALVONY_THEME_COLOUR(accent_tint, 0xd9, 0x3f, 0x64, 31)
    // Settings: the accent at alpha 0.07 (18) behind the selected capture mode, at 0.16 (41) behind
    // its icon, and at 0.4 (102) in a switch that is locked on.
    GALVONY_THEME_COLOUR(accent_selected, 0xd9, 0x3f, 0x64, 18)
    GALVONY_THEME_COLOUR(accent_badge, 0xd9, 0x3f, 0x64, 41)
    GALVONY_THEME_COLOUR(accent_locked, 0xd9, 0x3f, 0x64, 102)
    GALVONY_THEME_COLOUR(danger, 0xe5, 0x48, 0x4d, 0xff)
    GALVONY_THEME_COLOUR(danger_hover, 0xee, 0x5a, 0x5f, 0xff)
    GALVONY_THEME_COLOUR(danger_pressed, 0xc6, 0x3a, 0x3f, 0xff)
    // Translucent overlays.
    GALVONY_THEME_COLOUR(option_hover, 0xff, 0xff, 0xff, 8)
    GALVONY_THEME_COLOUR(icon_button_hover, 0xff, 0xff, 0xff, 16)
    GALVONY_THEME_COLOUR(icon_button_pressed, 0xff, 0xff, 0xff, 28)
    GALVONY_THEME_COLOUR(shadow, 0x00, 0x00, 0x00, 128)
    // Account sections: secondary buttons, dimmed accents, the switch knob's shadow.
    GALVONY_THEME_COLOUR(button_fill, 0x1b, 0x1e, 0x26, 0xff)
    // The accent at alpha 0.35 (89 of 255): a primary button that cannot be pressed.
    GALVONY_THEME_COLOUR(accent_disabled, 0xd9, 0x3f, 0x64, 89)
    // The accent at alpha 0.8 (204): a text field's border while it has the focus.
    GALVONY_THEME_COLOUR(accent_focus, 0xd9, 0x3f, 0x64, 204)
    // The accent at alpha 0.45 (115): selected text in a text field.
    GALVONY_THEME_COLOUR(accent_selection, 0xd9, 0x3f, 0x64, 115)
    // White at alpha 160: the label of a primary button that cannot be pressed.
    GALVONY_THEME_COLOUR(white_disabled, 0xff, 0xff, 0xff, 160)
    // #232732 at 60 % alpha (153): a hovered provider button.
    GALVONY_THEME_COLOUR(provider_hover, 0x23, 0x27, 0x32, 153)
    GALVONY_THEME_COLOUR(knob_shadow, 0x00, 0x00, 0x00, 0x60)
    GALVONY_THEME_COLOUR(transparent, 0x00, 0x00, 0x00, 0x00)
    // Clip editor: preview, timeline, selection, track colours and the export dialog.
    GALVONY_THEME_COLOUR(preview_fill, 0x07, 0x08, 0x0a, 0xff)
    GALVONY_THEME_COLOUR(lane_fill, 0x18, 0x1b, 0x22, 0xff)
    GALVONY_THEME_COLOUR(video_lane_border, 0x3a, 0x2a, 0x35, 0xff)
    GALVONY_THEME_COLOUR(video_lane_left, 0x2a, 0x1d, 0x26, 0xff)
    GALVONY_THEME_COLOUR(video_lane_right, 0x22, 0x20, 0x2c, 0xff)
    // #0b0c10 at 200 of 255 over the parts of the clip outside the selection.
    GALVONY_THEME_COLOUR(timeline_shade, 0x0b, 0x0c, 0x10, 200)
    GALVONY_THEME_COLOUR(selection, 0xf2, 0xc1, 0x4e, 0xff)
    GALVONY_THEME_COLOUR(selection_hover, 0xff, 0xd8, 0x77, 0xff)
    // The selection yellow at 12 % (31 of 255) behind the selection length.
    GALVONY_THEME_COLOUR(selection_tint, 0xf2, 0xc1, 0x4e, 31)
    GALVONY_THEME_COLOUR(handle_grip, 0x00, 0x00, 0x00, 112)
    GALVONY_THEME_COLOUR(track_mic, 0x8f, 0xb0, 0xff, 0xff)
    GALVONY_THEME_COLOUR(track_call, 0x9b, 0x8c, 0xff, 0xff)
    // White at 16, 24 and 48 of 255: a lane's centre line, a slider's track and its mark at 1.
    GALVONY_THEME_COLOUR(lane_centre, 0xff, 0xff, 0xff, 16)
    GALVONY_THEME_COLOUR(slider_track, 0xff, 0xff, 0xff, 24)
    GALVONY_THEME_COLOUR(slider_mark, 0xff, 0xff, 0xff, 48)
    // White at 0xa0 round the overlay image while the pointer is on it.
    GALVONY_THEME_COLOUR(overlay_frame, 0xff, 0xff, 0xff, 0xa0)
    GALVONY_THEME_COLOUR(progress_track, 0x0d, 0x0e, 0x12, 0xff)

    // Fonts: the family is substituted by Inter, then the system sans, where it is missing.
    GALVONY_THEME_VALUE(QString, font_family, QStringLiteral("Segoe UI"))
    GALVONY_THEME_VALUE(int, font_size, 13)

    // Durations of the linear colour transitions, in milliseconds.
    GALVONY_THEME_VALUE(int, icon_button_ms, 100)
    GALVONY_THEME_VALUE(int, chip_ms, 100)
    GALVONY_THEME_VALUE(int, option_ms, 120)
    GALVONY_THEME_VALUE(int, button_ms, 120)
    GALVONY_THEME_VALUE(int, card_ms, 140)
    // On/off switches: the track's colour (linear) and the knob's move (ease-out).
    GALVONY_THEME_VALUE(int, switch_ms, 140)
    // The mute button's background.
    GALVONY_THEME_VALUE(int, mute_ms, 100)

public:
    explicit Theme(QObject* parent = nullptr) : QObject(parent) {}
};

}  // namespace galvony::ui
