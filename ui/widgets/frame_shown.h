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

class QWindow;

namespace galvony::ui {

// Tells when what a window has drawn is on the screen, for controls that must take only the clicks
// made after the user could see them. The window reads a click only after the frame it is drawing,
// so a click made while that frame was drawn is read after it: on X the frame is followed by a
// marker through the server, and whatever input the server made before the marker was made before
// the frame was shown. The marker comes back stamped with the server's time, the clock input is
// stamped with, so how long a frame was on the screen before a click is known too. Elsewhere the
// frame counts as shown once it is handed over, at no known time.
class FrameShown final : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT

public:
    // When a frame was on the screen, in the server's time; none off X.
    using ShownAt = std::optional<std::uint32_t>;

    // The one of this window, made on first use; it goes with the window. Only a window of Qt Quick
    // hands over frames; what any window has drawn so far can be waited for.
    static FrameShown& of(QWindow& window);
    // Whether frames and input are told apart on the server's clock.
    static bool on_server_clock();
    ~FrameShown() override;

    // `shown` runs once the next frame the window hands over is on the screen, before the window
    // takes any input made after it; not when `owner` is gone by then.
    void after_next_frame(QObject* owner, std::function<void()> shown);
    void after_next_frame(QObject* owner, std::function<void(ShownAt)> shown);
    // The same for what the window has drawn so far.
    void after_drawn(QObject* owner, std::function<void(ShownAt)> shown);
    // Answers the frames shown before input made at `made_at` (server time), as the window does
    // before it takes that input: for whoever sees the input first.
    void catch_up(quint64 made_at);

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override;

signals:
    // A frame of Qt Quick is handed over: the items lie as it shows them, and `after_next_frame`
    // called now waits for this frame.
    void handing_over();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Waiter {
        QPointer<QObject> owner;
        std::function<void(ShownAt)> shown;
    };
    // Frames on their way to the screen, each with the waiters it answers; `server_time` is known
    // once its marker came back.
    struct Frame {
        std::vector<Waiter> waiters;
        ShownAt server_time;
    };

    explicit FrameShown(QWindow& window);
    void frame_handed_over();
    // Sends a marker behind what the window has drawn; its time answers `waiters`.
    void hand_over(std::vector<Waiter> waiters);
    void marker_back(std::uint32_t server_time);
    // Runs the waiters of the frames shown before input made at `made_at` (server time); without
    // one, of every frame whose marker is back.
    void answer(std::optional<std::uint32_t> made_at);
    static void run(std::vector<Waiter> waiters, ShownAt server_time);

    std::vector<Waiter> waiting_;
    std::deque<Frame> frames_;
    // The X connection's parts of the marker; none on other platforms.
    struct X11;
    std::unique_ptr<X11> x11_;
};

}  // namespace galvony::ui
