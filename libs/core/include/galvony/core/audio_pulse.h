#pragma once

#include <functional>
#include <memory>
#include <string>

#include "galvony/core/audio.h"

namespace galvony::core {

// The sound facility on PulseAudio (and PipeWire's PulseAudio server), on a main loop owned by the
// calling thread; every call must come from that thread. `clock` stamps what arrives; `server` names a
// server the way libpulse does, empty for the user's default one. Fails when no server answers. Once
// `stopped` holds, no call waits for the server any more: what it has not answered fails at once.
Result<std::unique_ptr<SoundBackend>> pulse_backend_connect(std::function<Duration()> clock,
                                                            const std::string& server = {},
                                                            std::function<bool()> stopped = {});
// The same, connected at once where a server answers, so that opening a source asks for its stream alone: no
// server yet is no error, and the first open tries again.
std::unique_ptr<SoundBackend> pulse_backend_open(std::function<Duration()> clock, const std::string& server = {},
                                                 std::function<bool()> stopped = {});

}  // namespace galvony::core
