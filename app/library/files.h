#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "galvony/platform/error.h"
#include "galvony/platform/known_folders.h"
#include "galvony/platform/shell.h"

namespace galvony {

// A local date and time to the second: what a clip's file name records of its save.
struct LocalDateTime {
    int year = 0;
    int month = 0;  // 1..12
    int day = 0;    // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;

    static LocalDateTime now();
    bool operator==(const LocalDateTime&) const = default;
};

struct ParsedClipName {
    std::optional<std::string> label;  // none when empty or the product name
    LocalDateTime time;
    bool has_trailing_text = false;  // non-blank text after the time stamp, as in an edited copy
};

// "Galvony" in the Videos folder, created with missing ancestors; "no Videos folder" when the
// Videos folder is unknown.
Result<std::filesystem::path> clips_folder(const XdgEnvironment& env = XdgEnvironment::from_process());

// The clips folder joined with the name of a clip saved now. The file is not created.
Result<std::filesystem::path> clip_save_path(std::optional<std::string_view> title,
                                             const XdgEnvironment& env = XdgEnvironment::from_process());

// "<cleaned title> YYYY-MM-DD HH-MM-SS.mp4".
std::string clip_file_name(std::optional<std::string_view> title, const LocalDateTime& time);

// Control characters and the characters Windows forbids in file names become spaces.
std::string clip_title_clean(std::string_view text);

// A name the library lists: the extension (after the last dot, not a leading one) is "mp4" in any
// mix of cases.
bool is_clip_file_name(std::string_view name);

// The hidden name a save or an export writes a clip under until it is whole: "." + a name this
// program gives a clip or an edited copy + ".part". Never another program's file, hidden or not.
bool is_clip_part_file_name(std::string_view name);

// Removes from the clips folder the part files (is_clip_part_file_name) that no save or export holds
// and that were last changed more than `min_age` ago: what a program killed midway left behind. Zero
// takes them at any age, for the start of the one running copy, when no save of ours can have begun.
// A link under such a name is not followed and stays. Answers how many went.
std::size_t remove_clip_leftovers(const std::filesystem::path& folder, std::chrono::seconds min_age);

// Reads back the label and time of a clip's file stem; none when it holds no time stamp.
std::optional<ParsedClipName> parse_clip_file_name(std::string_view stem);

// The first free "<base> edit.mp4", "<base> edit 2.mp4", ... beside the clip. An edited copy's
// base is its original's, so editing an edit never stacks suffixes. The file is not created.
std::filesystem::path edit_copy_path(const std::filesystem::path& clip);

// Shows the file selected in the file manager, or its folder; never blocks, reports nothing.
void reveal_in_explorer(const std::filesystem::path& file, const ShellOptions& options = {});

// Opens the clips folder (creating it); failures are ignored.
void open_clips_folder(const XdgEnvironment& env = XdgEnvironment::from_process(), const ShellOptions& options = {});

// Moves a clip to the Trash; the error begins "the shell refused (code 0x...)".
Result<void> move_to_recycle_bin(const std::filesystem::path& file,
                                 const XdgEnvironment& env = XdgEnvironment::from_process());

// Body of the unnamed thread that deletes a clip: the clip goes to the Trash, then its thumbnail
// is removed; the result is handed to `on_done` on this thread (the UI side posts it onwards).
void delete_clip_thread(const std::filesystem::path& clip, const std::function<void(Result<void>)>& on_done,
                        const XdgEnvironment& env = XdgEnvironment::from_process());

// What the main window says about a finished delete: kind 0 on success, 2 with the error.
struct NoticeText {
    std::string text;
    int kind = 0;
};
NoticeText clip_deleted_notice(const Result<void>& result);

}  // namespace galvony
