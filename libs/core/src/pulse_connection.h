#pragma once

// The PulseAudio connection of the sound thread: one context on the thread's own main loop, blocking
// queries that run that loop until their answer is in, and record streams stamped on arrival.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "capture_pause.h"
#include "galvony/core/audio.h"
#include "galvony/core/pulse_handles.h"
#include "stream_clock.h"

namespace galvony::core::pulse {

using SteadyClock = std::chrono::steady_clock;

constexpr Duration k_server_timeout = std::chrono::seconds(5);
// How often a wait for the server looks whether the recording stopped meanwhile.
constexpr Duration k_stop_check = std::chrono::milliseconds(50);
// Small fragments, so that packets arrive well inside the placement window.
constexpr std::uint32_t k_fragment_bytes = 48000 / 50 * 4;
// How often a record stream asks for fresh timing: the server's own updates come a second and more apart. A device
// hands over its sound in blocks, and a snapshot finds its count late by however long ago the last block came: asked
// at a steady interval, the snapshots keep to one point of the blocks' rhythm for seconds, and all come as late.
// Each interval is longer by some part of this, so that some snapshots of every while come just after a block.
constexpr Duration k_timing_interval = std::chrono::milliseconds(80);
constexpr Duration k_timing_spread = std::chrono::milliseconds(40);
// What a stamp may run past its delivery's arrival and the output's latency before the byte count is doubted.
constexpr Duration k_rewind_margin = std::chrono::milliseconds(5);
// What a byte may arrive after its stamp, the sound thread being late, before bytes are taken as lost.
constexpr Duration k_lost_margin = std::chrono::milliseconds(250);
// The most an output's latency puts a monitor's sound ahead of being heard, as games keep it.
constexpr Duration k_max_ahead = std::chrono::milliseconds(100);
// How much a sink's lead may seem to grow between two answers without a render: their own rounding.
constexpr Duration k_render_slack = std::chrono::milliseconds(1);
// How long a new record stream keeps what arrived waiting for its first timing snapshot before it stamps
// by arrival.
constexpr Duration k_first_timing_wait = std::chrono::milliseconds(500);
// A snapshot finds a device's count late by however long ago its last block came: a new stream's first sound lies by
// the earliest of its first few snapshots, waited for this long at most once the first is in.
constexpr int k_first_snapshots = 3;
constexpr Duration k_first_snapshots_wait = std::chrono::milliseconds(300);
struct SinkInput {
    std::uint32_t index = PA_INVALID_INDEX;
    std::uint32_t sink = PA_INVALID_INDEX;
    std::optional<std::uint32_t> pid;
    bool corked = false;  // paused by its application: its sink renders nothing of it
};

SinkInput sink_input_of(const pa_sink_input_info& info);

// The answer of one query, filled in by its callback.
template <class Answer>
struct Pending {
    Answer answer{};
    bool done = false;
    bool found = false;
};

// A query asked and not yet waited for. The server answers in order: queries asked one after the other, and a stream
// made meanwhile, come back in one round trip, which on a busy machine is sound that no stream captures yet.
template <class Answer>
struct Asked {
    std::unique_ptr<Pending<Answer>> pending = std::make_unique<Pending<Answer>>();
    OperationPtr operation;  // cancelled first when it goes: a late answer never reaches a pending answer gone
};

class RecordStream;

class SinkInputObserver {
public:
    virtual void sink_input_changed(std::uint32_t index) = 0;

protected:
    ~SinkInputObserver() = default;
};

// One connection to the server on the backend's main loop. Streams keep it (and so the loop) alive.
// Every wait for the server ends once `stopped` holds: a server that does not answer holds no stop up.
class Connection {
public:
    Connection(std::shared_ptr<pa_mainloop> loop, std::function<Duration()> clock, std::function<bool()> stopped = {})
        : loop_(std::move(loop)), clock_(std::move(clock)), stopped_(std::move(stopped)) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Result<void> connect(const std::string& server) {
        pa_proplist* properties = pa_proplist_new();
        pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Galvony");
        context_.reset(pa_context_new_with_proplist(pa_mainloop_get_api(loop_.get()), "Galvony", properties));
        pa_proplist_free(properties);
        if (!context_) {
            return ErrorReport("cannot create a sound server connection");
        }
        // Never start a server of our own: no server simply means no sound.
        if (pa_context_connect(context_.get(), server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN,
                               nullptr) < 0) {
            return pulse_error(pa_context_errno(context_.get())).context("cannot connect to the sound server");
        }
        const bool settled = run_until(
            [&] {
                const auto state = pa_context_get_state(context_.get());
                return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
            },
            k_server_timeout);
        if (pa_context_get_state(context_.get()) != PA_CONTEXT_READY) {
            ErrorReport error = settled ? pulse_error(pa_context_errno(context_.get())) : unanswered();
            return std::move(error).context("cannot connect to the sound server");
        }
        pa_context_set_subscribe_callback(context_.get(), &Connection::on_event, this);
        if (pa_operation* subscribe = pa_context_subscribe(
                context_.get(),
                static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK_INPUT),
                nullptr, nullptr)) {
            pa_operation_unref(subscribe);
        }
        return {};
    }

    pa_context* context() const { return context_.get(); }
    Duration now() const { return clock_(); }
    bool failed() const { return !context_ || pa_context_get_state(context_.get()) != PA_CONTEXT_READY; }
    ErrorReport error() const {
        if (!context_) {
            return ErrorReport("no sound server connection");
        }
        return pulse_error(pa_context_errno(context_.get()));
    }
    // Grows with every change of the server's defaults.
    std::uint64_t server_generation() const { return server_generation_; }
    // Whether the defaults or an application's stream changed since the last call: the sound thread follows
    // such a change at once, as every moment it waits is sound that the moved streams no longer deliver.
    bool take_changes() { return std::exchange(changed_, false); }

    void observe(SinkInputObserver* observer) { observers_.insert(observer); }
    void forget(SinkInputObserver* observer) { observers_.erase(observer); }

    // False once the server let a wait for it run out, until it answers one again: it is there but held up.
    bool answering() const { return answering_; }
    bool stopped() const { return stopped_ && stopped_(); }
    // Why a wait that did not settle ended.
    ErrorReport unanswered() const {
        return ErrorReport(stopped() ? "the recording stopped" : "timed out waiting for the sound server");
    }

    // Runs the main loop until `done` holds, the connection fails, the recording stops or the time is up; false
    // unless `done` holds.
    template <class Done>
    bool run_until(Done done, Duration timeout) {
        const auto deadline = SteadyClock::now() + timeout;
        while (!done()) {
            if (stopped()) {
                return false;  // says nothing of the server
            }
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - SteadyClock::now());
            if (left.count() <= 0) {
                answering_ = false;
                return false;
            }
            iterate(std::min(left, std::chrono::duration_cast<std::chrono::microseconds>(k_stop_check)));
        }
        answering_ = true;
        return true;
    }

    void iterate(std::chrono::microseconds timeout) {
        if (pa_mainloop_prepare(loop_.get(), static_cast<int>(timeout.count())) < 0) {
            return;
        }
        pa_mainloop_poll(loop_.get());
        pa_mainloop_dispatch(loop_.get());
    }

    // Queries: each is asked at once, and its answer waited for by running the main loop.
    template <class Answer, class Start>
    Asked<Answer> ask(Start start) {
        Asked<Answer> asked;
        asked.operation.reset(start(asked.pending.get()));
        return asked;
    }
    template <class Answer>
    Result<Answer> answer(Asked<Answer>& asked) {
        if (!asked.operation) {
            return error();
        }
        Pending<Answer>& pending = *asked.pending;
        const bool answered = run_until([&] { return pending.done || failed(); }, k_server_timeout);
        if (failed()) {
            return error();
        }
        if (!answered) {
            return unanswered();
        }
        if (!pending.found) {
            return ErrorReport("no such device");
        }
        return std::move(pending.answer);
    }
    template <class Answer, class Start>
    Result<Answer> query(Start start) {
        auto asked = ask<Answer>(start);
        return answer(asked);
    }

    struct Defaults {
        std::string sink;
        std::string source;
    };
    Result<Defaults> defaults() {
        return query<Defaults>([&](auto* pending) {
            return pa_context_get_server_info(
                context_.get(),
                [](pa_context*, const pa_server_info* info, void* data) {
                    auto* p = static_cast<Pending<Defaults>*>(data);
                    if (info) {
                        p->answer.sink = info->default_sink_name ? info->default_sink_name : "";
                        p->answer.source = info->default_source_name ? info->default_source_name : "";
                        p->found = true;
                    }
                    p->done = true;
                },
                pending);
        });
    }

    struct Sink {
        std::uint32_t index = PA_INVALID_INDEX;
        std::string name;
        std::string monitor;
    };
    static void take_sink(pa_context*, const pa_sink_info* info, int eol, void* data);
    Asked<Sink> ask_sink(const std::string& name) {
        return ask<Sink>([&](auto* pending) {
            return pa_context_get_sink_info_by_name(context_.get(), name.c_str(), &Connection::take_sink, pending);
        });
    }
    Result<Sink> sink_by_name(const std::string& name) {
        auto asked = ask_sink(name);
        return answer(asked);
    }

    struct Source {
        std::string name;
        bool monitor = false;
        std::uint32_t monitor_of = PA_INVALID_INDEX;
        std::string master;  // the source a virtual source is built on
    };
    Result<Source> source_by_name(const std::string& name) {
        return query<Source>([&](auto* pending) {
            return pa_context_get_source_info_by_name(
                context_.get(), name.c_str(),
                [](pa_context*, const pa_source_info* info, int eol, void* data) {
                    auto* p = static_cast<Pending<Source>*>(data);
                    if (eol) {
                        p->done = true;
                    } else if (info) {
                        const char* master =
                            info->proplist ? pa_proplist_gets(info->proplist, "device.master_device") : nullptr;
                        p->answer = Source{info->name, info->monitor_of_sink != PA_INVALID_INDEX, info->monitor_of_sink,
                                           master ? master : ""};
                        p->found = true;
                    }
                },
                pending);
        });
    }

    Result<std::vector<SinkInput>> sink_inputs() {
        auto asked = ask_sink_inputs();
        return answer(asked);
    }
    Asked<std::vector<SinkInput>> ask_sink_inputs() {
        return ask<std::vector<SinkInput>>([&](auto* pending) {
            pending->found = true;
            return pa_context_get_sink_input_info_list(
                context_.get(),
                [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
                    auto* p = static_cast<Pending<std::vector<SinkInput>>*>(data);
                    if (eol) {
                        p->done = true;
                    } else if (info) {
                        p->answer.push_back(sink_input_of(*info));
                    }
                },
                pending);
        });
    }

    // The process each client connection names, where it names one.
    Asked<std::vector<std::uint32_t>> ask_client_processes();

    // The sink whose monitor a virtual source is built on, through its chain of masters; none for a
    // source that captures.
    std::optional<std::uint32_t> rendering_sink(Source source);

    // A record stream on `device`; with `sink_input`, only that input's sound, and the device empty: the
    // server takes the monitor of the sink that plays it, without a round trip to ask which that is.
    // `rendered_by` is the sink under a virtual source (`rendering_sink`). Waits until the stream runs.
    Result<std::unique_ptr<RecordStream>> record(const std::string& name, const std::string& device,
                                                 std::optional<std::uint32_t> sink_input, bool monitor,
                                                 std::optional<std::uint32_t> rendered_by = std::nullopt);
    // The same in two steps: the stream asked for, and waited for once the answers asked before it are in.
    Result<std::unique_ptr<RecordStream>> begin_record(const std::string& name, const std::string& device,
                                                       std::optional<std::uint32_t> sink_input, bool monitor,
                                                       std::optional<std::uint32_t> rendered_by = std::nullopt);
    Result<void> await(RecordStream& record);

private:
    static void on_event(pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* data) {
        auto* self = static_cast<Connection*>(data);
        switch (type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) {
            case PA_SUBSCRIPTION_EVENT_SERVER:
                ++self->server_generation_;
                self->changed_ = true;
                break;
            case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
                for (auto* observer : self->observers_) {
                    observer->sink_input_changed(index);
                }
                self->changed_ = true;
                break;
            default:
                break;
        }
    }

    std::shared_ptr<pa_mainloop> loop_;
    std::function<Duration()> clock_;
    std::function<bool()> stopped_;
    ContextPtr context_;
    std::uint64_t server_generation_ = 0;
    bool changed_ = false;
    bool answering_ = true;
    std::set<SinkInputObserver*> observers_;
};

// A record stream that stamps each packet with when the source captured it (for a monitor: when the
// output plays it), as a device does: packets of an unbroken stream follow each other exactly, on a
// clock of the stream's own that a reference per packet only anchors. The server's timing snapshots tie
// a byte count to an instant: the byte at the write index was captured the source's latency before the
// snapshot, and the monitor's sink holds its own latency's worth of sound it rendered early. Its smoothed
// latency figure lags every change by a second and more, so the stream asks for snapshots often and takes
// the newest one as the reference. A new stream keeps what arrives until its first snapshot is in, so
// that its first packets already lie where they were heard and no later snapshot moves them. Without
// one, a delivery's first byte counts as heard when the delivery comes: a source sends what it rendered
// or captured in one piece.
class RecordStream {
public:
    // How a snapshot's sink lead counts in the stamps.
    enum class Lead {
        // A device's sound counts as heard when its sink plays it; an idle sink's lead of seconds does not
        // count, as it rewinds over what it rendered once something plays.
        Heard,
        // One application's sound, mixed with others: it counts from when the server hands it over, which is
        // what the mix waits for. The snapshot tells when that is even when this thread reads it late.
        Delivered,
    };

    // `captures`: the source captures sound itself (no output's monitor), so it may stop delivering while open.
    RecordStream(Connection& connection, StreamPtr stream, Lead lead, std::optional<std::uint32_t> rendered_by,
                 bool captures);
    ~RecordStream();
    RecordStream(const RecordStream&) = delete;
    RecordStream& operator=(const RecordStream&) = delete;

    pa_stream* get() const { return stream_.get(); }
    // Hands every waiting fragment to `take`; an error once the stream has ended and all it delivered was
    // handed over.
    Result<void> drain(const std::function<void(const SoundPacket&)>& take);
    // Asks the server for a timing snapshot unless one is on its way or the last one is fresh.
    void request_timing();
    // True while the server has suspended the device: nothing comes until it resumes.
    bool suspended() const { return pa_stream_is_suspended(stream_.get()) > 0; }
    // True while a capturing source, open and running, has captured nothing for a while: its frames fall
    // behind the clock, where a server that is only held up keeps counting what its source captured.
    bool paused() const { return paused_; }
    // True while a capturing source's count is known to fall short of the time: it has stood still for a while
    // though the server answers, or pays back what it owes. What it captured meanwhile comes late, or never.
    bool in_doubt() const { return captures_ && pause_watch_.behind(); }
    // True while what has come waits for the stream's first timing snapshot.
    bool holds_back() const { return awaiting_first_timing(); }
    // The stretches of sound handed over that lie elsewhere than they were laid, as found since the last call.
    // The clock's stamps move with them from then on: what was handed over before lies as it was laid until they are.
    std::vector<SoundMove> take_moves();
    // Until the next drain is done, no sound handed over lies later than it came.
    void lay_what_came();
    // How much sound the server keeps for us while we do not read: its buffer for the stream. Past that
    // it drops what comes.
    Duration kept() const;

private:
    // What arrived and is not yet handed over, as the server sent it.
    struct Fragment {
        std::vector<std::uint8_t> pcm;  // empty for a hole the server left
        std::size_t bytes = 0;
    };
    struct Arrival {
        std::uint64_t begin = 0;  // bytes received before this delivery
        std::uint64_t end = 0;    // bytes received up to and including this delivery
        Duration time{};
    };
    // A byte count of the stream and the clock time at which the source captured that byte.
    struct Anchor {
        std::int64_t byte = 0;
        Duration time{};
        Duration ahead{};  // how far ahead of playing the monitor's sink rendered
    };
    static void on_read(pa_stream* stream, std::size_t readable, void* self);
    static void on_timing(pa_stream* stream, void* self);
    static void on_timing_done(pa_stream* stream, int success, void* self);
    // Keeps a sink's answer in `lead`; true once the answer is complete.
    static bool take_lead(const pa_sink_info* info, int eol, std::optional<Duration>& lead, OperationPtr& request);
    static void on_ahead_before(pa_context* context, const pa_sink_info* info, int eol, void* self);
    static void on_ahead_after(pa_context* context, const pa_sink_info* info, int eol, void* self);
    void settle_rendered_snapshot();
    void take_anchor(std::int64_t byte, Duration captured, Duration ahead);
    static void on_suspended(pa_stream* stream, void* self);
    void take_timing();
    // Weighs a snapshot's count of frames against the time: the byte and time it ties together, or nothing while
    // the count's sound lies by where it stood still.
    std::optional<PauseWatch::Tie> watch_pause(std::int64_t byte, Duration captured, Duration answered);
    // Follows the watch's stretches: the clock's stamps carry the newest one's pause, and the sound of those already
    // handed over moves where a pause changed.
    void follow_watch();
    // The delivery that brought `byte`, once those before it are let go.
    const Arrival* arrival_of(std::uint64_t byte);
    // Where the packet that begins with the next byte lies while the count's sound lies by where it stood still: it
    // is cut to `bytes` where a stretch begins, and names the stretch it begins; the reference, if its stamp needs one.
    std::optional<Duration> laid_by_count(SoundPacket& packet, std::size_t& bytes);
    std::optional<Duration> reference_of(std::uint64_t byte);
    bool awaiting_first_timing() const;

    Connection& connection_;
    StreamPtr stream_;
    std::deque<Fragment> fragments_;
    std::deque<Arrival> arrivals_;
    std::uint64_t received_ = 0;
    std::uint64_t consumed_ = 0;
    Lead lead_;
    std::optional<Anchor> anchor_;
    std::optional<Duration> holding_;          // since when arrivals wait for the first snapshots
    int first_snapshots_ = 0;                  // the snapshots the first sound waited for so far
    std::optional<Duration> first_anchor_at_;  // when the first of them came
    OperationPtr timing_request_;
    Duration requested_at_{};
    Duration interval_ = k_timing_interval;  // until the next snapshot may be asked for
    std::uint32_t spread_ = 0;               // drawn from for each interval
    bool stale_ = false;                     // the snapshot no longer fits the bytes: a fresh one is asked for at once
    StreamClock clock_;
    // A virtual source over a monitor reports none of its sink's render ahead: the sink's own latency,
    // asked for just before and just after each snapshot, stands in for it.
    std::optional<std::uint32_t> rendered_by_;
    OperationPtr ahead_before_request_;
    OperationPtr ahead_after_request_;
    std::optional<Duration> ahead_before_;
    std::optional<Duration> ahead_after_;
    std::optional<Anchor> unsettled_;  // the snapshot between them, without the sink's lead
    bool captures_;
    PauseWatch pause_watch_;
    bool paused_ = false;  // the source paused, and nothing has arrived since
    // The watch's stretches whose first packet was handed over, and their pause as laid then, in frames.
    struct Laid {
        std::int64_t byte = 0;
        Duration pause{};
        std::int64_t frames = 0;
    };
    std::vector<Laid> laid_;
    std::uint64_t laid_generation_ = 0;
    Duration clock_pause_{};  // the pause the clock's stamps carry since the count stood still, as the sound was moved
    std::vector<SoundMove> moves_;
    std::optional<std::pair<std::int64_t, Duration>>
        handed_;            // the delivery last handed over: where it ends, when it came
    bool exactly_ = false;  // laying what came no later than it came
};

}  // namespace galvony::core::pulse
