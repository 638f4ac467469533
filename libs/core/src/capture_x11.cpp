// Screen and window capture on X11: MIT-SHM grabs of the root window (desktop) or of a window's
// composite pixmap (window), driven by XDamage, on the thread "galvony-capture".
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "galvony/core/capture.h"
#include "galvony/core/clock.h"
#include "galvony/platform/thread_name.h"
#include "prefault.h"

namespace galvony::core {

namespace {

// Captures an X11 screen or one window into frames that readers take from a shared FrameSlot.
// capture_create() builds an X11Capture, whose open() checks the extensions, picks the area and
// size, creates a damage object and starts a thread. That thread loops in run(): handle() turns X
// events into flags, and when a change is pending grab() copies the pixels into one of two
// GrabBuffers, blends the cursor and stores the frame. Flags such as dirty_ and pixmap_stale_
// belong to that thread; the rest of the program learns of an end through gone_ and halt_. close()
// joins the thread before it frees any X resource.
struct FreeDeleter {
    void operator()(void* pointer) const { std::free(pointer); }
};
// Owns a reply or error from xcb, which allocates them with malloc, so they must go back through
// free() and not delete. Passing nullptr for a failed request is fine and leaves the holder empty.
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

struct ConnectionDeleter {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionDeleter>;

// A single failure is tolerated because the screen may just have changed size; the third in a row
// without a change of area halts the capture.
constexpr int k_max_failed_grabs = 3;

ErrorReport not_supported() { return ErrorReport("screen capture is not supported on this system"); }

// The table index is the core protocol error code, so 9 gives "BadDrawable" and 11 gives
// "BadAlloc". Codes of 18 and above, which include extension errors, become "X error" with the
// number kept in the report. A null error counts as code 0 with an empty name.
ErrorReport x11_error(const xcb_generic_error_t* error) {
    static constexpr std::array<const char*, 18> k_names = {
        "",          "BadRequest", "BadValue",         "BadWindow",   "BadPixmap",
        "BadAtom",   "BadCursor",  "BadFont",          "BadMatch",    "BadDrawable",
        "BadAccess", "BadAlloc",   "BadColormap",      "BadGContext", "BadIDChoice",
        "BadName",   "BadLength",  "BadImplementation"};
    const unsigned code = error ? error->error_code : 0;
    const char* name = code < k_names.size() ? k_names[code] : "X error";
    return ErrorReport::from_code(name, code);
}

struct MonitorRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool primary = false;
    // The right and bottom edges are exclusive: a monitor at x 1920 with width 1920 covers 1920 to
    // 3839, so neighbouring monitors never both claim a pixel on their shared edge.
    bool contains(std::int32_t px, std::int32_t py) const {
        return px >= x && py >= y && px < x + width && py < y + height;
    }
};

// An empty list means that RandR is absent, too old or did not answer, and callers must have a
// fallback for it.
std::vector<MonitorRect> randr_monitors(xcb_connection_t* connection, xcb_window_t root) {
    std::vector<MonitorRect> monitors;
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(connection, &xcb_randr_id);
    if (!randr || !randr->present) {
        return monitors;
    }
    Reply<xcb_randr_query_version_reply_t> version(
        xcb_randr_query_version_reply(connection, xcb_randr_query_version(connection, 1, 5), nullptr));
    // Monitor requests came with RandR 1.5, so a 1.4 server is turned away here while any 2.x
    // would pass.
    if (!version || (version->major_version == 1 && version->minor_version < 5)) {
        return monitors;
    }
    // The last argument, 1, asks for active monitors only.
    Reply<xcb_randr_get_monitors_reply_t> reply(
        xcb_randr_get_monitors_reply(connection, xcb_randr_get_monitors(connection, root, 1), nullptr));
    if (!reply) {
        return monitors;
    }
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
        monitors.push_back(MonitorRect{it.data->x, it.data->y, it.data->width, it.data->height, it.data->primary != 0});
    }
    return monitors;
}

// The part of the root window the desktop target records: the primary output, else the output containing
// (0, 0), else the whole root window.
MonitorRect desktop_area(xcb_connection_t* connection, xcb_window_t root) {
    const auto monitors = randr_monitors(connection, root);
    auto chosen = std::find_if(monitors.begin(), monitors.end(), [](const MonitorRect& m) { return m.primary; });
    if (chosen == monitors.end()) {
        chosen = std::find_if(monitors.begin(), monitors.end(), [](const MonitorRect& m) { return m.contains(0, 0); });
    }
    if (chosen != monitors.end()) {
        return *chosen;
    }
    // Reached when no monitor is primary and none covers the origin, or when the list is empty. If
    // this query fails too, the area is 0 by 0, which open() rejects and grab() skips.
    Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, root), nullptr));
    return MonitorRect{0, 0, geometry ? geometry->width : 0, geometry ? geometry->height : 0, false};
}

// A grab buffer: shared memory the X server writes into, or plain memory when MIT-SHM is missing.
class GrabBuffer final : public FrameBuffer {
public:
    // Returns nullptr when the shared segment cannot be created, mapped or attached by the server.
    // With shm false the buffer is ordinary memory and segment() stays 0, which is how other code
    // knows that there is nothing to detach on the server.
    static std::shared_ptr<GrabBuffer> make(xcb_connection_t* connection, bool shm, std::size_t size) {
        auto buffer = std::shared_ptr<GrabBuffer>(new GrabBuffer());
        buffer->size_ = size;
        if (!shm) {
            buffer->memory_.resize(size);
            return buffer;
        }
        const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (id < 0) {
            return nullptr;
        }
        void* address = shmat(id, nullptr, 0);
        // shmat() reports failure as -1 and not as null. The segment has no attachment at this
        // point, so it must be removed by hand or it would outlive the process.
        if (address == reinterpret_cast<void*>(-1)) {
            shmctl(id, IPC_RMID, nullptr);
            return nullptr;
        }
        // Stored before the server is asked to attach, so that on a later failure the destructor
        // already knows what to unmap.
        buffer->shm_address_ = static_cast<std::uint8_t*>(address);
        prefault_pages(address, size);
        buffer->segment_ = xcb_generate_id(connection);
        // The checked request waits for the server's answer. The removal below must come after it,
        // because the server can only attach while the id still exists. The final 0 asks for a
        // writable attachment, which the server needs to put pixels there.
        Reply<xcb_generic_error_t> error(
            xcb_request_check(connection, xcb_shm_attach_checked(connection, buffer->segment_, id, 0)));
        // Marked for removal at once: the segment goes away with the last attachment, even after a crash.
        shmctl(id, IPC_RMID, nullptr);
        if (error) {
            // The server never attached this id, so it must not be taken for one that needs
            // detaching.
            buffer->segment_ = 0;
            return nullptr;
        }
        return buffer;
    }

    // Undoes this process's mapping only. The server's attachment is a separate one, ended by
    // xcb_shm_detach in grab() or release_buffers(), or by the end of the connection.
    ~GrabBuffer() override {
        if (shm_address_) {
            shmdt(shm_address_);
        }
    }

    std::uint8_t* data() override { return shm_address_ ? shm_address_ : memory_.data(); }
    std::size_t capacity() const override { return size_; }
    xcb_shm_seg_t segment() const { return segment_; }

private:
    GrabBuffer() = default;
    std::uint8_t* shm_address_ = nullptr;
    xcb_shm_seg_t segment_ = 0;
    std::vector<std::uint8_t> memory_;
    std::size_t size_ = 0;
};

// Premultiplied ARGB cursor over BGRX pixels.
void blend_cursor(const xcb_xfixes_get_cursor_image_reply_t& cursor, const std::uint32_t* image, std::int32_t origin_x,
                  std::int32_t origin_y, std::uint8_t* pixels, std::int32_t stride, std::int32_t width,
                  std::int32_t height) {
    // The reported cursor position is that of its hotspot, in root coordinates. With x 100,
    // hotspot 4 and a picture origin of 50, the cursor image starts at column 46 of the picture.
    // The result may be negative, so each row and column is clipped below.
    const std::int32_t left = cursor.x - cursor.xhot - origin_x;
    const std::int32_t top = cursor.y - cursor.yhot - origin_y;
    for (std::int32_t row = 0; row < cursor.height; ++row) {
        const std::int32_t y = top + row;
        if (y < 0 || y >= height) {
            continue;
        }
        for (std::int32_t column = 0; column < cursor.width; ++column) {
            const std::int32_t x = left + column;
            if (x < 0 || x >= width) {
                continue;
            }
            // The cursor image is packed row by row without padding, so its width is also its
            // stride.
            const std::uint32_t argb = image[row * cursor.width + column];
            const std::uint32_t alpha = argb >> 24;
            if (alpha == 0) {
                continue;
            }
            std::uint8_t* pixel = pixels + static_cast<std::ptrdiff_t>(y) * stride + 4 * x;
            // Both formats hold blue, green and red from the lowest byte up on the little-endian
            // layout that check_pixel_format() demands, so one index serves both. The fourth byte
            // is left as it was.
            for (int channel = 0; channel < 3; ++channel) {
                const std::uint32_t source = (argb >> (8 * channel)) & 0xff;
                // The source is already multiplied by alpha, so only the background is scaled.
                // With alpha 128, source 100 and background 200 this gives 100 + 200 * 127 / 255 =
                // 199.
                pixel[channel] = static_cast<std::uint8_t>(source + pixel[channel] * (255 - alpha) / 255);
            }
        }
    }
}

// The connection is used by open() before the thread starts, by the capture thread while it runs,
// and by close() after the join. Code that adds X calls should keep to this order, since the
// capture thread's state has no lock.
class X11Capture final : public Capture {
public:
    // fps must not be 0 because it is a divisor; capture_create() replaces 0 with 1. The shortest
    // gap between grabs is half a frame period in units of 100 ns: 60 fps gives 166666 / 2 =
    // 83333, about 8.3 ms.
    X11Capture(CaptureTarget target, bool cursor, std::uint32_t fps, ItemClosedFlag item_closed)
        : target_(target),
          cursor_(cursor),
          item_closed_(std::move(item_closed)),
          min_interval_100ns_(static_cast<std::int64_t>(10'000'000 / fps) / 2),
          slot_(std::make_shared<FrameSlot>()) {}

    // Also cleans up after an open() that failed halfway, since close() tests each resource before
    // releasing it.
    ~X11Capture() override { close(); }

    Result<void> open();

    CaptureSize size() const override { return size_; }
    const std::shared_ptr<FrameSlot>& frame_slot() const override { return slot_; }
    bool wait_frame(std::uint64_t last_generation, Duration timeout) override {
        return capture_wait_frame(*slot_, last_generation, timeout);
    }
    // Turns false when the window is destroyed and also when the connection to the X server is
    // lost, for a desktop target too.
    bool target_exists() override { return !gone_.load(); }
    // Hands out a copy made under the lock, because the capture thread may be writing the reason
    // at the same moment.
    std::optional<CaptureHalt> halted() override {
        std::lock_guard<std::mutex> guard(halt_mutex_);
        return halt_;
    }
    void close() override;

private:
    Result<void> check_extensions();
    Result<void> open_window();
    void open_desktop();
    void watch_screen();
    void follow_screen();
    void release_buffers();
    void halt(CaptureHalt why);
    Result<void> check_pixel_format(std::uint8_t depth);

    void run();
    void handle(const xcb_generic_event_t& event);
    bool window_hidden();
    void name_pixmap();
    void grab();
    void mark_gone();

    CaptureTarget target_;
    bool cursor_;
    ItemClosedFlag item_closed_;
    std::int64_t min_interval_100ns_;
    std::shared_ptr<FrameSlot> slot_;
    // Set once while opening and not changed afterwards. Frames carry their own width and height,
    // which follow source_width_ and source_height_ and may differ from this.
    CaptureSize size_;

    Connection connection_;
    xcb_window_t root_ = 0;
    // False makes grab() fetch the image over the connection and copy it, instead of letting the
    // server write into shared memory.
    bool shm_ = false;
    // First event number the server gave to XDamage; handle() adds the notification's offset to
    // recognise it.
    std::uint8_t damage_event_ = 0;
    xcb_damage_damage_t damage_ = 0;
    xcb_atom_t wm_state_ = 0;
    xcb_atom_t net_wm_state_ = 0;
    xcb_atom_t net_wm_state_hidden_ = 0;
    // An eventfd that close() writes to, so that the capture thread wakes from poll(). -1 while
    // there is none.
    int stop_fd_ = -1;
    std::thread thread_;
    bool closed_ = false;
    std::atomic<bool> gone_{false};
    std::mutex halt_mutex_;
    std::optional<CaptureHalt> halt_;  // guarded by halt_mutex_; set once, by the capture thread

    // Capture thread only, after open().
    std::int32_t grab_x_ = 0;  // desktop: the monitor's place on the root window
    std::int32_t grab_y_ = 0;
    std::int32_t source_width_ = 0;  // what one grab covers
    std::int32_t source_height_ = 0;
    // The window's border width. The composite pixmap includes the border, so grabs start this
    // many pixels in from its left and top.
    std::int32_t border_ = 0;
    xcb_pixmap_t pixmap_ = 0;
    // Set when the named pixmap may no longer show the window, after a resize, a map or a failed
    // grab; name_pixmap() clears it on success.
    bool pixmap_stale_ = true;
    bool mapped_ = true;
    bool hidden_ = false;
    bool dirty_ = true;             // the first frame is grabbed without waiting for a change
    std::uint8_t randr_event_ = 0;  // 0: RandR events are not watched
    bool screen_dirty_ = false;     // the screen's layout may have changed since the area was chosen
    int failed_grabs_ = 0;          // desktop grabs that failed in a row on an unchanged screen
    // The two take turns: while the slot holds the last frame in one, the next grab fills the
    // other.
    std::array<std::shared_ptr<GrabBuffer>, 2> buffers_;
    std::size_t next_buffer_ = 0;
};

// The 0 for only_if_exists makes the server create an unknown name, so XCB_ATOM_NONE comes back
// only when the request fails.
xcb_atom_t intern(xcb_connection_t* connection, const char* name) {
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

Result<void> X11Capture::check_extensions() {
    xcb_connection_t* c = connection_.get();
    // Prefetching sends all four queries before the first answer is awaited, which saves a round
    // trip for each extension after the first.
    xcb_prefetch_extension_data(c, &xcb_damage_id);
    xcb_prefetch_extension_data(c, &xcb_xfixes_id);
    xcb_prefetch_extension_data(c, &xcb_shm_id);
    xcb_prefetch_extension_data(c, &xcb_composite_id);
    const auto* damage = xcb_get_extension_data(c, &xcb_damage_id);
    const auto* xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
    const auto* composite = xcb_get_extension_data(c, &xcb_composite_id);
    // XDamage and XFixes are required for both kinds of target, Composite only for a window. A
    // missing MIT-SHM is no error and merely leaves shm_ false.
    if (!damage || !damage->present || !xfixes || !xfixes->present) {
        return not_supported();
    }
    if (target_.kind == CaptureTarget::Kind::Window && (!composite || !composite->present)) {
        return not_supported();
    }
    // Both must be asked for their version before use; XDamage also needs XFixes to be set up.
    Reply<xcb_xfixes_query_version_reply_t> xfixes_version(
        xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
    Reply<xcb_damage_query_version_reply_t> damage_version(
        xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
    if (!xfixes_version || !damage_version) {
        return not_supported();
    }
    if (target_.kind == CaptureTarget::Kind::Window) {
        Reply<xcb_composite_query_version_reply_t> composite_version(
            xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 2), nullptr));
        if (!composite_version) {
            return not_supported();
        }
    }
    damage_event_ = damage->first_event;
    const auto* shm = xcb_get_extension_data(c, &xcb_shm_id);
    if (shm && shm->present) {
        Reply<xcb_shm_query_version_reply_t> shm_version(
            xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
        shm_ = shm_version != nullptr;
    }
    return {};
}

// Accepts only little-endian images with 32 bits for each pixel at the given depth. grab() relies
// on it for its stride of width * 4, and blend_cursor() for its byte order. Depth and storage size
// differ: depth 24 is accepted when the server pads it to 32 bits.
Result<void> X11Capture::check_pixel_format(std::uint8_t depth) {
    const xcb_setup_t* setup = xcb_get_setup(connection_.get());
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
        return ErrorReport("the X display's pixel format is not supported");
    }
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
        if (it.data->depth == depth) {
            if (it.data->bits_per_pixel == 32) {
                return {};
            }
            break;
        }
    }
    return ErrorReport("the X display's pixel format is not supported");
}

void X11Capture::open_desktop() {
    const MonitorRect area = desktop_area(connection_.get(), root_);
    grab_x_ = area.x;
    grab_y_ = area.y;
    source_width_ = area.width;
    source_height_ = area.height;
    size_ = CaptureSize{source_width_, source_height_};
}

// Mode switches (games going full screen), outputs plugged in or out and a new primary output all arrive
// as RandR notifications on the root window.
void X11Capture::watch_screen() {
    xcb_connection_t* c = connection_.get();
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
    if (!randr || !randr->present) {
        return;
    }
    // A non-zero value also switches on the RandR branch in handle(). Without RandR it stays 0 and
    // the layout is looked at again only after a failed grab.
    randr_event_ = randr->first_event;
    xcb_randr_select_input(c, root_,
                           XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                               XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE | XCB_RANDR_NOTIFY_MASK_RESOURCE_CHANGE);
}

// Chooses the desktop area again after a mode switch, a move or a new primary output. A new size is a new
// content size: the grab buffers are made again for it, while the recorder goes on at the output size it
// started with and letterboxes the picture into it.
void X11Capture::follow_screen() {
    screen_dirty_ = false;
    const MonitorRect area = desktop_area(connection_.get(), root_);
    if (area.width != source_width_ || area.height != source_height_) {
        release_buffers();
        source_width_ = area.width;
        source_height_ = area.height;
        // The count is reset only when the area really changed. A failed grab itself leads here
        // through screen_dirty_, so resetting it every time would keep it from ever reaching
        // k_max_failed_grabs.
        failed_grabs_ = 0;
    } else if (area.x != grab_x_ || area.y != grab_y_) {
        failed_grabs_ = 0;
    }
    grab_x_ = area.x;
    grab_y_ = area.y;
    // The new area needs a picture even if nothing on it is drawn again.
    dirty_ = true;
}

void X11Capture::halt(CaptureHalt why) {
    {
        std::lock_guard<std::mutex> guard(halt_mutex_);
        // The first reason is kept and later ones are dropped. The wake-up below comes after the
        // lock is released, so a woken reader that calls halted() does not run into a mutex still
        // held here.
        if (!halt_) {
            halt_ = std::move(why);
        }
    }
    capture_wake(*slot_);
}

// Checks the window, redirects it off screen, records its present state and chooses the capture
// size. The event mask is set before the hidden state is read, so a property change after that
// reading still arrives as an event.
Result<void> X11Capture::open_window() {
    xcb_connection_t* c = connection_.get();
    const xcb_window_t window = target_.window;
    if (window == 0) {
        return window_missing_error(window);
    }
    Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
    Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
    if (!attributes || !geometry) {
        return window_missing_error(window);
    }
    if (auto format = check_pixel_format(geometry->depth); !format) {
        return std::move(format).error().context("window " + window_hex(window) + " cannot be captured");
    }
    wm_state_ = intern(c, "WM_STATE");
    net_wm_state_ = intern(c, "_NET_WM_STATE");
    net_wm_state_hidden_ = intern(c, "_NET_WM_STATE_HIDDEN");

    // Our own mask on the window: it does not disturb its owner's.
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c, window, XCB_CW_EVENT_MASK, &mask);
    // Redirection gives the window its own off-screen pixmap, so it can be grabbed while other
    // windows cover it. In automatic mode the server still paints it on the screen. The checked
    // form is used because failure here ends the opening.
    Reply<xcb_generic_error_t> redirect(
        xcb_request_check(c, xcb_composite_redirect_window_checked(c, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC)));
    if (redirect) {
        // The window may have gone between the questions above and here.
        Reply<xcb_get_window_attributes_reply_t> again(
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
        if (!again) {
            return window_missing_error(window);
        }
        return x11_error(redirect.get()).context("window " + window_hex(window) + " cannot be captured");
    }
    // Viewable is stricter than mapped: every ancestor has to be mapped as well.
    mapped_ = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    hidden_ = window_hidden();
    border_ = geometry->border_width;
    source_width_ = geometry->width;
    source_height_ = geometry->height;

    if (geometry->width >= 128 && geometry->height >= 128 && mapped_ && !hidden_) {
        size_ = CaptureSize{geometry->width, geometry->height};
        return {};
    }
    // A small or minimised window is sized to its monitor, so it has room when it is restored or grows.
    const auto monitors = randr_monitors(c, root_);
    if (monitors.empty()) {
        return ErrorReport("no monitor found").context("cannot size a minimised window");
    }
    Reply<xcb_translate_coordinates_reply_t> place(
        xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, root_, 0, 0), nullptr));
    // The centre of the window in root coordinates. If its place is unknown, the root's origin
    // stands in for the window's corner.
    const std::int32_t cx = (place ? place->dst_x : 0) + geometry->width / 2;
    const std::int32_t cy = (place ? place->dst_y : 0) + geometry->height / 2;
    // Squared distance from the centre to the nearest pixel of a monitor, 0 when the centre lies
    // on it. For a monitor from 0 to 1919, a centre at x 2000 gives dx = 2000 - 1919 = 81. The
    // squares are 64-bit, and on a tie the first monitor listed wins.
    auto distance = [&](const MonitorRect& m) {
        const std::int64_t dx = cx < m.x ? m.x - cx : (cx >= m.x + m.width ? cx - (m.x + m.width - 1) : 0);
        const std::int64_t dy = cy < m.y ? m.y - cy : (cy >= m.y + m.height ? cy - (m.y + m.height - 1) : 0);
        return dx * dx + dy * dy;
    };
    const auto nearest = std::min_element(monitors.begin(), monitors.end(),
                                          [&](const auto& a, const auto& b) { return distance(a) < distance(b); });
    size_ = CaptureSize{nearest->width, nearest->height};
    return {};
}

// Everything the capture thread reads is set up before the thread is started last. On an early
// return the members keep what was made so far, and close() releases it.
Result<void> X11Capture::open() {
    int screen_number = 0;
    connection_.reset(xcb_connect(nullptr, &screen_number));
    // xcb_connect() returns an object even when it fails, so the error state has to be asked for.
    if (!connection_ || xcb_connection_has_error(connection_.get())) {
        return not_supported();
    }
    xcb_connection_t* c = connection_.get();
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    // The display string may name a screen other than the first; the iterator moves on to that
    // one.
    for (int i = 0; i < screen_number && screens.rem; ++i) {
        xcb_screen_next(&screens);
    }
    if (!screens.rem) {
        return not_supported();
    }
    root_ = screens.data->root;
    if (auto extensions = check_extensions(); !extensions) {
        return extensions;
    }
    if (target_.kind == CaptureTarget::Kind::Window) {
        if (auto opened = open_window(); !opened) {
            return opened;
        }
    } else {
        if (auto format = check_pixel_format(screens.data->root_depth); !format) {
            return format;
        }
        open_desktop();
        watch_screen();
    }
    if (size_.width < 1 || size_.height < 1) {
        return not_supported();
    }
    const xcb_drawable_t watched = target_.kind == CaptureTarget::Kind::Window ? target_.window : root_;
    damage_ = xcb_generate_id(c);
    // At this level the server reports only when the damage goes from empty to non-empty, then
    // stays silent until run() subtracts it. One event may therefore stand for many drawings,
    // which is enough to set dirty_.
    xcb_damage_create(c, damage_, watched, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    // The server reports the new damage object once at once; a round trip puts that report in the queue
    // before the first grab, instead of asking for a second grab just after it.
    Reply<xcb_get_input_focus_reply_t> sync(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

    stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0) {
        return ErrorReport::from_errno(errno).context("cannot start capturing");
    }
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& error) {
        return ErrorReport::from_code(error.what(), static_cast<std::uint32_t>(error.code().value()));
    }
    return {};
}

// May be called again, since closed_ ends a second call at once. The thread is joined first,
// because everything released afterwards is used by it without a lock.
void X11Capture::close() {
    if (closed_) {
        return;
    }
    closed_ = true;
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        // An eventfd takes exactly eight bytes. The value stays readable, so the thread sees it
        // even if it was not yet in poll().
        [[maybe_unused]] const auto written = write(stop_fd_, &one, sizeof one);
        thread_.join();
    }
    if (stop_fd_ >= 0) {
        ::close(stop_fd_);
        stop_fd_ = -1;
    }
    slot_->clear();
    // On a broken connection the requests would go nowhere, and the server frees a lost client's
    // resources by itself.
    if (connection_ && !xcb_connection_has_error(connection_.get())) {
        xcb_connection_t* c = connection_.get();
        if (damage_) {
            xcb_damage_destroy(c, damage_);
        }
        if (pixmap_) {
            xcb_free_pixmap(c, pixmap_);
        }
        // A destroyed window has no redirection left to undo, and naming it would only cause an
        // error.
        if (target_.kind == CaptureTarget::Kind::Window && !gone_.load()) {
            xcb_composite_unredirect_window(c, target_.window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        }
        release_buffers();
        // Our requests must reach the server before the window's owner can see it back as it was.
        Reply<xcb_get_input_focus_reply_t> sync(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }
    buffers_ = {};
    // Disconnects after the buffers are dropped and the requests above have been sent.
    connection_.reset();
}

// A buffer the slot still holds stays readable: only the server lets go of it here.
void X11Capture::release_buffers() {
    xcb_connection_t* c = connection_.get();
    for (auto& buffer : buffers_) {
        // Segment 0 marks plain memory, which the server never attached. Dropping the reference
        // below unmaps the memory only when no frame shares it any more.
        if (buffer && buffer->segment() && c && !xcb_connection_has_error(c)) {
            xcb_shm_detach(c, buffer->segment());
        }
        buffer.reset();
    }
}

// True if either WM_STATE says iconic or _NET_WM_STATE lists the hidden atom, as a window manager
// may set just one of them. A missing property or a failed reply counts as not hidden.
bool X11Capture::window_hidden() {
    xcb_connection_t* c = connection_.get();
    const xcb_window_t window = target_.window;
    // Both requests are sent before the first reply is awaited, so they share one round trip.
    // Lengths are in 32-bit units: two for WM_STATE, up to 64 atoms for the other.
    auto wm_state_cookie = xcb_get_property(c, 0, window, wm_state_, XCB_ATOM_ANY, 0, 2);
    auto net_state_cookie = xcb_get_property(c, 0, window, net_wm_state_, XCB_ATOM_ATOM, 0, 64);
    Reply<xcb_get_property_reply_t> wm_state(xcb_get_property_reply(c, wm_state_cookie, nullptr));
    Reply<xcb_get_property_reply_t> net_state(xcb_get_property_reply(c, net_state_cookie, nullptr));
    bool hidden = false;
    constexpr std::uint32_t k_iconic_state = 3;
    if (wm_state && wm_state->format == 32 && xcb_get_property_value_length(wm_state.get()) >= 4) {
        hidden = *static_cast<const std::uint32_t*>(xcb_get_property_value(wm_state.get())) == k_iconic_state;
    }
    if (net_state && net_state->format == 32) {
        const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(net_state.get()));
        // The length is in bytes, so 12 bytes mean three atoms.
        const int count = xcb_get_property_value_length(net_state.get()) / 4;
        hidden = hidden || std::find(atoms, atoms + count, net_wm_state_hidden_) != atoms + count;
    }
    return hidden;
}

void X11Capture::mark_gone() {
    // The exchange lets only the first call through, so item_closed_ is stored once however many
    // checks notice the loss.
    if (!gone_.exchange(true)) {
        item_closed_->store(true);
    }
}

// Only records what changed; run() acts on the flags after the queue is empty, so a burst of
// events leads to one grab.
void X11Capture::handle(const xcb_generic_event_t& event) {
    // The top bit marks events sent by another client with SendEvent and is no part of the type.
    // Errors of unchecked requests also come through this queue, as type 0, and match nothing
    // below.
    const std::uint8_t type = event.response_type & 0x7f;
    if (type == damage_event_ + XCB_DAMAGE_NOTIFY) {
        dirty_ = true;
        return;
    }
    if (randr_event_ != 0 &&
        (type == randr_event_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY || type == randr_event_ + XCB_RANDR_NOTIFY)) {
        screen_dirty_ = true;
        return;
    }
    if (target_.kind != CaptureTarget::Kind::Window) {
        return;
    }
    switch (type) {
        case XCB_DESTROY_NOTIFY:
            if (reinterpret_cast<const xcb_destroy_notify_event_t&>(event).window == target_.window) {
                mark_gone();
            }
            break;
        case XCB_CONFIGURE_NOTIFY: {
            const auto& configure = reinterpret_cast<const xcb_configure_notify_event_t&>(event);
            // Plain moves send this event too, but leave the pixmap valid, so only a change of
            // size or border counts.
            if (configure.window == target_.window &&
                (configure.width != source_width_ || configure.height != source_height_ ||
                 configure.border_width != border_)) {
                source_width_ = configure.width;
                source_height_ = configure.height;
                border_ = configure.border_width;
                // The composite pixmap belongs to one size; a resized window gets a new one.
                pixmap_stale_ = true;
                dirty_ = true;
            }
            break;
        }
        case XCB_MAP_NOTIFY:
            if (reinterpret_cast<const xcb_map_notify_event_t&>(event).window == target_.window) {
                mapped_ = true;
                pixmap_stale_ = true;
                dirty_ = true;
            }
            break;
        case XCB_UNMAP_NOTIFY:
            if (reinterpret_cast<const xcb_unmap_notify_event_t&>(event).window == target_.window) {
                // dirty_ is left alone: run() holds back grabs while the window is unmapped, and
                // the next map event asks for a fresh one.
                mapped_ = false;
            }
            break;
        case XCB_PROPERTY_NOTIFY: {
            const auto& property = reinterpret_cast<const xcb_property_notify_event_t&>(event);
            if (property.window == target_.window && (property.atom == wm_state_ || property.atom == net_wm_state_)) {
                const bool was_hidden = hidden_;
                hidden_ = window_hidden();
                // Only the step from hidden to shown asks for a frame; a request already pending
                // is kept.
                dirty_ = dirty_ || (was_hidden && !hidden_);
            }
            break;
        }
        default:
            break;
    }
}

// Gives the window's current contents a pixmap id for grab() to read from. The old name is freed
// first, since it keeps the former pixmap alive on the server. On failure pixmap_ stays 0, which
// makes the next grab() try again.
void X11Capture::name_pixmap() {
    xcb_connection_t* c = connection_.get();
    if (pixmap_) {
        xcb_free_pixmap(c, pixmap_);
        pixmap_ = 0;
    }
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    Reply<xcb_generic_error_t> error(
        xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, target_.window, pixmap)));
    if (!error) {
        pixmap_ = pixmap;
        pixmap_stale_ = false;
    }
}

// Makes one frame, or none if the target cannot be read now. run() has already cleared dirty_, so
// a path that wants another try without a new change must set it again, as the failed desktop grab
// does.
void X11Capture::grab() {
    xcb_connection_t* c = connection_.get();
    const bool window = target_.kind == CaptureTarget::Kind::Window;
    if (window && (pixmap_stale_ || !pixmap_)) {
        name_pixmap();
        if (!pixmap_) {
            // Not viewable right now (unmapped, or on its way out); a later map or change brings a frame.
            Reply<xcb_get_window_attributes_reply_t> alive(
                xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, target_.window), nullptr));
            if (!alive) {
                mark_gone();
            }
            return;
        }
    }
    const std::int32_t width = source_width_;
    const std::int32_t height = source_height_;
    if (width < 1 || height < 1) {
        return;
    }
    // The cast comes first, so the product is computed in size_t: 1920 by 1080 needs 8294400
    // bytes.
    const std::size_t bytes = static_cast<std::size_t>(width) * height * 4;
    std::shared_ptr<GrabBuffer>& buffer = buffers_[next_buffer_];
    // A buffer that is large enough is kept when a window shrinks; the frame's own stride and
    // height tell readers which part is used.
    if (!buffer || buffer->capacity() < bytes) {
        if (buffer && buffer->segment()) {
            // Only the server's attachment ends here. A frame that still shares the old buffer
            // keeps it mapped after the replacement below.
            xcb_shm_detach(c, buffer->segment());
        }
        buffer = GrabBuffer::make(c, shm_, bytes);
        if (!buffer) {
            return;
        }
    }

    // Taken before the requests go out, so the stamp marks the start of the grab and not the
    // arrival of its answer.
    const std::int64_t time = system_clock().now_100ns();
    const xcb_drawable_t drawable = window ? pixmap_ : root_;
    const std::int16_t x = static_cast<std::int16_t>(window ? border_ : grab_x_);
    const std::int16_t y = static_cast<std::int16_t>(window ? border_ : grab_y_);
    // Cursor and window place are asked for first, so the three answers come back in one round trip.
    std::optional<xcb_xfixes_get_cursor_image_cookie_t> cursor_cookie;
    std::optional<xcb_translate_coordinates_cookie_t> place_cookie;
    if (cursor_) {
        cursor_cookie = xcb_xfixes_get_cursor_image(c);
        if (window) {
            place_cookie = xcb_translate_coordinates(c, target_.window, root_, 0, 0);
        }
    }
    xcb_generic_error_t* raw_error = nullptr;
    bool grabbed = false;
    if (shm_) {
        // The server writes the pixels into the segment before it replies, so the buffer is
        // complete once the reply is here. The reply itself carries no pixels.
        Reply<xcb_shm_get_image_reply_t> image(xcb_shm_get_image_reply(
            c,
            xcb_shm_get_image(c, drawable, x, y, static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height),
                              ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, buffer->segment(), 0),
            &raw_error));
        grabbed = image != nullptr;
    } else {
        Reply<xcb_get_image_reply_t> image(xcb_get_image_reply(
            c,
            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, x, y, static_cast<std::uint16_t>(width),
                          static_cast<std::uint16_t>(height), ~0u),
            &raw_error));
        // A reply shorter than the expected picture counts as a failed grab, since the copy would
        // read past its end.
        if (image && static_cast<std::size_t>(xcb_get_image_data_length(image.get())) >= bytes) {
            std::memcpy(buffer->data(), xcb_get_image_data(image.get()), bytes);
            grabbed = true;
        }
    }
    Reply<xcb_generic_error_t> error(raw_error);
    // Both answers are collected before the result of the grab is looked at, so no reply is left
    // waiting in xcb when the grab failed.
    Reply<xcb_xfixes_get_cursor_image_reply_t> cursor(
        cursor_cookie ? xcb_xfixes_get_cursor_image_reply(c, *cursor_cookie, nullptr) : nullptr);
    Reply<xcb_translate_coordinates_reply_t> place(
        place_cookie ? xcb_translate_coordinates_reply(c, *place_cookie, nullptr) : nullptr);
    if (!grabbed) {
        if (!window) {
            // A grab outside a screen that just shrank fails before its notification is read; look again.
            // On a screen that did not change, repeated failures mean capture cannot go on.
            screen_dirty_ = true;
            dirty_ = true;
            if (++failed_grabs_ >= k_max_failed_grabs) {
                halt(CaptureHalt{(error ? x11_error(error.get()) : ErrorReport("no picture from the X server"))
                                     .context("cannot grab the screen")});
            }
            return;
        }
        // A vanished window fails the grab before its DestroyNotify may have been read.
        Reply<xcb_get_window_attributes_reply_t> alive(
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, target_.window), nullptr));
        if (!alive) {
            mark_gone();
        } else {
            // The window still exists, so the pixmap is the suspect; it is named again at the next
            // grab.
            pixmap_stale_ = true;
        }
        return;
    }
    failed_grabs_ = 0;
    if (cursor) {
        // Cursor positions are relative to the root, so the picture's own origin there is needed.
        // For a window that is its corner inside the border, the same point where the grab began.
        const std::int32_t origin_x = window ? (place ? place->dst_x : 0) : grab_x_;
        const std::int32_t origin_y = window ? (place ? place->dst_y : 0) : grab_y_;
        blend_cursor(*cursor, xcb_xfixes_get_cursor_image_cursor_image(cursor.get()), origin_x, origin_y,
                     buffer->data(), width * 4, width, height);
    }
    CapturedFrame frame;
    frame.buffer = buffer;
    frame.pixels = buffer->data();
    frame.stride = width * 4;
    frame.width = width;
    frame.height = height;
    frame.time_100ns = time;
    slot_->store(std::move(frame));
    // The slot now holds this buffer; the next grab goes into the other one, which no frame refers to.
    next_buffer_ = 1 - next_buffer_;
}

// Each pass drains the events, applies a changed layout, then either grabs or sleeps until an
// event, the next allowed grab or a stop. It ends on a stop, a halt, a lost connection or a
// failing poll().
void X11Capture::run() {
    set_current_thread_name("galvony-capture");
    xcb_connection_t* c = connection_.get();
    // Far enough in the past for the first grab to be due at once; half the minimum leaves room,
    // so the arithmetic on it does not overflow.
    std::int64_t last_grab = std::numeric_limits<std::int64_t>::min() / 2;
    const int x_fd = xcb_get_file_descriptor(c);
    while (true) {
        while (xcb_generic_event_t* raw = xcb_poll_for_event(c)) {
            Reply<xcb_generic_event_t> event(raw);
            handle(*event);
        }
        if (xcb_connection_has_error(c)) {
            // With the connection lost no further event can arrive, so the target is reported as
            // gone.
            mark_gone();
            return;
        }
        if (screen_dirty_) {
            follow_screen();
        }
        if (halted()) {
            return;
        }
        int timeout_ms = -1;
        // A pending change is kept while the window is unmapped or hidden, and the thread then
        // sleeps without a timeout.
        const bool wanted = dirty_ && !gone_.load() && mapped_ && !hidden_;
        if (wanted) {
            const std::int64_t now = system_clock().now_100ns();
            const std::int64_t next = last_grab + min_interval_100ns_;
            if (now >= next) {
                // Cleared before grabbing, so a change during the grab asks for the next frame.
                xcb_damage_subtract(c, damage_, XCB_NONE, XCB_NONE);
                dirty_ = false;
                last_grab = now;
                grab();
                xcb_flush(c);
                // Goes back to the event queue before sleeping. The replies awaited in grab() may
                // have pulled events into xcb's own queue, where poll() on the socket would not
                // see them.
                continue;
            }
            // Rounds up to whole milliseconds, so the thread does not wake just before the grab is
            // due and spin: 83333 units give 93332 / 10000 = 9 ms.
            timeout_ms = static_cast<int>((next - now + 9'999) / 10'000);
        }
        // xcb holds requests back in its own buffer; without this the server might not see them
        // while the thread sleeps.
        xcb_flush(c);
        std::array<pollfd, 2> fds{pollfd{x_fd, POLLIN, 0}, pollfd{stop_fd_, POLLIN, 0}};
        // A signal is no reason to stop. The loop goes round again and works out a new timeout.
        if (poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR) {
            return;
        }
        if (fds[1].revents & POLLIN) {
            return;
        }
    }
}

}  // namespace

// Returns a capture that is already running, or the error from open(). In the error case the
// half-opened object is destroyed here, and its destructor releases what had been set up.
Result<std::unique_ptr<Capture>> capture_create(const CaptureTarget& target, bool cursor, std::uint32_t fps,
                                                ItemClosedFlag item_closed) {
    auto capture = std::make_unique<X11Capture>(target, cursor, fps == 0 ? 1 : fps, std::move(item_closed));
    if (auto opened = capture->open(); !opened) {
        return std::move(opened).error();
    }
    return std::unique_ptr<Capture>(std::move(capture));
}

}  // namespace galvony::core
