#pragma once
// Finding a program's window on the test X server, as a window manager would.

#include <sys/types.h>

#include <string>

struct _XDisplay;

namespace mirastel::test {

// A connection to the test X server, or nullptr when DISPLAY is not set. The server may be
// briefly unreachable (it starts or resets between tests), so connecting is retried for a few
// seconds; a server that stays unreachable is an error, not a reason to skip.
_XDisplay* open_test_display();

// The top-level window of process `pid` whose title is `title`, or 0.
unsigned long find_window(_XDisplay* display, pid_t pid, const std::string& title);

// Asks the window to close, as a window manager does when the person clicks its close button.
void close_window(_XDisplay* display, unsigned long window);

// Raises the window and gives it the keyboard focus.
void focus_window(_XDisplay* display, unsigned long window);

}  // namespace mirastel::test
