#pragma once
// With MIRASTEL_LOG=debug, the page's console messages and uncaught errors are written to
// standard error through the debug log. Without it nothing is installed.

#include <webkit2/webkit2.h>

namespace mirastel::app {

// Installs the forwarding into `view` before any page loads, when debug logging is on. Main
// thread only.
void forward_page_console(WebKitWebView* view);

}  // namespace mirastel::app
