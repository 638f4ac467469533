// A window for the detection tests: it says who owns it (_NET_WM_PID), maps itself at the size asked
// for, prints "ready" and stays until its standard input closes.
//
//   test_window <width> <height> [iconic]

#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Interning takes a round trip: the request goes out and the call then waits for the reply. The 0
// asks the server to create the atom if it does not exist yet. The reply is heap memory owned by
// the caller; a null one gives XCB_ATOM_NONE, and free accepts it.
xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
    auto cookie = xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    xcb_atom_t value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <width> <height> [iconic]\n", argv[0]);
        return 2;
    }
    auto width = static_cast<std::uint16_t>(std::atoi(argv[1]));
    auto height = static_cast<std::uint16_t>(std::atoi(argv[2]));
    bool iconic = argc > 3 && std::string(argv[3]) == "iconic";

    int screen_number = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screen_number);
    // xcb_connect returns a connection object even when it fails, so this check, not a null test,
    // tells whether the display opened.
    if (xcb_connection_has_error(connection)) {
        std::fprintf(stderr, "cannot open the display\n");
        return 1;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // xcb_connect stored the number of the display's default screen; the iterator starts at screen
    // 0 and is stepped that many times.
    for (int i = 0; i < screen_number; ++i) {
        xcb_screen_next(&screens);
    }
    xcb_screen_t* screen = screens.data;

    xcb_window_t window = xcb_generate_id(connection);
    // The values must stand in the order of their mask bits, lowest first: the back pixel before
    // the event mask.
    std::uint32_t values[] = {screen->black_pixel, XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, width, height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK,
                      values);

    std::uint32_t pid = static_cast<std::uint32_t>(getpid());
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, atom(connection, "_NET_WM_PID"), XCB_ATOM_CARDINAL,
                        32, 1, &pid);
    // WM_CLASS is two null-terminated strings, the instance and then the class. sizeof also counts
    // the literal's closing null, which ends the second; the title below leaves its null out.
    static const char wm_class[] = "testwindow\0TestWindow";
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        sizeof wm_class, wm_class);
    static const char title[] = "Test window";
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        sizeof title - 1, title);
    // A fixed size, so the window manager keeps the size asked for.
    std::uint32_t size_hints[18] = {};
    // The array is laid out as WM_SIZE_HINTS: item 0 holds the flags, 5 and 6 the minimum width
    // and height, 7 and 8 the maximum. Equal limits leave no room to resize.
    size_hints[0] = (1u << 4) | (1u << 5);  // PMinSize | PMaxSize
    size_hints[5] = size_hints[7] = width;
    size_hints[6] = size_hints[8] = height;
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32,
                        18, size_hints);
    if (iconic) {
        // Set before the window is mapped, because a window manager reads the initial state when
        // the window asks to be shown.
        std::uint32_t hints[9] = {1u << 1, 0, 3};  // StateHint, IconicState
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9,
                            hints);
    }
    xcb_map_window(connection, window);
    // Requests wait in a buffer until flushed; without this the reader of "ready" could look for a
    // window the server has not heard of. The fflush below does the same for the line itself,
    // since a piped stdout is not flushed at each newline.
    xcb_flush(connection);
    std::printf("ready %u\n", window);
    std::fflush(stdout);

    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {xcb_get_file_descriptor(connection), POLLIN, 0}};
    for (;;) {
        // A signal can interrupt the wait, so a failed poll is tried again.
        if (poll(fds, 2, -1) < 0) {
            continue;
        }
        // A closed pipe may report a hang-up instead of readable data, so any flag leads to the
        // read. Bytes received are thrown away; end of input or an error ends the program.
        if (fds[0].revents) {
            char byte;
            if (read(STDIN_FILENO, &byte, 1) <= 0) {
                break;
            }
        }
        // Takes out everything queued, as one wake-up can bring several events. Each event is heap
        // memory to free.
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
            std::free(event);
        }
        if (xcb_connection_has_error(connection)) {
            break;
        }
    }
    xcb_disconnect(connection);
    return 0;
}
