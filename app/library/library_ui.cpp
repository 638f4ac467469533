#include "library_ui.h"

#include <QPointer>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "galvony/platform/thread_name.h"
#include "thumb_make.h"
#include "ui_notice.h"

namespace galvony {
namespace fs = std::filesystem;
namespace {

// The clip library's UI-thread record: which file each row stands for and which rows may hold
// thumbnails. Only the UI thread touches it; the worker shares nothing but `job`.
struct LibraryState {
    fs::path folder;
    std::vector<fs::path> paths;  // paths[i] is the file of row i
    QPointer<ClipListModel> model;
    std::set<fs::path> failed;  // clips whose thumbnail could not be had since the last refresh
    std::shared_ptr<ThumbnailJob> job = std::make_shared<ThumbnailJob>();
    // The scan whose list the window waits for: a newer one, or clearing the list, ends it.
    CurrentErrand scan;
    RowRange kept;
    // The clip of an open delete confirmation. Rows move when the list is scanned again, so the
    // question stays with the file and follows it to its new row.
    std::optional<fs::path> pending_delete;
};

std::optional<LibraryState>& library_state() {
    static std::optional<LibraryState> state;
    return state;
}

ThumbnailSource& thumbnail_source() {
    static ThumbnailSource source = thumb_load_or_make;
    return source;
}

std::vector<ClipListModel::Field> clip_row_fields() {
    return {
        {"thumbnail", [](const ClipRow& row) { return QVariant(row.thumbnail); }},
        {"duration", [](const ClipRow& row) { return QVariant(row.duration); }},
        {"subtitle", [](const ClipRow& row) { return QVariant(row.subtitle); }},
        {"badge", [](const ClipRow& row) { return QVariant(row.badge); }},
        {"title", [](const ClipRow& row) { return QVariant(row.title); }},
        {"has_thumbnail", [](const ClipRow& row) { return QVariant(row.has_thumbnail); }},
        {"key", [](const ClipRow& row) { return QVariant(row.key); }},
    };
}

bool start_thread(const char* name, std::function<void()> body) {
    return start_detached_thread(name, std::move(body)).has_value();
}

std::optional<std::size_t> row_of(const LibraryState& state, const fs::path& path) {
    for (std::size_t i = 0; i < state.paths.size(); ++i) {
        if (state.paths[i] == path) return i;
    }
    return std::nullopt;
}

// What a clip's details are asked for: the clip, while it is listed. A rescan without it, or the list cleared
// when the window went to the tray, leaves it.
struct ListedClip {
    fs::path path;
    bool current() const {
        const auto& state = library_state();
        return state && row_of(*state, path);
    }
};

}  // namespace

QImage rgb_image(const std::vector<std::uint8_t>& pixels, std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0 || std::uint64_t{width} * height * 3 != pixels.size()) return {};
    QImage image(static_cast<int>(width), static_cast<int>(height), QImage::Format_RGB888);
    if (image.isNull()) return {};
    const std::size_t row_bytes = std::size_t{width} * 3;
    for (std::uint32_t y = 0; y < height; ++y) {
        std::memcpy(image.scanLine(static_cast<int>(y)), pixels.data() + y * row_bytes, row_bytes);
    }
    return image;
}

ClipRow clip_row_new(const fs::path& path, std::uint64_t size) {
    const ClipRowText text = clip_row_text(path, size, LocalDateTime::now());
    ClipRow row;
    // Byte for byte, so names that are not valid UTF-8 stay apart.
    row.key = QString::fromLatin1(path.native().data(), static_cast<qsizetype>(path.native().size()));
    // Names that are not valid UTF-8 show with replacement characters.
    row.title = QString::fromUtf8(text.title.data(), static_cast<qsizetype>(text.title.size()));
    row.subtitle = QString::fromUtf8(text.subtitle.data(), static_cast<qsizetype>(text.subtitle.size()));
    row.badge = QString::fromStdString(text.badge);
    return row;
}

void library_ui_init(ui::MainWindow& window, const fs::path& clips_folder) {
    // The window owns the model, so nothing outlives it; the record only points at it.
    auto* model = new ClipListModel(clip_row_fields(), &window.props());
    window.props().set_clips(model);
    auto& state = library_state();
    state.emplace();
    state->folder = clips_folder;
    state->model = model;
    window.props().callbacks.load_thumbnails.install(
        weak_ui_handler(WeakWindow(window), [](ui::MainWindow& target) { thumbnails_start(target); }));
    ui::MainWindowState* props = &window.props();
    QObject::connect(props, &ui::MainWindowState::delete_index_changed, model, [props] {
        auto& current = library_state();
        if (!current) return;
        const int row = props->delete_index();
        current->pending_delete = row >= 0 ? clip_path_at(row) : std::nullopt;
    });
}

void library_refresh(ui::MainWindow& window) {
    auto& state = library_state();
    if (!state) return;
    state->failed.clear();
    const WeakWindow weak(window);
    start_thread("galvony-library", [folder = state->folder, scan = state->scan.start(), weak] {
        auto clips = std::make_shared<std::vector<ScannedClip>>(library_scan_folder(folder));
        invoke_on_ui_thread(weak, scan,
                            [clips](ui::MainWindow& target) { ui_library_scanned(target, std::move(*clips)); });
    });
}

void library_clear(ui::MainWindow&) {
    auto& state = library_state();
    if (!state) return;
    state->scan.end();
    state->paths.clear();
    if (state->model) state->model->replace_all({});
    state->kept = {};
    state->failed.clear();
    std::lock_guard lock(state->job->mutex);
    state->job->queue.clear();
    state->job->current_left = true;
}

void thumbnails_start(ui::MainWindow& window) {
    auto& state = library_state();
    if (!state || !state->model) return;
    ClipListModel& model = *state->model;
    const std::size_t count = state->paths.size();
    const RowRanges ranges = library_ranges(window.props().visible_first(), window.props().visible_end(), count);

    for (std::size_t row = state->kept.first; row < state->kept.end && row < model.size(); ++row) {
        if (ranges.keep.contains(row) || !model.at(row).has_thumbnail) continue;
        ClipRow dropped = model.at(row);
        dropped.thumbnail = QImage();
        dropped.has_thumbnail = false;
        model.set_row(row, std::move(dropped));
    }
    state->kept = ranges.keep;

    ThumbnailJob& job = *state->job;
    std::lock_guard lock(job.mutex);
    job.queue.clear();
    bool current_wanted = false;
    for (std::size_t row : library_load_order(ranges)) {
        if (row >= model.size() || model.at(row).has_thumbnail) continue;
        const fs::path& path = state->paths[row];
        if (job.current && *job.current == path) {
            current_wanted = true;
            continue;
        }
        if (state->failed.contains(path)) continue;
        job.queue.push_back(path);
    }
    // A clip scrolled far from is left, however long its thumbnail would still take.
    job.current_left = job.current && !current_wanted;
    if (job.running || job.queue.empty()) return;
    const WeakWindow weak(window);
    job.running = start_thread("galvony-thumbs", [job = state->job, weak, source = thumbnail_source()] {
        library_load_thumbnails(*job, source, [&weak](ClipDetails details) {
            auto shared = std::make_shared<ClipDetails>(std::move(details));
            return invoke_on_ui_thread(weak, ListedClip{shared->path}, [shared](ui::MainWindow& target) {
                ui_clip_details_loaded(target, std::move(*shared));
            });
        });
    });
}

void ui_library_scanned(ui::MainWindow& window, std::vector<ScannedClip> clips) {
    auto& state = library_state();
    if (!state || !state->model) return;
    ClipListModel& model = *state->model;
    const RowRanges ranges = library_ranges(window.props().visible_first(), window.props().visible_end(), clips.size());

    std::map<fs::path, ClipRow> old_rows;
    std::vector<fs::path> old_paths = std::exchange(state->paths, {});
    for (std::size_t i = 0; i < old_paths.size() && i < model.size(); ++i) old_rows.emplace(old_paths[i], model.at(i));

    std::vector<ClipRow> rows;
    rows.reserve(clips.size());
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < clips.size(); ++i) {
        const ScannedClip& clip = clips[i];
        total += clip.size;
        ClipRow row = clip_row_new(clip.path, clip.size);
        auto old = old_rows.find(clip.path);
        // Another file under the name, or the clip changed since: what the row showed is of another clip.
        if (old != old_rows.end() && old->second.details_from == clip.stamp) {
            row.duration = old->second.duration;
            row.details_from = old->second.details_from;
            if (ranges.keep.contains(i)) {
                row.thumbnail = old->second.thumbnail;
                row.has_thumbnail = old->second.has_thumbnail;
            }
        }
        if (old != old_rows.end()) old_rows.erase(old);
        rows.push_back(std::move(row));
        state->paths.push_back(clip.path);
    }
    model.replace_all(std::move(rows));
    state->kept = ranges.keep;
    if (state->pending_delete) {
        // The confirmation follows its clip; a clip that is gone has nothing left to confirm.
        const auto row = row_of(*state, *state->pending_delete);
        window.props().set_delete_index(row ? static_cast<int>(*row) : -1);
    }
    window.props().set_clips_summary(QString::fromStdString(library_summary_text(clips.size(), total)));
    thumbnails_start(window);
}

void ui_clip_details_loaded(ui::MainWindow&, ClipDetails details) {
    auto& state = library_state();
    if (!state || !state->model) return;
    const auto row = row_of(*state, details.path);
    if (!row) return;
    QImage image;
    if (details.thumbnail) {
        image = rgb_image(details.thumbnail->pixels, details.thumbnail->width, details.thumbnail->height);
    }
    if (image.isNull()) {
        state->failed.insert(details.path);
        return;
    }
    if (!state->kept.contains(*row) || *row >= state->model->size()) return;
    ClipRow loaded = state->model->at(*row);
    loaded.thumbnail = std::move(image);
    loaded.duration = QString::fromStdString(library_duration_text(details.thumbnail->duration));
    loaded.has_thumbnail = true;
    loaded.details_from = details.stamp;
    state->model->set_row(*row, std::move(loaded));
}

std::optional<ClipRow> library_row(int index) {
    auto& state = library_state();
    if (!state || !state->model || index < 0 || static_cast<std::size_t>(index) >= state->model->size()) {
        return std::nullopt;
    }
    return state->model->at(static_cast<std::size_t>(index));
}

std::optional<fs::path> clip_path_at(int index) {
    auto& state = library_state();
    if (!state || index < 0 || static_cast<std::size_t>(index) >= state->paths.size()) return std::nullopt;
    return state->paths[static_cast<std::size_t>(index)];
}

void install_clip_row_handlers(ui::MainWindow& window) {
    auto& callbacks = window.props().callbacks;
    callbacks.show_in_folder.install([](int row) {
        if (auto path = clip_path_at(row)) reveal_in_explorer(*path);
    });
    callbacks.delete_clip.install(weak_ui_handler(WeakWindow(window), [](ui::MainWindow& target, int row) {
        auto& state = library_state();
        const bool confirmed = state && state->pending_delete && row == target.props().delete_index();
        const auto path = confirmed ? state->pending_delete : clip_path_at(row);
        if (!path) return;
        const WeakWindow weak(target);
        // The user's own deletion: its notice and the rescan come whatever they did since.
        const bool started = start_thread("", [clip = *path, weak] {
            delete_clip_thread(clip, [&weak](Result<void> result) {
                invoke_on_ui_thread(weak, [result](ui::MainWindow& window) { ui_clip_deleted(window, result); });
            });
        });
        if (!started) {
            ui_notice_now(target, QStringLiteral("Could not delete clip: cannot start the thread"), 2);
        }
    }));
}

void ui_clip_deleted(ui::MainWindow& window, const Result<void>& result) {
    const NoticeText notice = clip_deleted_notice(result);
    ui_notice_now(window, QString::fromStdString(notice.text), notice.kind);
    library_refresh(window);
}

void library_set_thumbnail_source(ThumbnailSource source) { thumbnail_source() = std::move(source); }

}  // namespace galvony
