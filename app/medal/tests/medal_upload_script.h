#pragma once

#include "medal_fakes.h"

namespace galvony::medal::fakes {

// The service's side of one clip upload by user "u1": the clip is created as 12345 and its bytes go
// to the storage fake.
inline void script_upload(FakeWorld& world, const StorageFake& storage) {
    world.api.on("POST", "/users/u1/content", {json_reply(200, R"({"contentId":12345})")});
    world.api.on("POST", "/content/12345", {json_reply(200, "{}")});
    world.api.on("POST", "/uploads/content?contentId=12345",
                 {json_reply(200, R"({"signedUrl":")" + storage.signed_url() + R"(","taskId":99})")});
    world.api.on("POST", "/tasks/99/checksum", {json_reply(200, "")});
    world.api.on("GET", "/content/12345", {json_reply(200, R"({"contentShareUrl":"https://medal.invalid/c/1"})")});
    world.api.on("DELETE", "/content/12345", {json_reply(204, "")});
}

}  // namespace galvony::medal::fakes
