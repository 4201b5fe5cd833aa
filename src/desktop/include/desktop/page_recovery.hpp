#pragma once
// A window that outlives its web process: when the process that runs the page ends abnormally
// (a crash, the memory limit, killed from outside), the page is loaded again. After three such
// ends within a minute the window shows a plain page of its own instead, with a "Reload" button,
// so that a page that keeps failing does not reload in a loop.

#include <webkit2/webkit2.h>

#include <string>

namespace mirastel::desktop {

// The words of the plain page.
inline constexpr const char* kPageStoppedText = "Mirastel's page stopped working.";

// Watches `view` for the end of its web process and loads `page_uri` again (or the plain page).
// The plain page takes its styles from `page_uri`'s origin and its button loads `page_uri`.
// Main thread only; the watch ends with the view.
void keep_page_alive(WebKitWebView* view, std::string page_uri);

// The plain page's document, as it is loaded with `page_uri` as its address.
std::string page_stopped_document(const std::string& page_uri);

}  // namespace mirastel::desktop
