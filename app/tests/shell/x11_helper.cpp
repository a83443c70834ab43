// x11-helper: what a window manager and a user do to a window, for the
// window tests under Xvfb (there is no window manager there).
//   x11-helper list                 one JSON line per top-level window
//   x11-helper close ID             WM_DELETE_WINDOW, as a window manager sends it
//   x11-helper drag X Y PATH...     a drag source of its own: drags the files
//                                   with the pointer to root point X,Y and drops
//   x11-helper clipboard            prints the clipboard's text, as a paste sees it
//   x11-helper click X Y BUTTON     moves the pointer to root point X,Y and clicks
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

// Reads _NET_WM_NAME as UTF8_STRING, up to 1024 32-bit units, that is 4096 bytes; if that is
// missing or empty it falls back to WM_NAME through XFetchName, and returns an empty string when
// neither is set.
std::string window_name(Display* d, Window w) {
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::string name;
    if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &items, &after,
                           &data) == Success &&
        data != nullptr) {
        // For 8-bit data items is the byte count, so the text is taken by length rather than up to
        // a null.
        name.assign(reinterpret_cast<char*>(data), items);
        XFree(data);
    }
    if (name.empty()) {
        char* old = nullptr;
        if (XFetchName(d, w, &old) && old != nullptr) {
            name = old;
            XFree(old);
        }
    }
    return name;
}

// Prints one compact JSON object per viewable child of the root, with its id, name, root position,
// size and, when the size hints carry them, min and max as [width, height]; returns 1 when no
// display can be opened.
int list() {
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr)
        return 1;
    Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
    unsigned count = 0;
    // XQueryTree writes the root back into root along with the children, which come bottom to top
    // in stacking order.
    XQueryTree(d, root, &root, &parent, &children, &count);
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes a{};
        if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable)
            continue;
        int x = 0, y = 0;
        Window child = 0;
        // The window's origin translated to root coordinates gives its position on screen.
        XTranslateCoordinates(d, children[i], root, 0, 0, &x, &y, &child);
        // ordered_json keeps keys in insertion order, so every line reads id, name, x, y, width,
        // height.
        nlohmann::ordered_json line;
        line["id"] = children[i];
        line["name"] = window_name(d, children[i]);
        line["x"] = x;
        line["y"] = y;
        line["width"] = a.width;
        line["height"] = a.height;
        XSizeHints hints{};
        long supplied = 0;
        if (XGetWMNormalHints(d, children[i], &hints, &supplied)) {
            if (hints.flags & PMinSize)
                line["min"] = {hints.min_width, hints.min_height};
            if (hints.flags & PMaxSize)
                line["max"] = {hints.max_width, hints.max_height};
        }
        std::puts(line.dump().c_str());
    }
    if (children != nullptr)
        XFree(children);
    XCloseDisplay(d);
    return 0;
}

// Sends the ClientMessage a window manager sends on close: type WM_PROTOCOLS, 32-bit data, the
// WM_DELETE_WINDOW atom first and the time second, sent to the window itself with no event mask so
// it goes to the client that created it.
int close_window(Window w) {
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr)
        return 1;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
    XFlush(d);
    XCloseDisplay(d);
    return 0;
}

// State shared with the GTK callbacks, which receive no user data; result stays 1 until a drag
// ends.
struct Drag {
    std::vector<std::string> uris;
    int to_x = 0, to_y = 0;
    int result = 1;
};

// The pointer's part, on a display connection of its own: press on the
// source, move in small steps to the target, release.
void move_pointer(int from_x, int from_y, int to_x, int to_y) {
    // A connection of its own, since this runs on a separate thread while GTK uses its own
    // connection on the main thread.
    Display* d = XOpenDisplay(nullptr);
    auto step = [&](int x, int y) {
        XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
        XFlush(d);
        usleep(20000);
    };
    step(from_x, from_y);
    // Button 1 is pressed over the source and held for 50 ms before any movement, so the press
    // comes before the motion that starts the drag.
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XFlush(d);
    usleep(50000);
    // Thirty straight-line steps 20 ms apart; from 960,100 to 400,300, step 15 lands at 680,200.
    for (int i = 1; i <= 30; ++i)
        step(from_x + (to_x - from_x) * i / 30, from_y + (to_y - from_y) * i / 30);
    // Five more motions alternating between x and x+1, so the pointer keeps moving over the target
    // before the release.
    for (int i = 0; i < 5; ++i)
        step(to_x + (i % 2), to_y);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XFlush(d);
    XCloseDisplay(d);
}

// argv[2] and argv[3] give the drop point and every later argument a file path turned into a file
// URI; the helper shows its own source window, starts the pointer thread after 700 ms and runs the
// main loop until drag-end or 20 s pass, then prints the outcome and returns result.
int drag(int argc, char** argv) {
    gtk_init(&argc, &argv);
    // Static so the captureless callbacks, turned into function pointers with +, can reach it.
    static Drag job;
    job.to_x = std::atoi(argv[2]);
    job.to_y = std::atoi(argv[3]);
    for (int i = 4; i < argc; ++i) {
        char* uri = g_filename_to_uri(argv[i], nullptr, nullptr);
        job.uris.emplace_back(uri);
        g_free(uri);
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "drag source");
    // With its 120 by 120 default size the window spans root 900..1020 by 40..160, so the drag's
    // start at 960,100 falls inside it.
    gtk_window_move(GTK_WINDOW(window), 900, 40);
    gtk_window_set_default_size(GTK_WINDOW(window), 120, 120);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window), box);
    GtkTargetEntry target{const_cast<char*>("text/uri-list"), 0, 0};
    // Button 1 starts a copy drag offering the single text/uri-list target.
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    g_signal_connect(box, "drag-data-get",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint,
                                    guint, gpointer) {
                         // A null-terminated array of pointers into job.uris, the form
                         // gtk_selection_data_set_uris takes.
                         std::vector<gchar*> list;
                         for (auto& u : job.uris)
                             list.push_back(u.data());
                         list.push_back(nullptr);
                         gtk_selection_data_set_uris(data, list.data());
                     }),
                     nullptr);
    g_signal_connect(box, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer) {
                         // result becomes 0 here, and quitting waits 300 ms instead of stopping
                         // the loop inside the signal.
                         job.result = 0;
                         g_timeout_add(
                             300,
                             [](gpointer) -> gboolean {
                                 gtk_main_quit();
                                 return G_SOURCE_REMOVE;
                             },
                             nullptr);
                     }),
                     nullptr);
    gtk_widget_show_all(window);
    g_timeout_add(
        700,
        [](gpointer) -> gboolean {
            // Detached, so the GTK main loop keeps running and can answer the drag while the
            // pointer moves.
            std::thread([] { move_pointer(960, 100, job.to_x, job.to_y); }).detach();
            return G_SOURCE_REMOVE;
        },
        nullptr);
    // A drag that never ends fails the helper instead of hanging the test.
    g_timeout_add_seconds(
        20,
        [](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        nullptr);
    gtk_main();
    std::puts(job.result == 0 ? "dropped" : "no drop");
    return job.result;
}

int clipboard_text(int argc, char** argv) {
    gtk_init(&argc, &argv);
    // Blocks, running the main loop, until the clipboard owner answers; null means no text, and
    // the helper exits 1.
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    if (text == nullptr)
        return 1;
    // Written without a trailing newline, so the output is exactly the clipboard text.
    std::fputs(text, stdout);
    g_free(text);
    return 0;
}

} // namespace

// Moves the pointer to root x, y, then presses and releases button, with 50 ms pauses between the
// steps.
int click(int x, int y, unsigned button) {
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr)
        return 1;
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XFlush(d);
    usleep(50000);
    XTestFakeButtonEvent(d, button, True, CurrentTime);
    XFlush(d);
    usleep(50000);
    XTestFakeButtonEvent(d, button, False, CurrentTime);
    XFlush(d);
    XCloseDisplay(d);
    return 0;
}

// Picks the command by argv[1] and the argument count: list ignores extra arguments, drag needs at
// least one path, and anything else prints the usage text and exits 2.
int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "list") == 0)
        return list();
    if (argc == 3 && std::strcmp(argv[1], "close") == 0)
        return close_window(static_cast<Window>(std::strtoul(argv[2], nullptr, 10)));
    if (argc >= 5 && std::strcmp(argv[1], "drag") == 0)
        return drag(argc, argv);
    if (argc == 5 && std::strcmp(argv[1], "click") == 0)
        return click(std::atoi(argv[2]), std::atoi(argv[3]),
                     static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)));
    if (argc == 2 && std::strcmp(argv[1], "clipboard") == 0)
        return clipboard_text(argc, argv);
    std::fputs("usage: x11-helper list | close ID | drag X Y PATH... | clipboard\n", stderr);
    return 2;
}
