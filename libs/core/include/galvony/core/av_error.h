#pragma once

#include <string>

#include "galvony/platform/error.h"

namespace galvony::core {

// A failed libav* call: av_strerror's text and the AVERROR value as "(0xXXXXXXXX)".
ErrorReport av_error(int code);

// The same, wrapped with what was being done ("cannot open the AAC encoder: ...").
ErrorReport av_error(std::string context, int code);

// libav*'s own log lines (codec chatter, encoder statistics, demuxer warnings) are not ours to print:
// every failure comes back as a value. Sets the process-wide level once; programs call it first thing.
void av_log_setup();

}  // namespace galvony::core
