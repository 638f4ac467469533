#pragma once

#include "recording_save.h"

namespace galvony {

// The program's steps of a save that later subsystems fill: who was talking and the copy into
// Discord's clip folder.
SaveHooks recording_save_hooks();

}  // namespace galvony
