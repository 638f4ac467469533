#pragma once

#include "discord_state.h"
#include "medal_state.h"
#include "overlay_state.h"
#include "scheme_state.h"
#include "update_state.h"

class QQmlEngine;

namespace galvony::ui {

// The five global records of one window. Every component of that window reads and writes the
// same instances; another window (another engine) has its own.
struct UiGlobals {
    DiscordState* discord;
    MedalState* medal;
    OverlayState* overlay;
    UpdateState* update;
    SchemeState* scheme;

    // Creates them on first use; later calls return the same ones.
    static UiGlobals of(QQmlEngine* engine);
};

}  // namespace galvony::ui
