#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QPointer>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QQuickWindow;

namespace galvony::ui {

// Tells when what a window has drawn is on the screen, for controls that must take only the clicks
// made after the user could see them. The window reads a click only after the frame it is drawing,
// so a click made while that frame was drawn is read after it: on X the frame is followed by a
// marker through the server, and whatever input the server made before the marker was made before
// the frame was shown. Elsewhere the frame counts as shown once it is handed over.
class FrameShown final : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT

public:
    // The one of this window, made on first use; it goes with the window.
    static FrameShown& of(QQuickWindow& window);
    ~FrameShown() override;

    // `shown` runs once the next frame the window hands over is on the screen, before the window
    // takes any input made after it; not when `owner` is gone by then.
    void after_next_frame(QObject* owner, std::function<void()> shown);

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Waiter {
        QPointer<QObject> owner;
        std::function<void()> shown;
    };
    // Frames on their way to the screen, each with the waiters it answers; `server_time` is known
    // once its marker came back.
    struct Frame {
        std::vector<Waiter> waiters;
        std::optional<std::uint32_t> server_time;
    };

    explicit FrameShown(QQuickWindow& window);
    void frame_handed_over();
    void marker_back(std::uint32_t server_time);
    // Runs the waiters of the frames shown before input made at `made_at` (server time); without
    // one, of every frame whose marker is back.
    void answer(std::optional<std::uint32_t> made_at);
    static void run(std::vector<Waiter> waiters);

    std::vector<Waiter> waiting_;
    std::deque<Frame> frames_;
    // The X connection's parts of the marker; none on other platforms.
    struct X11;
    std::unique_ptr<X11> x11_;
};

}  // namespace galvony::ui
