#pragma once

// Owners of libpulse handles for whichever thread drives its own PulseAudio main loop, and libpulse's
// error codes as error values.
#include <pulse/pulseaudio.h>

#include <memory>

#include "galvony/platform/error.h"

namespace galvony::core::pulse {

struct MainloopFree {
    void operator()(pa_mainloop* loop) const { pa_mainloop_free(loop); }
};
// Callbacks are dropped first: the handle may outlive its owner inside libpulse.
struct ContextFree {
    void operator()(pa_context* context) const {
        pa_context_set_subscribe_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
};
struct StreamFree {
    void operator()(pa_stream* stream) const {
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_set_write_callback(stream, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
            pa_stream_disconnect(stream);
        }
        pa_stream_unref(stream);
    }
};
// Cancelling keeps a late reply from calling back into a frame that has gone.
struct OperationFree {
    void operator()(pa_operation* operation) const {
        if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
            pa_operation_cancel(operation);
        }
        pa_operation_unref(operation);
    }
};
using MainloopPtr = std::unique_ptr<pa_mainloop, MainloopFree>;
using ContextPtr = std::unique_ptr<pa_context, ContextFree>;
using StreamPtr = std::unique_ptr<pa_stream, StreamFree>;
using OperationPtr = std::unique_ptr<pa_operation, OperationFree>;

// A libpulse error code as an error value with the library's text.
ErrorReport pulse_error(int code);

}  // namespace galvony::core::pulse
