// The editor's pure helpers: track rows, waveform pictures, times and the details line.
#include <algorithm>
#include <cmath>

#include "editor.h"

namespace galvony {

namespace {

// Turns a clip's tracks, sound and times into what the editor page shows, and the page's rows and
// seconds back into values for the player and the export. Rows made by editor_track_rows go into
// the session's model, and editor_track_gains later reads them back in the same order. The
// functions keep no state between calls, so waveform_image can run in the player's report before
// its images are posted to the UI thread.
constexpr int k_waveform_width = 1600;
constexpr int k_waveform_height = 72;

}  // namespace

std::vector<EditorTrackRow> editor_track_rows(std::span<const editor::TrackKind> kinds) {
    std::vector<EditorTrackRow> rows;
    // first() must not ask for more than the span holds, hence the minimum; tracks past the limit
    // get no row.
    for (editor::TrackKind kind : kinds.first(std::min(kinds.size(), k_editor_max_tracks))) {
        EditorTrackRow row;
        switch (kind) {
            case editor::TrackKind::game:
                row.kind = QStringLiteral("game");
                row.label = QStringLiteral("Game audio");
                break;
            case editor::TrackKind::mic:
                row.kind = QStringLiteral("mic");
                row.label = QStringLiteral("Mic");
                break;
            case editor::TrackKind::call:
                row.kind = QStringLiteral("call");
                row.label = QStringLiteral("Discord call");
                break;
        }
        // Added whatever the switch matched, so row i stays track i, which the waveforms and gains
        // rely on.
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<float> editor_track_gains(const EditorTrackModel* rows) {
    std::vector<float> gains;
    if (rows) {
        // A muted row gives 0 but keeps its volume for unmuting. Without a model the list is
        // empty.
        for (const EditorTrackRow& row : rows->rows()) gains.push_back(row.muted ? 0.0f : row.volume);
    }
    return gains;
}

QImage waveform_image(const editor::PcmTrack& track, editor::Duration duration) {
    const double seconds = std::chrono::duration<double>(duration).count();
    // Counts the clip's frames, not the track's, so every waveform spans the same timeline. A zero
    // or negative duration still covers one frame.
    const double frames = std::round(std::max(seconds, 0.0) * editor::k_pcm_frames_per_second);
    const auto covered = static_cast<std::uint64_t>(std::max(frames, 1.0));
    const std::vector<float> peaks = editor::audio_peaks(track, k_waveform_width, covered);

    QImage image(k_waveform_width, k_waveform_height, QImage::Format_RGBA8888);
    image.fill(Qt::transparent);
    const double middle = k_waveform_height / 2.0;
    for (int x = 0; x < k_waveform_width; ++x) {
        // The power lifts quiet sound: a peak of 0.1 gives about 9 pixels of the 36 instead of
        // 3.6. The minimum of 0.5 keeps a thin line through silence.
        const double h = std::max(std::pow(static_cast<double>(peaks[static_cast<std::size_t>(x)]), 0.6) * middle, 0.5);
        for (int y = 0; y < k_waveform_height; ++y) {
            // Softens the edge by how much of the pixel the bar covers. At h 0.5 the two middle
            // rows each get 0.5, so silence shows as a half-transparent line.
            const double coverage = std::clamp(h - std::abs(y + 0.5 - middle) + 0.5, 0.0, 1.0);
            if (coverage > 0) {
                std::uint8_t* pixel = image.scanLine(y) + 4 * x;
                pixel[0] = pixel[1] = pixel[2] = 255;
                pixel[3] = static_cast<std::uint8_t>(coverage * 255);
            }
        }
    }
    return image;
}

editor::Duration secs_to_duration(double seconds) {
    // Written as a negation so that NaN ends here too, along with zero and negative values.
    if (!(seconds > 0)) {
        return editor::Duration(0);
    }
    const double nanoseconds = std::round(seconds * 1e9);
    // As a double the largest count rounds up to 2^63, which no longer fits, so equality has to be
    // caught before the cast. Infinity ends here too.
    if (nanoseconds >= static_cast<double>(editor::Duration::max().count())) {
        return editor::Duration::max();
    }
    return editor::Duration(static_cast<std::int64_t>(nanoseconds));
}

QString format_time(float seconds, bool precise) {
    // Beyond any clip, but inside what the integer arithmetic below holds.
    const double value = std::isfinite(seconds) ? std::clamp(static_cast<double>(seconds), 0.0, 1e12) : 0.0;
    if (!precise) {
        // Rounded before it is split, so 59.6 becomes 1:00 and not 0:60. The precise form does the
        // same with hundredths: 59.996 gives 6000 and so 1:00.00.
        const auto r = static_cast<long long>(std::round(value));
        return QStringLiteral("%1:%2").arg(r / 60).arg(r % 60, 2, 10, QLatin1Char('0'));
    }
    const auto c = static_cast<long long>(std::round(value * 100));
    return QStringLiteral("%1:%2.%3")
        .arg(c / 6000)
        .arg((c / 100) % 60, 2, 10, QLatin1Char('0'))
        .arg(c % 100, 2, 10, QLatin1Char('0'));
}

// Rounds the rate and length to whole numbers: 1920 by 1080 at 59.94 fps and 83.4 seconds reads
// 1920×1080 · 60 fps · 1:23.
QString editor_details_text(const editor::ClipInfo& info) {
    const auto seconds = static_cast<long long>(std::round(std::chrono::duration<double>(info.duration).count()));
    return QStringLiteral("%1×%2 · %3 fps · %4:%5")
        .arg(info.width)
        .arg(info.height)
        .arg(QString::number(info.fps, 'f', 0))
        .arg(seconds / 60)
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

}  // namespace galvony
