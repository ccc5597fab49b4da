// kl-xprobe: looks at the X display the way a window manager would, for the end-to-end
// tests (no window manager runs under Xvfb).
//   kl-xprobe windows              JSON list of mapped top-level windows with their
//                                  geometry, minimum-size hint, decorations and owner
//   kl-xprobe popups               JSON list of mapped override-redirect windows (menus)
//   kl-xprobe click X Y BUTTON     moves the pointer to (X, Y) of the screen and clicks
//                                  BUTTON (1 left, 3 right) there, as the X server's own input
//   kl-xprobe close ID             sends WM_DELETE_WINDOW (what a close button does)
//   kl-xprobe focus ID|none        gives window ID the input focus, or takes it from every
//                                  window (another application was activated)
//   kl-xprobe iconify ID           unmaps window ID as a window manager does to minimise it
//   kl-xprobe restore ID           maps it again
//   kl-xprobe shot FILE.png [X Y W H]  screenshot of the whole screen, or of a rectangle of it
//   kl-xprobe watch -- CMD ARGS    runs CMD and prints {"status":N,"maps":M}: its exit
//                                  status and how many top-level windows were mapped
//   kl-xprobe drop ID X Y URI...   drags the URIs from outside onto window ID at (X, Y)
//                                  and drops them (XDND, as a file manager does); prints
//                                  {"accepted":B,"finished":B}
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

Display* open_display() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "kl-xprobe: cannot open display\n");
        std::exit(2);
    }
    return d;
}

std::string json_escape(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string window_name(Display* d, Window w) {
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success && data) {
        std::string s(reinterpret_cast<char*>(data), n);
        XFree(data);
        return s;
    }
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        std::string s(name);
        XFree(name);
        return s;
    }
    return "";
}

// Decorations flag of _MOTIF_WM_HINTS: -1 when the window sets none.
long motif_decorations(Display* d, Window w) {
    Atom hints = XInternAtom(d, "_MOTIF_WM_HINTS", False);
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    long result = -1;
    if (XGetWindowProperty(d, w, hints, 0, 5, False, AnyPropertyType, &type, &format, &n, &after, &data) == Success &&
        data) {
        if (n >= 3) {
            auto* v = reinterpret_cast<long*>(data);
            if (v[0] & 2) result = v[2];  // MWM_HINTS_DECORATIONS
        }
        XFree(data);
    }
    return result;
}

// _NET_WM_PID, or 0 when the window does not name its process.
long window_pid(Display* d, Window w) {
    Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    long pid = 0;
    if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
        data) {
        if (n == 1) pid = *reinterpret_cast<long*>(data);
        XFree(data);
    }
    return pid;
}

// The mapped children of the root window: the ones a window manager would handle, or
// (popups) the menus and pop-ups that an application maps itself (override-redirect).
std::vector<std::pair<Window, XWindowAttributes>> top_windows(Display* d, bool popups) {
    Window r, parent;
    Window* children = nullptr;
    unsigned int count = 0;
    XQueryTree(d, DefaultRootWindow(d), &r, &parent, &children, &count);
    std::vector<std::pair<Window, XWindowAttributes>> out;
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
        if (static_cast<bool>(a.override_redirect) == popups) out.emplace_back(children[i], a);
    }
    if (children) XFree(children);
    return out;
}

int cmd_windows() {
    Display* d = open_display();
    int sw = DisplayWidth(d, DefaultScreen(d));
    int sh = DisplayHeight(d, DefaultScreen(d));
    std::printf("[");
    bool first = true;
    for (const auto& [w, a] : top_windows(d, false)) {
        XSizeHints hints;
        long supplied = 0;
        bool has_min = XGetWMNormalHints(d, w, &hints, &supplied) && (hints.flags & PMinSize);
        Window transient = 0;
        XGetTransientForHint(d, w, &transient);
        std::printf(
            "%s{\"id\":%lu,\"name\":\"%s\",\"x\":%d,\"y\":%d,\"width\":%d,\"height\":%d,\"minWidth\":%d,"
            "\"minHeight\":%d,\"decorations\":%ld,\"transientFor\":%lu,\"pid\":%ld,\"screenWidth\":%d,\"screenHeight\":%d}",
            first ? "" : ",", w, json_escape(window_name(d, w)).c_str(), a.x, a.y, a.width, a.height,
            has_min ? hints.min_width : -1, has_min ? hints.min_height : -1, motif_decorations(d, w), transient,
            window_pid(d, w), sw, sh);
        first = false;
    }
    std::printf("]\n");
    XCloseDisplay(d);
    return 0;
}

int cmd_popups() {
    Display* d = open_display();
    std::printf("[");
    bool first = true;
    for (const auto& [w, a] : top_windows(d, true)) {
        std::printf("%s{\"id\":%lu,\"x\":%d,\"y\":%d,\"width\":%d,\"height\":%d}", first ? "" : ",", w, a.x, a.y, a.width,
                    a.height);
        first = false;
    }
    std::printf("]\n");
    XCloseDisplay(d);
    return 0;
}

int cmd_click(const char* x, const char* y, const char* button) {
    Display* d = open_display();
    int ev, err, major, minor;
    if (!XTestQueryExtension(d, &ev, &err, &major, &minor)) {
        std::fprintf(stderr, "kl-xprobe: the X server has no XTEST extension\n");
        return 1;
    }
    unsigned int b = static_cast<unsigned int>(std::atoi(button));
    XTestFakeMotionEvent(d, DefaultScreen(d), std::atoi(x), std::atoi(y), CurrentTime);
    XTestFakeButtonEvent(d, b, True, CurrentTime);
    XTestFakeButtonEvent(d, b, False, 20);
    XSync(d, False);
    XCloseDisplay(d);
    return 0;
}

int cmd_close(const char* id_text) {
    Display* d = open_display();
    Window w = std::strtoul(id_text, nullptr, 0);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &ev);
    XSync(d, False);
    XCloseDisplay(d);
    return 0;
}

int cmd_focus(const char* id_text) {
    Display* d = open_display();
    if (std::strcmp(id_text, "none") == 0) XSetInputFocus(d, None, RevertToNone, CurrentTime);
    else XSetInputFocus(d, std::strtoul(id_text, nullptr, 0), RevertToParent, CurrentTime);
    XSync(d, False);
    XCloseDisplay(d);
    return 0;
}

int cmd_map(const char* id_text, bool map) {
    Display* d = open_display();
    Window w = std::strtoul(id_text, nullptr, 0);
    if (map) XMapWindow(d, w);
    else XUnmapWindow(d, w);
    XSync(d, False);
    XCloseDisplay(d);
    return 0;
}

int shift_of(unsigned long mask) {
    int s = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++s;
    }
    return s;
}

// The whole screen, or the rectangle x, y, w, h of it (clipped to the screen).
int cmd_shot(const char* out, const int* rect) {
    Display* d = open_display();
    Window root = DefaultRootWindow(d);
    XWindowAttributes a;
    XGetWindowAttributes(d, root, &a);
    int x0 = 0, y0 = 0;
    if (rect) {
        x0 = std::max(0, rect[0]);
        y0 = std::max(0, rect[1]);
        a.width = std::min(rect[2], a.width - x0);
        a.height = std::min(rect[3], a.height - y0);
    }
    XImage* img = a.width > 0 && a.height > 0 ? XGetImage(d, root, x0, y0, a.width, a.height, AllPlanes, ZPixmap) : nullptr;
    if (!img) {
        std::fprintf(stderr, "kl-xprobe: cannot read the screen\n");
        return 1;
    }
    GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, a.width, a.height);
    guchar* px = gdk_pixbuf_get_pixels(pb);
    int stride = gdk_pixbuf_get_rowstride(pb);
    int rs = shift_of(img->red_mask), gs = shift_of(img->green_mask), bs = shift_of(img->blue_mask);
    for (int y = 0; y < a.height; ++y) {
        for (int x = 0; x < a.width; ++x) {
            unsigned long p = XGetPixel(img, x, y);
            guchar* o = px + y * stride + x * 3;
            o[0] = static_cast<guchar>((p & img->red_mask) >> rs);
            o[1] = static_cast<guchar>((p & img->green_mask) >> gs);
            o[2] = static_cast<guchar>((p & img->blue_mask) >> bs);
        }
    }
    XDestroyImage(img);
    GError* err = nullptr;
    if (!gdk_pixbuf_save(pb, out, "png", &err, nullptr)) {
        std::fprintf(stderr, "kl-xprobe: %s\n", err ? err->message : "cannot save");
        return 1;
    }
    g_object_unref(pb);
    XCloseDisplay(d);
    return 0;
}

int cmd_watch(char** argv) {
    Display* d = open_display();
    Window root = DefaultRootWindow(d);
    XSelectInput(d, root, SubstructureNotifyMask);
    XSync(d, False);
    pid_t pid = fork();
    if (pid == 0) {
        close(ConnectionNumber(d));
        execvp(argv[0], argv);
        std::perror("kl-xprobe: exec");
        _exit(127);
    }
    int maps = 0;
    int status = 0;
    for (;;) {
        while (XPending(d)) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.type == MapNotify && ev.xmap.event == root && !ev.xmap.override_redirect) ++maps;
        }
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        pollfd pfd{ConnectionNumber(d), POLLIN, 0};
        poll(&pfd, 1, 20);
    }
    XSync(d, False);
    while (XPending(d)) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == MapNotify && ev.xmap.event == root && !ev.xmap.override_redirect) ++maps;
    }
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::printf("{\"status\":%d,\"maps\":%d}\n", code, maps);
    XCloseDisplay(d);
    return 0;
}


// --- XDND source --------------------------------------------------------------------

struct Xdnd {
    Display* d;
    Window src, target;
    Atom aware, enter, position, status, drop, finished, selection, action_copy, uri_list, property;
};

void send_xdnd(const Xdnd& x, Atom type, long l1, long l2, long l3, long l4) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = x.target;
    ev.xclient.message_type = type;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(x.src);
    ev.xclient.data.l[1] = l1;
    ev.xclient.data.l[2] = l2;
    ev.xclient.data.l[3] = l3;
    ev.xclient.data.l[4] = l4;
    XSendEvent(x.d, x.target, False, NoEventMask, &ev);
    XFlush(x.d);
}

// Waits for a client message of that type, answering selection requests meanwhile.
bool wait_xdnd(const Xdnd& x, Atom type, const std::string& data, XEvent* out, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms;) {
        while (XPending(x.d)) {
            XEvent ev;
            XNextEvent(x.d, &ev);
            if (ev.type == SelectionRequest) {
                XSelectionRequestEvent& req = ev.xselectionrequest;
                XEvent reply{};
                reply.xselection.type = SelectionNotify;
                reply.xselection.requestor = req.requestor;
                reply.xselection.selection = req.selection;
                reply.xselection.target = req.target;
                reply.xselection.time = req.time;
                reply.xselection.property = None;
                if (req.target == x.uri_list) {
                    XChangeProperty(x.d, req.requestor, req.property, x.uri_list, 8, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
                    reply.xselection.property = req.property;
                }
                XSendEvent(x.d, req.requestor, False, NoEventMask, &reply);
                XFlush(x.d);
            } else if (ev.type == ClientMessage && ev.xclient.message_type == type) {
                *out = ev;
                return true;
            }
        }
        pollfd pfd{ConnectionNumber(x.d), POLLIN, 0};
        poll(&pfd, 1, 20);
        waited += 20;
    }
    return false;
}

int cmd_drop(int argc, char** argv) {
    Display* d = open_display();
    Xdnd x{};
    x.d = d;
    x.target = std::strtoul(argv[0], nullptr, 0);
    int px = std::atoi(argv[1]), py = std::atoi(argv[2]);
    std::string data;
    for (int i = 3; i < argc; ++i) data += std::string(argv[i]) + "\r\n";
    x.aware = XInternAtom(d, "XdndAware", False);
    x.enter = XInternAtom(d, "XdndEnter", False);
    x.position = XInternAtom(d, "XdndPosition", False);
    x.status = XInternAtom(d, "XdndStatus", False);
    x.drop = XInternAtom(d, "XdndDrop", False);
    x.finished = XInternAtom(d, "XdndFinished", False);
    x.selection = XInternAtom(d, "XdndSelection", False);
    x.action_copy = XInternAtom(d, "XdndActionCopy", False);
    x.uri_list = XInternAtom(d, "text/uri-list", False);
    x.src = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(d, x.selection, x.src, CurrentTime);

    long version = 5;
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* prop = nullptr;
    if (XGetWindowProperty(d, x.target, x.aware, 0, 1, False, XA_ATOM, &type, &format, &n, &after, &prop) != Success ||
        !prop || n == 0) {
        std::fprintf(stderr, "kl-xprobe: window %lu does not accept drops\n", x.target);
        return 1;
    }
    version = std::min<long>(version, *reinterpret_cast<long*>(prop));
    XFree(prop);

    XWindowAttributes a;
    XGetWindowAttributes(d, x.target, &a);
    int root_x = 0, root_y = 0;
    Window child;
    XTranslateCoordinates(d, x.target, DefaultRootWindow(d), px, py, &root_x, &root_y, &child);

    send_xdnd(x, x.enter, version << 24, static_cast<long>(x.uri_list), 0, 0);
    send_xdnd(x, x.position, 0, (static_cast<long>(root_x) << 16) | root_y, CurrentTime,
              static_cast<long>(x.action_copy));
    XEvent ev;
    bool accepted = false, finished = false;
    if (wait_xdnd(x, x.status, data, &ev, 5000)) accepted = ev.xclient.data.l[1] & 1;
    if (accepted) {
        send_xdnd(x, x.drop, 0, CurrentTime, 0, 0);
        finished = wait_xdnd(x, x.finished, data, &ev, 5000);
    } else {
        send_xdnd(x, XInternAtom(d, "XdndLeave", False), 0, 0, 0, 0);
    }
    std::printf("{\"accepted\":%s,\"finished\":%s}\n", accepted ? "true" : "false", finished ? "true" : "false");
    XDestroyWindow(d, x.src);
    XCloseDisplay(d);
    return 0;
}

// Sends one key press and release to window w, with Shift when the keyboard map needs it
// for that key and with the extra modifiers given.
bool send_key(Display* d, Window w, KeySym sym, unsigned int mods) {
    KeyCode code = XKeysymToKeycode(d, sym);
    if (code == 0) return false;
    if (XkbKeycodeToKeysym(d, code, 0, 0) != sym && XkbKeycodeToKeysym(d, code, 0, 1) == sym) mods |= ShiftMask;
    XEvent ev{};
    ev.xkey.display = d;
    ev.xkey.window = w;
    ev.xkey.root = DefaultRootWindow(d);
    ev.xkey.subwindow = None;
    ev.xkey.time = CurrentTime;
    ev.xkey.same_screen = True;
    ev.xkey.keycode = code;
    ev.xkey.state = mods;
    ev.xkey.type = KeyPress;
    XSendEvent(d, w, True, KeyPressMask, &ev);
    ev.xkey.type = KeyRelease;
    XSendEvent(d, w, True, KeyReleaseMask, &ev);
    XSync(d, False);
    return true;
}

// Keys typed into window ID: each argument a key name ("Return", "ctrl+l") or "text:"
// and characters typed one by one. The application reads them only as core events
// (GDK_CORE_DEVICE_EVENTS=1).
int cmd_keys(int argc, char** argv) {
    Display* d = open_display();
    Window w = std::strtoul(argv[0], nullptr, 0);
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("text:", 0) == 0) {
            for (unsigned char c : arg.substr(5)) {
                KeySym sym = c < 0x80 ? static_cast<KeySym>(c) : NoSymbol;
                if (!send_key(d, w, sym, 0)) {
                    std::fprintf(stderr, "kl-xprobe: no key types %c\n", c);
                    return 1;
                }
                usleep(5000);
            }
            continue;
        }
        unsigned int mods = 0;
        if (arg.rfind("ctrl+", 0) == 0) {
            mods = ControlMask;
            arg = arg.substr(5);
        }
        KeySym sym = XStringToKeysym(arg.c_str());
        if (sym == NoSymbol || !send_key(d, w, sym, mods)) {
            std::fprintf(stderr, "kl-xprobe: unknown key %s\n", arg.c_str());
            return 1;
        }
        usleep(20000);
    }
    XCloseDisplay(d);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "windows") == 0) return cmd_windows();
    if (argc == 2 && std::strcmp(argv[1], "popups") == 0) return cmd_popups();
    if (argc == 5 && std::strcmp(argv[1], "click") == 0) return cmd_click(argv[2], argv[3], argv[4]);
    if (argc == 3 && std::strcmp(argv[1], "close") == 0) return cmd_close(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "focus") == 0) return cmd_focus(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "iconify") == 0) return cmd_map(argv[2], false);
    if (argc == 3 && std::strcmp(argv[1], "restore") == 0) return cmd_map(argv[2], true);
    if (argc == 3 && std::strcmp(argv[1], "shot") == 0) return cmd_shot(argv[2], nullptr);
    if (argc == 7 && std::strcmp(argv[1], "shot") == 0) {
        int rect[4];
        for (int i = 0; i < 4; ++i) rect[i] = std::atoi(argv[3 + i]);
        return cmd_shot(argv[2], rect);
    }
    if (argc >= 4 && std::strcmp(argv[1], "watch") == 0 && std::strcmp(argv[2], "--") == 0) return cmd_watch(argv + 3);
    if (argc >= 6 && std::strcmp(argv[1], "drop") == 0) return cmd_drop(argc - 2, argv + 2);
    if (argc >= 4 && std::strcmp(argv[1], "keys") == 0) return cmd_keys(argc - 2, argv + 2);
    std::fprintf(stderr, "usage: kl-xprobe windows | popups | click X Y BUTTON | close ID | shot FILE.png [X Y W H] | watch -- CMD [ARGS] | drop ID X Y URI... | keys ID KEY...\n");
    return 2;
}
