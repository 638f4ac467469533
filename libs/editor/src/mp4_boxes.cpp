/*
 * Finds out what each audio stream of an MP4 clip holds, from the file's track boxes and from the
 * names in its layout box. One path walks the moov box by headers alone and yields a sample count
 * for each sound or video track; the other pulls the list of names out of the layout payload. The
 * classifier joins both with the caller's stream numbers and falls back on position when they
 * don't match up. Walking tracks reports errors, while the layout path turns a failure into an
 * empty result, so a clip without usable names can still be classified.
 */
#include "galvony/editor/mp4_boxes.h"

#include <algorithm>
#include <cstring>

#include "galvony/core/mp4_read.h"
#include "galvony/platform/utf8.h"

namespace galvony::editor {
namespace {

// Far beyond any clip's metadata; a corrupt size must not make us allocate the disk's worth.
constexpr std::uint64_t k_max_box_read = 512ull << 20;

// Most significant byte first: 00 00 01 02 gives 258. More than 8 bytes would shift the first ones
// out of the value.
std::uint64_t read_be(const std::uint8_t* bytes, int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

// The array of 5 is four letters and the ending zero, which isn't compared; type must have four
// readable bytes.
bool type_is(const std::uint8_t* type, const char (&name)[5]) { return std::memcmp(type, name, 4) == 0; }

// Clips from elsewhere may carry a stray tail; the editor still opens them.
constexpr core::Mp4ReadRules k_rules{.strict = false, .max_payload = k_max_box_read, .too_large = "MP4 box too large"};

// A box by its place in the file, header included.
struct Place {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;

    // The header is a 4-byte size and a 4-byte type. Sizes below 8 are refused before a Place is
    // made, so the payload never starts past end().
    std::uint64_t payload() const { return offset + 8; }
    std::uint64_t end() const { return offset + size; }
};

// A walk over the boxes of one file that asks the caller's leave to go on before each track and every few
// thousand boxes, wherever it is: a moov may hold millions of small boxes before, between or inside its tracks.
struct Walk {
    Walk(const std::filesystem::path& path, const std::function<bool()>& keep_going) : file(path), stop(keep_going) {}

    const core::Mp4File file;
    core::Mp4WalkStop stop;
};

// The child box of that type among the boxes in [from, to) of the file; none when absent or when a size is out
// of bounds. Only the headers are read: a long clip's sample tables are never loaded to find their tracks.
Result<std::optional<Place>> find_child(Walk& walk, std::uint64_t from, std::uint64_t to, std::string_view type) {
    // The subtraction is unsigned, so at must not pass to: the caller gives from <= to, and the
    // size check below keeps each step inside the range. A tail shorter than a header ends the
    // search as absent.
    for (std::uint64_t at = from; to - at >= 8;) {
        if (auto go = walk.stop.step(); !go) {
            return std::move(go.error());
        }
        std::uint8_t header[8];
        if (auto read = walk.file.read_at(at, header, sizeof header); !read) {
            return std::move(read.error());
        }
        const std::uint64_t size = read_be(header, 4);
        // A size of 0 would keep the loop at the same box for ever, and one past the range would
        // make to - at wrap around. The format's special sizes 0 and 1 fall under 8 too and end
        // the search.
        if (size < 8 || size > to - at) {
            return std::optional<Place>();
        }
        if (std::memcmp(header + 4, type.data(), 4) == 0) {
            return std::optional<Place>(Place{at, size});
        }
        at += size;
    }
    return std::optional<Place>();
}

// Three outcomes: an error when a needed box is missing or short, an empty optional for a track
// that is neither sound nor video, otherwise the track. The handler is checked first, so other
// tracks need no sample sizes.
Result<std::optional<Mp4Track>> read_track(Walk& walk, const Place& trak) {
    auto mdia = find_child(walk, trak.payload(), trak.end(), "mdia");
    if (!mdia) {
        return std::move(mdia.error());
    }
    if (!*mdia) {
        return ErrorReport("trak without mdia");
    }
    auto hdlr = find_child(walk, (*mdia)->payload(), (*mdia)->end(), "hdlr");
    if (!hdlr) {
        return std::move(hdlr.error());
    }
    if (!*hdlr) {
        return ErrorReport("mdia without hdlr");
    }
    // The handler type lies at bytes 16 to 19: 8 of header, 4 of version and flags, 4 before it. A
    // shorter box would have us read into whatever follows.
    if ((*hdlr)->size < 20) {
        return ErrorReport("short hdlr");
    }
    std::uint8_t handler_box[20];
    if (auto read = walk.file.read_at((*hdlr)->offset, handler_box, sizeof handler_box); !read) {
        return std::move(read.error());
    }
    const std::uint8_t* handler = handler_box + 16;
    const bool sound = type_is(handler, "soun");
    if (!sound && !type_is(handler, "vide")) {
        return std::optional<Mp4Track>();
    }
    // Starts at mdia and goes one level down each pass, the child found becoming the next parent;
    // a missing level leaves it empty.
    std::optional<Place> stsz = *mdia;
    for (const std::string_view level : {"minf", "stbl", "stsz"}) {
        auto child = find_child(walk, stsz->payload(), stsz->end(), level);
        if (!child) {
            return std::move(child.error());
        }
        stsz = *child;
        if (!stsz) {
            break;
        }
    }
    if (!stsz) {
        return ErrorReport("track without sample sizes");
    }
    if (stsz->size < 20) {
        return ErrorReport("short stsz");
    }
    std::uint8_t sizes_box[20];
    if (auto read = walk.file.read_at(stsz->offset, sizes_box, sizeof sizes_box); !read) {
        return std::move(read.error());
    }
    // The sample count is the last 4 of these 20 bytes, after the header, version and flags, and
    // the common sample size. The table of sizes that may follow isn't needed.
    return std::optional<Mp4Track>(Mp4Track{static_cast<std::uint32_t>(read_be(sizes_box + 16, 4)), sound});
}

// The result is a view into text and lives no longer than it. Once a first character is found, a
// last one is sure to exist.
std::string_view trim(std::string_view text, std::string_view set) {
    const auto first = text.find_first_not_of(set);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(set) - first + 1);
}

// The match is exact, case included. A name that gives no kind later keeps its stream out of the
// entries.
std::optional<TrackKind> kind_of_name(std::string_view name) {
    if (name == "game") {
        return TrackKind::game;
    }
    if (name == "mic") {
        return TrackKind::mic;
    }
    if (name == "call") {
        return TrackKind::call;
    }
    return std::nullopt;
}

// Position alone never yields a call track.
TrackKind fallback_kind(std::size_t position) { return position == 0 ? TrackKind::game : TrackKind::mic; }

}  // namespace

// The cause of a failed read is dropped here: the caller sees only that there is no payload.
std::optional<std::string> mp4_find_uuid_box(const std::filesystem::path& path, const BoxUserType& user_type,
                                             const std::function<bool()>& keep_going) {
    auto payload = core::mp4_read_uuid_box(path, user_type, k_rules, keep_going);
    if (!payload) {
        return std::nullopt;
    }
    return std::move(*payload);
}

Result<std::vector<Mp4Track>> mp4_track_sample_counts(const std::filesystem::path& path,
                                                      const std::function<bool()>& keep_going) {
    Walk walk(path, keep_going);
    auto box = core::mp4_find_top_level(walk.file, k_rules, [&walk](const core::Mp4Box& candidate) -> Result<bool> {
        if (auto go = walk.stop.step(); !go) {
            return std::move(go.error());
        }
        return candidate.is("moov");
    });
    if (!box) {
        return std::move(box.error());
    }
    std::vector<Mp4Track> tracks;
    const std::uint64_t end = box->offset + box->size;
    for (std::uint64_t at = box->payload_offset(); end - at >= 8;) {
        if (auto go = walk.stop.step(); !go) {
            return std::move(go.error());
        }
        std::uint8_t header[8];
        if (auto read = walk.file.read_at(at, header, sizeof header); !read) {
            return std::move(read.error());
        }
        const std::uint64_t size = read_be(header, 4);
        // A bad size ends the walk but keeps the tracks read so far, unlike an error inside a
        // track, which fails the whole call.
        if (size < 8 || size > end - at) {
            break;
        }
        if (type_is(header + 4, "trak")) {
            if (auto go = walk.stop.ask(); !go) {
                return std::move(go.error());
            }
            auto track = read_track(walk, Place{at, size});
            if (!track) {
                return std::move(track.error());
            }
            if (*track) {
                tracks.push_back(**track);
            }
        }
        at += size;
    }
    return tracks;
}

// A text search, not a JSON parse: {"tracks":["game","mic"]} gives game and mic, but a blank
// before the bracket would hide the marker. No marker gives nullopt and an empty list gives an
// empty vector; the classifier treats these differently.
std::optional<std::vector<std::string>> layout_track_names(std::string_view payload) {
    if (!valid_utf8(payload)) {
        return std::nullopt;
    }
    constexpr std::string_view marker = "\"tracks\":[";
    const auto first = payload.find(marker);
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view list = payload.substr(first + marker.size());
    // Where nothing is found, npos leaves the list whole, so an unclosed list runs to a second
    // marker or the end of the payload.
    list = list.substr(0, list.find(marker));
    list = list.substr(0, list.find(']'));
    std::vector<std::string> names;
    while (true) {
        const auto comma = list.find(',');
        // Blanks go first, then quotes, so blanks inside the quotes stay. Empty pieces aren't kept
        // and take up no position.
        const auto piece = trim(trim(list.substr(0, comma), " \t\r\n\f\v"), "\"");
        if (!piece.empty()) {
            names.emplace_back(piece);
        }
        // Must come before the prefix is removed: npos + 1 is 0, and the same piece would be read
        // for ever.
        if (comma == std::string_view::npos) {
            break;
        }
        list.remove_prefix(comma + 1);
    }
    return names;
}

std::optional<std::vector<std::string>> read_layout_box(const std::filesystem::path& path,
                                                        const std::function<bool()>& keep_going) {
    auto payload = mp4_find_uuid_box(path, k_layout_box_type, keep_going);
    if (!payload) {
        return std::nullopt;
    }
    return layout_track_names(*payload);
}

// Example: names game and mic, sound tracks with 0 and 50 samples, and one stream numbered 1. One
// track has samples, as many as there are streams, so the stream takes the second track's kind and
// the result is {1, mic}.
std::vector<AudioEntry> classify_audio_streams(const std::vector<std::uint32_t>& audio_streams,
                                               const std::optional<std::vector<Mp4Track>>& tracks,
                                               const std::optional<std::vector<std::string>>& names) {
    std::vector<std::optional<TrackKind>> kinds(audio_streams.size());
    bool matched = false;
    if (tracks) {
        struct SoundTrack {
            std::optional<TrackKind> kind;
            bool has_samples = false;
        };
        std::vector<SoundTrack> sound;
        for (const Mp4Track& track : *tracks) {
            if (!track.is_sound) {
                continue;
            }
            // Counts sound tracks only, empty ones included, since names go by that position. With
            // names present, a track beyond their end gets no kind rather than a fallback.
            const std::size_t n = sound.size();
            std::optional<TrackKind> kind;
            if (names) {
                kind = n < names->size() ? kind_of_name((*names)[n]) : std::nullopt;
            } else {
                kind = fallback_kind(n);
            }
            sound.push_back({kind, track.sample_count > 0});
        }
        const auto with_samples = static_cast<std::size_t>(
            std::count_if(sound.begin(), sound.end(), [](const SoundTrack& t) { return t.has_samples; }));
        // Streams stand for the tracks with samples, in order; equal counts keep i within kinds.
        if (audio_streams.size() == with_samples) {
            std::size_t i = 0;
            for (const SoundTrack& track : sound) {
                if (track.has_samples) {
                    kinds[i++] = track.kind;
                }
            }
            matched = true;
        } else if (audio_streams.size() == sound.size()) {
            // Here each sound track has its stream, and the empty ones get no kind.
            for (std::size_t i = 0; i < sound.size(); ++i) {
                kinds[i] = sound[i].has_samples ? sound[i].kind : std::nullopt;
            }
            matched = true;
        }
    }
    // Without tracks, or when neither count fits, names can't be tied to streams and are ignored:
    // three streams become game, mic, mic.
    if (!matched) {
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            kinds[i] = fallback_kind(i);
        }
    }

    std::vector<AudioEntry> entries;
    for (std::size_t i = 0; i < audio_streams.size(); ++i) {
        if (kinds[i]) {
            entries.push_back({audio_streams[i], *kinds[i]});
        }
    }
    return entries;
}

}  // namespace galvony::editor
