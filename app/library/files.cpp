/*
 * Makes and reads the file names of clips, and finds, shows and deletes the files. A name carries
 * the title and the time of the save, so clip_file_name and parse_clip_file_name must agree on the
 * format. The edited-copy suffix is likewise shared by edit_copy_path and the part file check, and
 * a change to one needs the same change in the other. The clips folder is worked out and created
 * on each request rather than remembered. Failures travel back as Result values with context added
 * on the way.
 */
#include "files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <system_error>
#include <vector>

#include "app_info.h"
#include "galvony/platform/one_line.h"
#include "galvony/platform/part_file.h"
#include "galvony/platform/trash.h"
#include "galvony/platform/utf8.h"
#include "thumbs.h"

namespace galvony {
namespace fs = std::filesystem;

namespace {

// Counted in code points. The byte limit below is needed as well: 60 characters of four bytes
// would take 240 bytes, more than the 222 left for a title.
constexpr std::size_t k_title_max_chars = 60;
// A directory entry holds 255 bytes: " YYYY-MM-DD HH-MM-SS.mp4" (24) must fit after the title, and
// so must " edit NNN" (9) of an edited copy.
constexpr std::size_t k_title_max_bytes = 255 - 24 - 9;
// The length of "YYYY-MM-DD HH-MM-SS": 10 for the date, 1 for the space, 8 for the time.
constexpr std::size_t k_stamp_bytes = 19;

std::size_t utf8_length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// A slash left in a title would split the name into folders once it is joined to a path.
bool is_forbidden(char32_t c) {
    switch (c) {
        case '<':
        case '>':
        case ':':
        case '"':
        case '/':
        case '\\':
        case '|':
        case '?':
        case '*':
            return true;
        default:
            return is_control_character(c);
    }
}

// Works on code points, because some blanks take two or three bytes. The result is a view into
// `text`, so it lives no longer than that text does; for empty or all-blank input it is an empty
// view that does not point into `text`.
std::string_view trim_white_space(std::string_view text) {
    auto points = utf8_code_points(text);
    std::size_t first = 0;
    while (first < points.size() && is_white_space(points[first].value)) {
        ++first;
    }
    std::size_t last = points.size();
    while (last > first && is_white_space(points[last - 1].value)) {
        --last;
    }
    if (first == last) {
        return {};
    }
    std::size_t begin = points[first].offset;
    std::size_t end = points[last - 1].offset + points[last - 1].length;
    return text.substr(begin, end - begin);
}

// The order matters: forbidden characters become spaces first, so that the collapsing of blanks
// also covers them. "a:  b." ends up as "a b".
std::string cleaned_title(std::string_view title) {
    std::string cleaned = clip_title_clean(title);
    std::vector<char32_t> chars;
    bool pending_space = false;
    for (const auto& point : utf8_code_points(cleaned)) {
        if (is_white_space(point.value)) {
            // A blank is remembered and written only when another character follows, so a run
            // becomes one space and blanks at either end vanish.
            pending_space = !chars.empty();
            continue;
        }
        if (pending_space) {
            chars.push_back(U' ');
            pending_space = false;
        }
        chars.push_back(point.value);
    }
    // A leading dot would hide the clip from file managers.
    std::size_t start = 0;
    while (start < chars.size() && (chars[start] == U'.' || chars[start] == U' ')) {
        ++start;
    }
    std::string result;
    std::size_t count = 0;
    for (std::size_t i = start; i < chars.size() && count < k_title_max_chars; ++i, ++count) {
        // Tested before the character is added, so the limit cannot cut a multi-byte character in
        // half.
        if (result.size() + utf8_length(chars[i]) > k_title_max_bytes) {
            break;
        }
        append_utf8(result, chars[i]);
    }
    // The cut above can leave a space or dot at the end, so trimming comes after it. Going byte by
    // byte is enough, as these two values do not occur inside a multi-byte UTF-8 character.
    while (!result.empty() && (result.back() == '.' || result.back() == ' ')) {
        result.pop_back();
    }
    // A title of nothing but dots, blanks and forbidden characters has become empty here.
    return result.empty() ? std::string(k_product_name) : result;
}

// Reads two bytes without a length check, so `at + 1` must lie inside `text`.
int two_digits(std::string_view text, std::size_t at) {
    char a = text[at];
    char b = text[at + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9') {
        return -1;
    }
    return (a - '0') * 10 + (b - '0');
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Exactly "YYYY-MM-DD HH-MM-SS" naming a real date and time.
std::optional<LocalDateTime> parse_stamp(std::string_view text) {
    constexpr std::string_view shape = "dddd-dd-dd dd-dd-dd";
    // The text must hold at least 19 bytes, as it is indexed without a check. Once the shape
    // matches, the two_digits calls below cannot return -1.
    for (std::size_t i = 0; i < shape.size(); ++i) {
        bool digit = text[i] >= '0' && text[i] <= '9';
        if (shape[i] == 'd' ? !digit : text[i] != shape[i]) {
            return std::nullopt;
        }
    }
    LocalDateTime time;
    time.year = two_digits(text, 0) * 100 + two_digits(text, 2);
    time.month = two_digits(text, 5);
    time.day = two_digits(text, 8);
    time.hour = two_digits(text, 11);
    time.minute = two_digits(text, 14);
    time.second = two_digits(text, 17);
    static constexpr int k_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Digits alone cannot give a negative value, so only month and day need a lower limit. The
    // month must be checked before it indexes k_days.
    if (time.month < 1 || time.month > 12 || time.hour > 23 || time.minute > 59 || time.second > 59) {
        return std::nullopt;
    }
    int days = k_days[time.month - 1] + (time.month == 2 && is_leap(time.year) ? 1 : 0);
    if (time.day < 1 || time.day > days) {
        return std::nullopt;
    }
    return time;
}

// The argument is unsigned, so a negative code cast by the caller shows as its two's complement:
// -1 gives "0xffffffff".
std::string lower_hex(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

}  // namespace

LocalDateTime LocalDateTime::now() {
    std::time_t seconds = std::time(nullptr);
    std::tm local{};
    localtime_r(&seconds, &local);
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec};
}

Result<fs::path> clips_folder(const XdgEnvironment& env) {
    auto videos = videos_folder(env);
    if (!videos) {
        return ErrorReport("no Videos folder");
    }
    fs::path folder = *videos / k_product_name;
    std::error_code ec;
    fs::create_directories(folder, ec);
    // Catches something other than a folder under this name. is_directory writes `ec` too, and the
    // last test keeps its own error from being replaced by not_a_directory.
    if (!ec && !fs::is_directory(folder, ec) && !ec) {
        ec = std::make_error_code(std::errc::not_a_directory);
    }
    if (ec) {
        return ErrorReport::from_errno(ec.value()).context("cannot create the clips folder " + shown_path(folder));
    }
    return folder;
}

Result<fs::path> clip_save_path(std::optional<std::string_view> title, const XdgEnvironment& env) {
    auto folder = clips_folder(env);
    if (!folder) {
        return folder.error();
    }
    return *folder / clip_file_name(title, LocalDateTime::now());
}

// The stamp brings its own leading space, which parse_clip_file_name needs in order to find it
// behind a title. Without a title the product name stands in, and parsing reads that back as no
// label.
std::string clip_file_name(std::optional<std::string_view> title, const LocalDateTime& time) {
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, " %04d-%02d-%02d %02d-%02d-%02d.mp4", time.year, time.month, time.day, time.hour,
                  time.minute, time.second);
    return (title ? cleaned_title(*title) : std::string(k_product_name)) + stamp;
}

std::string clip_title_clean(std::string_view text) { return with_spaces_for(text, is_forbidden); }

bool is_clip_file_name(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    const std::string_view ext = name.substr(dot + 1);
    // Also keeps half-written clips out of the list, since their names end in ".part".
    if (ext.size() != 3) return false;
    auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
    return lower(ext[0]) == 'm' && lower(ext[1]) == 'p' && ext[2] == '4';
}

// Tries each position from the left, and the first valid stamp wins. "Boss fight 2024-03-05
// 18-07-09 edit" matches at 11, giving the label "Boss fight" and trailing text. A stamp must open
// the stem or follow a space; one with an impossible date is passed over and the search goes on.
std::optional<ParsedClipName> parse_clip_file_name(std::string_view stem) {
    for (std::size_t at = 0; at + k_stamp_bytes <= stem.size(); ++at) {
        if (at > 0 && stem[at - 1] != ' ') {
            continue;
        }
        auto time = parse_stamp(stem.substr(at, k_stamp_bytes));
        if (!time) {
            continue;
        }
        ParsedClipName parsed;
        std::string_view label = trim_white_space(stem.substr(0, at));
        if (!label.empty() && label != k_product_name) {
            parsed.label = std::string(label);
        }
        parsed.time = *time;
        parsed.has_trailing_text = !trim_white_space(stem.substr(at + k_stamp_bytes)).empty();
        return parsed;
    }
    return std::nullopt;
}

namespace {

// "<base> edit" or "<base> edit <n>", as edit_copy_path names an edited copy.
bool is_edit_copy_stem(std::string_view stem) {
    std::string_view rest = stem;
    while (!rest.empty() && rest.back() >= '0' && rest.back() <= '9') {
        rest.remove_suffix(1);
    }
    // A number must be set off by a space: "Run edit 2" leaves "Run edit " and passes, while "Run
    // edit2" leaves "Run edit" and fails. The size test below demands a base in front of the
    // suffix.
    const std::string_view edit = rest.size() < stem.size() ? " edit " : " edit";
    return rest.size() > edit.size() && rest.ends_with(edit);
}

}  // namespace

bool is_clip_part_file_name(std::string_view name) {
    constexpr std::string_view suffix = ".mp4.part";
    // The size test requires at least one character between the dot and the suffix, and keeps the
    // subtraction below from wrapping around.
    if (name.size() <= 1 + suffix.size() || name.front() != '.' || !name.ends_with(suffix)) {
        return false;
    }
    const std::string_view stem = name.substr(1, name.size() - 1 - suffix.size());
    return parse_clip_file_name(stem).has_value() || is_edit_copy_stem(stem);
}

std::size_t remove_clip_leftovers(const fs::path& folder, std::chrono::seconds min_age) {
    return remove_stale_files(folder, is_clip_part_file_name, min_age);
}

fs::path edit_copy_path(const fs::path& clip) {
    const std::string stem = clip.stem().string();
    // Digits are dropped only to look for an " edit" suffix: a fresh clip's seconds stay.
    std::string_view rest(stem);
    while (!rest.empty() && rest.back() >= '0' && rest.back() <= '9') {
        rest.remove_suffix(1);
    }
    std::string_view trimmed = trim_white_space(rest);
    // Cuts blanks at the end only; the pointer difference adds the leading ones back. An all-blank
    // rest must be caught first, because its trimmed view does not point into `rest`.
    rest =
        rest.substr(0, trimmed.empty() ? 0 : static_cast<std::size_t>(trimmed.data() - rest.data()) + trimmed.size());
    constexpr std::string_view edit = " edit";
    // "Run edit 3" loses its digits, its blank and then " edit", leaving "Run". Without that
    // suffix the whole stem is the base, digits included.
    std::string base = rest.ends_with(edit) ? std::string(rest.substr(0, rest.size() - edit.size())) : stem;

    const fs::path folder = clip.parent_path();
    for (unsigned n = 1;; ++n) {
        fs::path candidate = folder / (n == 1 ? base + " edit.mp4" : base + " edit " + std::to_string(n) + ".mp4");
        struct stat info {};
        // lstat does not follow links, so a dangling link still counts as a taken name. Any
        // failure ends the search, not just a missing file, and the name is not reserved for the
        // caller.
        if (lstat(candidate.c_str(), &info) != 0) {
            return candidate;
        }
    }
}

void reveal_in_explorer(const fs::path& file, const ShellOptions& options) { reveal_file_in_background(file, options); }

void open_clips_folder(const XdgEnvironment& env, const ShellOptions& options) {
    auto folder = clips_folder(env);
    if (folder) {
        open_with_default_app(folder->string(), options);
    }
}

Result<void> move_to_recycle_bin(const fs::path& file, const XdgEnvironment& env) {
    auto moved = move_to_trash(file, env);
    if (!moved) {
        // Only the report is moved out of the failure; its code is still read for the text.
        auto& failure = moved.error();
        return std::move(failure.report)
            .context("the shell refused (code " + lower_hex(static_cast<unsigned>(failure.code)) + ")");
    }
    return {};
}

void delete_clip_thread(const fs::path& clip, const std::function<void(Result<void>)>& on_done,
                        const XdgEnvironment& env) {
    Result<void> result = move_to_recycle_bin(clip, env);
    // A clip that could not be moved is still in the library, so its thumbnail stays. `on_done`
    // may be empty; otherwise it hears of failure as well as success.
    if (result) {
        thumb_remove(clip);
    }
    if (on_done) {
        on_done(std::move(result));
    }
}

NoticeText clip_deleted_notice(const Result<void>& result) {
    if (result) {
        return {"Moved to Trash", 0};
    }
    return {"Could not delete clip: " + result.error().text(), 2};
}

}  // namespace galvony
