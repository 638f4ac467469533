#pragma once

#include <string>

#include "galvony/platform/error.h"

namespace galvony::core {

// A failed libav* call: av_strerror's text and the AVERROR value as "(0xXXXXXXXX)".
ErrorReport av_error(int code);

// The same, wrapped with what was being done ("cannot open the AAC encoder: ...").
ErrorReport av_error(std::string context, int code);

}  // namespace galvony::core
