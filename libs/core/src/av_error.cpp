#include "galvony/core/av_error.h"

#include <cstdint>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace galvony::core {

ErrorReport av_error(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    // An unknown code still gets a text from av_strerror ("Error number -N occurred"); keep it.
    av_strerror(code, text, sizeof text);
    return ErrorReport::from_code(text, static_cast<std::uint32_t>(code));
}

ErrorReport av_error(std::string context, int code) { return av_error(code).context(std::move(context)); }

void av_log_setup() { av_log_set_level(AV_LOG_QUIET); }

}  // namespace galvony::core
