#include "galvony/core/audio_pulse.h"

#include <algorithm>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include "audio_mix.h"
#include "pulse_connection.h"

namespace galvony::core {

namespace {

using namespace pulse;

// A mix hands out sound this far behind the clock, so its members' packets, which arrive one fragment
// and a little scheduling late, are in before their part is handed out.
constexpr std::int64_t k_mix_lag_frames = 48000 * 60 / 1000;
// Enough turns of the main loop for seconds of backlog, and a bound should the server never stop sending.
constexpr int k_backlog_turns = 10000;
// The server's name for whichever sink is the default: asked for by it, the sink and its name come in one answer.
constexpr const char* k_default_sink = "@DEFAULT_SINK@";
constexpr const char* k_default_monitor = "@DEFAULT_MONITOR@";

// A packet kept with its own bytes.
struct Kept {
    std::vector<std::uint8_t> pcm;
    SoundPacket meta;

    static Kept of(const SoundPacket& packet) {
        Kept kept{std::vector<std::uint8_t>(packet.pcm.begin(), packet.pcm.end()), packet};
        kept.meta.pcm = {};
        return kept;
    }
    SoundPacket packet() const {
        SoundPacket packet = meta;
        packet.pcm = pcm;
        return packet;
    }
};

// One device: the default output's monitor or the default microphone. A change of the default counts
// as losing the device, so the next reopen follows the user's choice.
class DeviceStream final : public SoundStream {
public:
    enum class Role { Output, Microphone };

    DeviceStream(std::shared_ptr<Connection> connection, std::unique_ptr<RecordStream> stream, Role role,
                 std::string device)
        : connection_(std::move(connection)),
          stream_(std::move(stream)),
          role_(role),
          device_(std::move(device)),
          generation_(connection_->server_generation()) {}

    Result<void> read(const std::function<void(const SoundPacket&)>& take) override {
        if (auto changed = check_default(); !changed) {
            return changed;
        }
        return stream_->drain(take);
    }

    bool idle() const override { return stream_->suspended() || stream_->paused(); }
    bool in_doubt() const override { return stream_->in_doubt(); }
    std::optional<ErrorReport> superseded() const override { return superseded_; }
    std::vector<SoundMove> moves() override { return stream_->take_moves(); }
    bool holds_back() const override { return stream_->holds_back(); }
    void lay_what_came() override { stream_->lay_what_came(); }
    // A device delivers without a break while it is not suspended: a pause is the server or this thread
    // held up, and what it captured meanwhile comes once they run.
    Duration keeps_sound_for() const override { return stream_->kept(); }

private:
    Result<void> check_default() {
        if (connection_->server_generation() == generation_ || connection_->failed()) {
            return {};
        }
        generation_ = connection_->server_generation();
        auto defaults = connection_->defaults();
        if (!defaults) {
            return defaults.error();
        }
        const std::string& now = role_ == Role::Output ? defaults->sink : defaults->source;
        if (now != device_) {
            superseded_ =
                ErrorReport(role_ == Role::Output ? "the default output changed" : "the default microphone changed");
        }
        return {};
    }

    std::shared_ptr<Connection> connection_;
    std::unique_ptr<RecordStream> stream_;
    Role role_;
    std::string device_;  // the default sink or source it was opened on
    std::uint64_t generation_;
    std::optional<ErrorReport> superseded_;
};

// The sound of several applications' streams, mixed: each sink input that belongs (or, excluding, does
// not belong) to a process tree gets a record stream of its own, and streams follow inputs as they come
// and go.
class ProcessMixStream final : public SoundStream, private SinkInputObserver {
public:
    enum class Mode { Include, Exclude };

    // `ended` is set when a member's stream ends, so that the thread's wait ends with it.
    ProcessMixStream(std::shared_ptr<Connection> connection, Mode mode, std::uint32_t root, std::shared_ptr<bool> ended)
        : connection_(std::move(connection)),
          ended_(std::move(ended)),
          mode_(mode),
          root_(root),
          generation_(connection_->server_generation()),
          mix_(start_position()) {
        connection_->observe(this);
    }
    ~ProcessMixStream() override { connection_->forget(this); }
    ProcessMixStream(const ProcessMixStream&) = delete;
    ProcessMixStream& operator=(const ProcessMixStream&) = delete;

    // The inputs there are now; any failure here means the mix cannot be set up.
    Result<void> start() {
        std::optional<Asked<Connection::Sink>> asked_sink;
        if (mode_ == Mode::Exclude) {
            asked_sink = connection_->ask_sink(k_default_sink);
        }
        auto asked_inputs = connection_->ask_sink_inputs();
        if (asked_sink) {
            auto sink = connection_->answer(*asked_sink);
            if (!sink) {
                return sink.error();
            }
            sink_ = sink->name;
            sink_index_ = sink->index;
        }
        auto inputs = connection_->answer(asked_inputs);
        if (!inputs) {
            return inputs.error();
        }
        tree_ = current_tree();
        for (const auto& input : *inputs) {
            if (auto added = follow(input); !added) {
                return added;
            }
        }
        return {};
    }

    Result<void> read(const std::function<void(const SoundPacket&)>& take) override {
        if (connection_->failed()) {
            return connection_->error();
        }
        std::vector<std::pair<std::uint32_t, bool>> ended;  // and whether it was corked
        // The members are read before the inputs that changed are followed: a member given up there (its input
        // left the sink or the tree) or replaced (moved to another sink) still has its last sound to hand over.
        for (auto it = members_.begin(); it != members_.end();) {
            auto& member = it->second;
            auto drained = member.stream->drain([&](const SoundPacket& packet) {
                if (unconfirmed(member)) {
                    member.pending.push_back(Kept::of(packet));
                } else {
                    add(member, packet);
                }
            });
            if (!drained) {
                if (connection_->failed()) {
                    return connection_->error();
                }
                ended.emplace_back(it->first, member.corked);
                // The input ended or moved; a move comes back as an event. An input that ends takes with it what the
                // server still held back of its sound in case the sink rewinds, up to the sink's latency: a few
                // milliseconds while a low-latency program plays there, hundreds (490 ms seen) while every player on
                // it buffers, as players do by default. The output's monitor plays that part, but no stream of the
                // input ever delivers it.
                if (const auto end = member.placement.position()) {
                    left_off_[it->first] = *end;
                }
                it = members_.erase(it);
                continue;
            }
            ++it;
        }
        // An input whose stream ended may have moved, with the default output or on its own: it plays on its new
        // sink already, so its stream there is asked for before any question, as each round trip is sound that no
        // stream captures. One that ended fails to open.
        for (const auto& [index, corked] : ended) {
            follow_moved(index, corked);
        }
        if (mode_ == Mode::Exclude && connection_->server_generation() != generation_) {
            generation_ = connection_->server_generation();
            auto defaults = connection_->defaults();
            if (!defaults) {
                return defaults.error();
            }
            if (defaults->sink != sink_) {
                superseded_ = ErrorReport("the default output changed");
                // Its inputs moved with it: what this mix still hands out until its successor takes over.
                for (auto& [index, member] : members_) {
                    confirm(member);
                }
            }
        }
        // A mix whose output is no longer the default leaves the changes to its successor: every question asked
        // here would hold that one up, and the moved inputs' sound with it.
        if (!changed_.empty() && !superseded_) {
            refresh();
        }
        if (!handed_out_) {
            mix_.start_at_first_sound();
        }
        const std::int64_t horizon = mix_horizon();
        if (horizon > static_cast<std::int64_t>(mix_.start())) {
            const auto taken = mix_.take(static_cast<std::uint64_t>(horizon));
            SoundPacket packet;
            packet.frames = taken.frames;
            packet.pcm = taken.pcm;
            packet.time = position_to_time(taken.start);
            packet.follows_on = handed_out_;
            handed_out_ = true;
            take(packet);
        }
        return {};
    }

    // The mix hands out nothing while it waits for a member's sound that is on its way, and no longer.
    Duration keeps_sound_for() const override { return position_to_time(k_mix_wait_frames) + k_quiet_after; }
    std::optional<ErrorReport> superseded() const override { return superseded_; }

private:
    // A member's record stream, which sets `ended` when it ends: the server kills it as its input ends or moves,
    // ahead of telling of the move, and a moved input's stream on its new sink is asked for at once. The watch
    // ends with it, as the server may end the stream after it is let go.
    class WatchedStream {
    public:
        WatchedStream() = default;
        WatchedStream(std::unique_ptr<RecordStream> stream, bool* ended) : stream_(std::move(stream)) {
            pa_stream_set_state_callback(stream_->get(), &WatchedStream::on_state, ended);
        }
        WatchedStream(WatchedStream&& other) noexcept = default;
        WatchedStream& operator=(WatchedStream&& other) noexcept {
            unwatch();
            stream_ = std::move(other.stream_);
            return *this;
        }
        ~WatchedStream() { unwatch(); }
        RecordStream* operator->() const { return stream_.get(); }

    private:
        void unwatch() {
            if (stream_) {
                pa_stream_set_state_callback(stream_->get(), nullptr, nullptr);
            }
        }
        static void on_state(pa_stream* stream, void* ended) {
            if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
                *static_cast<bool*>(ended) = true;
            }
        }

        std::unique_ptr<RecordStream> stream_;
    };

    struct Member {
        WatchedStream stream;
        std::uint32_t sink = PA_INVALID_INDEX;  // none: followed to wherever the server moved it, not yet asked
        bool corked = false;
        StreamPlacement placement;
        std::uint64_t joined = 0;     // where the mix stood when it asked for the stream: its sound comes no earlier
        std::vector<Kept> pending{};  // its sound while it is not known to play on the sink this mix excludes from
    };

    // A member followed to where its input moved, which a mix of one sink's inputs keeps out until it knows the
    // input plays there.
    bool unconfirmed(const Member& member) const {
        return mode_ == Mode::Exclude && member.sink == PA_INVALID_INDEX && !superseded_;
    }

    void add(Member& member, const SoundPacket& packet) {
        const auto placed = member.placement.place(packet);
        if (placed) {
            mix_.add(static_cast<std::int64_t>(placed->at), StreamPlacement::sound(packet, *placed, stepped_));
        }
    }

    // The member's sound that was kept out goes into the mix.
    void confirm(Member& member) {
        for (const Kept& kept : std::exchange(member.pending, {})) {
            add(member, kept.packet());
        }
    }

    // Where the mix may be handed out to. The sink renders a playing input without a break (silence while its
    // application writes nothing), so a member that stands behind is only late: after a stall of this thread the
    // server sends the rest over the next turns, and it belongs in the mix. A member whose input moved to
    // another sink stands where its sound left off until the new sink's sound of it is in.
    // A new mix hands out nothing before its members' first sound is in: until then it knows of nothing to mix,
    // and silence handed out early would lie where that sound belongs. So does a running mix past where a new
    // member joined, as an application that starts to play while the thread is late has its first sound
    // delivered late too.
    std::int64_t mix_horizon() const {
        const std::int64_t lagging = clock_position(connection_->now()) - k_mix_lag_frames;
        std::int64_t horizon = lagging;
        for (const auto& [index, member] : members_) {
            const auto end = member.placement.position();
            if (!member.corked && end) {
                horizon = std::min(horizon, static_cast<std::int64_t>(*end));
            } else if (!member.corked) {
                horizon = std::min(horizon, static_cast<std::int64_t>(handed_out_ ? member.joined : mix_.start()));
            }
        }
        return std::max(horizon, lagging - k_mix_wait_frames);
    }

    std::uint64_t start_position() const {
        const std::int64_t position = clock_position(connection_->now()) - k_mix_lag_frames;
        return position > 0 ? static_cast<std::uint64_t>(position) : 0;
    }

    void sink_input_changed(std::uint32_t index) override { changed_.insert(index); }

    std::vector<std::uint32_t> current_tree() const { return process_tree(process_snapshot(), root_); }

    bool wanted(const SinkInput& input) const {
        const bool in_tree = input.pid && std::find(tree_.begin(), tree_.end(), *input.pid) != tree_.end();
        if (mode_ == Mode::Include) {
            return in_tree;
        }
        return !in_tree && input.sink == sink_index_;
    }

    Result<void> follow(const SinkInput& input) {
        auto existing = members_.find(input.index);
        if (!wanted(input)) {
            if (existing != members_.end()) {
                members_.erase(existing);
            }
            return {};
        }
        if (existing != members_.end() &&
            (existing->second.sink == input.sink || existing->second.sink == PA_INVALID_INDEX)) {
            existing->second.sink = input.sink;
            existing->second.corked = input.corked;
            confirm(existing->second);
            left_off_.erase(input.index);
            return {};
        }
        // Taken before the stream is asked for: the server captures from when it makes the stream, and its answer may
        // reach a thread held up long after that, with what was captured meanwhile lying before then.
        const std::uint64_t joined = start_position();
        auto stream = connection_->record("Galvony", {}, input.index, true);
        if (!stream) {
            return stream.error();
        }
        // An input the server moved to another sink runs on there from where its sound left off.
        StreamPlacement placement;
        if (existing != members_.end() && existing->second.placement.position()) {
            placement = StreamPlacement(*existing->second.placement.position());
        } else if (const auto left_off = left_off_.find(input.index); left_off != left_off_.end()) {
            placement = StreamPlacement(left_off->second);
        }
        left_off_.erase(input.index);
        members_[input.index] =
            Member{WatchedStream(std::move(*stream), ended_.get()), input.sink, input.corked, placement, joined, {}};
        return {};
    }

    // A member's input that the server moved, on whichever sink plays it now; nothing for an input that ended.
    void follow_moved(std::uint32_t index, bool corked) {
        const std::uint64_t joined = start_position();
        auto stream = connection_->record("Galvony", {}, index, true);
        if (!stream) {
            return;
        }
        // Where its sound left off is kept until the mix knows it plays on its sink: an input that the user moved
        // elsewhere runs on from there when it comes back.
        StreamPlacement placement;
        if (const auto left_off = left_off_.find(index); left_off != left_off_.end()) {
            placement = StreamPlacement(left_off->second);
        }
        members_[index] =
            Member{WatchedStream(std::move(*stream), ended_.get()), PA_INVALID_INDEX, corked, placement, joined, {}};
    }

    // Follows the inputs that changed, all of them asked for in one round trip: a change of the default output
    // moves every input at once, and each question more is sound that no stream on the new sink captures.
    void refresh() {
        auto inputs = connection_->sink_inputs();
        if (!inputs) {
            return;  // asked again on the next pass
        }
        tree_ = current_tree();
        for (std::uint32_t index : std::exchange(changed_, {})) {
            const auto input = std::find_if(inputs->begin(), inputs->end(),
                                            [&](const SinkInput& each) { return each.index == index; });
            if (input == inputs->end()) {
                members_.erase(index);
                left_off_.erase(index);
                continue;
            }
            // An input that cannot be followed now is left out until it changes again.
            (void)follow(*input);
        }
    }

    std::shared_ptr<Connection> connection_;
    std::shared_ptr<bool> ended_;  // outlives the members' streams
    Mode mode_;
    std::uint32_t root_;
    std::string sink_;  // Exclude: the default sink whose other inputs are mixed
    std::uint32_t sink_index_ = PA_INVALID_INDEX;
    std::uint64_t generation_;
    std::optional<ErrorReport> superseded_;
    std::vector<std::uint32_t> tree_;
    std::set<std::uint32_t> changed_;
    std::map<std::uint32_t, Member> members_;
    std::map<std::uint32_t, std::uint64_t> left_off_;  // where the sound of an input that moved away ended
    StreamMix mix_;
    bool handed_out_ = false;            // the mix's sound runs on from what it handed out before
    std::vector<std::uint8_t> stepped_;  // a member's packet stretched or shrunk by a frame
};

class PulseBackend final : public SoundBackend {
public:
    PulseBackend(std::function<Duration()> clock, std::string server, std::function<bool()> stopped)
        : loop_(pa_mainloop_new(), MainloopFree{}),
          clock_(std::move(clock)),
          server_(std::move(server)),
          stopped_(std::move(stopped)) {}

    // A connection that failed (the server went away) is replaced on the next open.
    Result<std::shared_ptr<Connection>> connection() {
        if (connection_ && !connection_->failed()) {
            return connection_;
        }
        connection_.reset();
        if (!loop_) {
            return ErrorReport("cannot create the sound main loop");
        }
        auto fresh = std::make_shared<Connection>(loop_, clock_, stopped_);
        if (auto connected = fresh->connect(server_); !connected) {
            return connected.error();
        }
        connection_ = fresh;
        return connection_;
    }

    Result<std::unique_ptr<SoundStream>> open_output() override {
        auto connection = this->connection();
        if (!connection) {
            return connection.error();
        }
        auto& c = **connection;
        // The stream is asked for with the output it records, in one round trip: the server answers in order, and
        // names the same output in both answers.
        auto asked_sink = c.ask_sink(k_default_sink);
        auto stream = c.begin_record("Galvony system sound", k_default_monitor, std::nullopt, true);
        auto sink = c.answer(asked_sink);
        if (!sink) {
            return std::move(sink.error()).context("no default output");
        }
        if (!stream) {
            return stream.error();
        }
        if (auto running = c.await(**stream); !running) {
            return running.error();
        }
        return std::unique_ptr<SoundStream>(
            std::make_unique<DeviceStream>(*connection, std::move(*stream), DeviceStream::Role::Output, sink->name));
    }

    Result<std::unique_ptr<SoundStream>> open_output_excluding(std::uint32_t root) override {
        auto connection = this->connection();
        if (!connection) {
            return connection.error();
        }
        return open_mix(*connection, ProcessMixStream::Mode::Exclude, root);
    }

    Result<std::unique_ptr<SoundStream>> open_process_tree(std::uint32_t root) override {
        auto connection = this->connection();
        if (!connection) {
            return connection.error();
        }
        return open_mix(*connection, ProcessMixStream::Mode::Include, root);
    }

    Result<std::unique_ptr<SoundStream>> open_microphone() override {
        auto connection = this->connection();
        if (!connection) {
            return connection.error();
        }
        auto& c = **connection;
        auto defaults = c.defaults();
        if (!defaults) {
            return defaults.error();
        }
        auto source = c.source_by_name(defaults->source);
        if (!source && (c.failed() || !c.answering())) {
            return source.error();
        }
        if (!source || source->monitor) {
            return ErrorReport("no microphone");
        }
        auto stream = c.record("Galvony microphone", source->name, std::nullopt, false, c.rendering_sink(*source));
        if (!stream) {
            return stream.error();
        }
        return std::unique_ptr<SoundStream>(std::make_unique<DeviceStream>(
            *connection, std::move(*stream), DeviceStream::Role::Microphone, defaults->source));
    }

    bool connected() override { return connection_ && !connection_->failed() && connection_->answering(); }

    std::vector<std::uint32_t> processes_on_server() override {
        std::vector<std::uint32_t> found;
        if (!connected()) {
            return found;
        }
        // Both asked at once: the server answers them in one round trip.
        auto asked_clients = connection_->ask_client_processes();
        auto asked_inputs = connection_->ask_sink_inputs();
        if (auto clients = connection_->answer(asked_clients)) {
            found = std::move(*clients);
        }
        if (auto inputs = connection_->answer(asked_inputs)) {
            for (const auto& input : *inputs) {
                if (input.pid) {
                    found.push_back(*input.pid);
                }
            }
        }
        return found;
    }

    void wait(Duration timeout) override {
        if (!loop_) {
            std::this_thread::sleep_for(timeout);
            return;
        }
        const auto deadline = SteadyClock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - SteadyClock::now());
            if (left.count() <= 0 || (connection_ && connection_->take_changes()) ||
                std::exchange(*stream_ended_, false)) {
                break;
            }
            if (pa_mainloop_prepare(loop_.get(), static_cast<int>(left.count())) < 0) {
                return;
            }
            pa_mainloop_poll(loop_.get());
            pa_mainloop_dispatch(loop_.get());
        }
        // A thread that was stopped or starved finds a backlog behind the socket, which the main loop takes
        // in a piece per turn. All of it comes in before the pass: a source whose sound still waited behind
        // another's would look quiet, and its track would be padded where that sound belongs.
        for (int turn = 0; turn < k_backlog_turns && pa_mainloop_iterate(loop_.get(), 0, nullptr) > 0; ++turn) {
        }
    }

private:
    Result<std::unique_ptr<SoundStream>> open_mix(const std::shared_ptr<Connection>& connection,
                                                  ProcessMixStream::Mode mode, std::uint32_t root) {
        auto mix = std::make_unique<ProcessMixStream>(connection, mode, root, stream_ended_);
        if (auto started = mix->start(); !started) {
            return std::move(started.error()).context("process audio did not start");
        }
        return std::unique_ptr<SoundStream>(std::move(mix));
    }

    std::shared_ptr<pa_mainloop> loop_;
    std::function<Duration()> clock_;
    std::string server_;
    std::function<bool()> stopped_;
    std::shared_ptr<Connection> connection_;
    std::shared_ptr<bool> stream_ended_ = std::make_shared<bool>(false);  // a mix member's stream ended
};

}  // namespace

Result<std::unique_ptr<SoundBackend>> pulse_backend_connect(std::function<Duration()> clock, const std::string& server,
                                                            std::function<bool()> stopped) {
    auto backend = std::make_unique<PulseBackend>(std::move(clock), server, std::move(stopped));
    if (auto connection = backend->connection(); !connection) {
        return connection.error();
    }
    return std::unique_ptr<SoundBackend>(std::move(backend));
}

std::unique_ptr<SoundBackend> pulse_backend_open(std::function<Duration()> clock, const std::string& server,
                                                 std::function<bool()> stopped) {
    auto backend = std::make_unique<PulseBackend>(std::move(clock), server, std::move(stopped));
    static_cast<void>(backend->connection());  // a server that cannot be reached now is tried again by the first open
    return backend;
}

}  // namespace galvony::core
