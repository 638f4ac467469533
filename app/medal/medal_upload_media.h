#pragma once

// The clip editor's media code as the uploads use it: the clip's length, its who's-talking overlay and
// the export of a stretch of it.

#include "discord_env.h"
#include "medal_export_upload.h"

namespace galvony {

// The program's UploadMedia. Avatars for the overlay are fetched through `discord`.
UploadMedia upload_media_from_editor(const DiscordEnvironment& discord = {});

}  // namespace galvony
