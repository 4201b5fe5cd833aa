#include "harness/x11_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace mirastel::test {

namespace {

// Windows come and go while the tree is walked (a program starting up maps and drops windows of
// its own); a request about a window that has just gone is not an error for the search.
int ignore_errors(Display*, XErrorEvent*) {
    return 0;
}

}  // namespace

Display* open_test_display() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return nullptr;
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (Display* display = XOpenDisplay(nullptr)) return display;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    throw std::runtime_error(std::string("cannot connect to the X server ") + name);
}

unsigned long find_window(Display* display, pid_t pid, const std::string& title) {
    XSync(display, False);
    const auto previous = XSetErrorHandler(ignore_errors);
    const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
    std::function<Window(Window)> search = [&](Window window) -> Window {
        char* name = nullptr;
        if (XFetchName(display, window, &name) && name) {
            const bool titled = title == name;
            XFree(name);
            Atom type;
            int format;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            if (titled && pid_atom != None &&
                XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                                   &data) == Success &&
                data) {
                const auto owner = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
                XFree(data);
                if (owner == pid) return window;
            }
        }
        Window root_return, parent;
        Window* children = nullptr;
        unsigned int n = 0;
        if (!XQueryTree(display, window, &root_return, &parent, &children, &n)) return 0;
        Window found = 0;
        for (unsigned int i = 0; i < n && !found; ++i) found = search(children[i]);
        if (children) XFree(children);
        return found;
    };
    const Window found = search(DefaultRootWindow(display));
    XSync(display, False);
    XSetErrorHandler(previous);
    return found;
}

void close_window(Display* display, unsigned long window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
}

void focus_window(Display* display, unsigned long window) {
    XRaiseWindow(display, window);
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XFlush(display);
}

}  // namespace mirastel::test
