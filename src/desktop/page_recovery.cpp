#include "desktop/page_recovery.hpp"

#include <chrono>
#include <deque>

namespace mirastel::desktop {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kEndsBeforeGivingUp = 3;
constexpr auto kEndsWindow = std::chrono::minutes(1);

struct Recovery {
    std::string page_uri;
    std::deque<Clock::time_point> ends;  // abnormal ends within the last minute
};

std::string escaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

void on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    // Ending the process on purpose is not a failure of the page.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    auto* recovery = static_cast<Recovery*>(data);
    const auto now = Clock::now();
    recovery->ends.push_back(now);
    while (!recovery->ends.empty() && now - recovery->ends.front() > kEndsWindow) recovery->ends.pop_front();
    if (recovery->ends.size() >= kEndsBeforeGivingUp) {
        const auto document = page_stopped_document(recovery->page_uri);
        webkit_web_view_load_html(view, document.c_str(), recovery->page_uri.c_str());
        return;
    }
    // Loading the page anew starts a new web process; the page then finds its stored settings
    // and shows the dashboard again.
    webkit_web_view_load_uri(view, recovery->page_uri.c_str());
}

}  // namespace

std::string page_stopped_document(const std::string& page_uri) {
    // No script: the button is a form that loads the page. The document's own policy allows
    // only the page's style sheet and that one form.
    const auto uri = escaped(page_uri);
    return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n  <meta charset=\"UTF-8\">\n"
           "  <meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'self'; "
           "base-uri 'none'; form-action " +
           uri +
           "\">\n  <title>Mirastel</title>\n  <link rel=\"stylesheet\" href=\"styles.css\">\n</head>\n<body>\n"
           "  <section id=\"stopped\" class=\"panel\">\n    <form class=\"card\" method=\"get\" action=\"" +
           uri + "\">\n      <h1>Mirastel</h1>\n      <p class=\"muted\">" + kPageStoppedText +
           "</p>\n      <button id=\"reload\" class=\"primary\" type=\"submit\">Reload</button>\n"
           "    </form>\n  </section>\n</body>\n</html>\n";
}

void keep_page_alive(WebKitWebView* view, std::string page_uri) {
    auto* recovery = new Recovery{std::move(page_uri), {}};
    g_signal_connect_data(
        view, "web-process-terminated", G_CALLBACK(on_terminated), recovery,
        [](gpointer data, GClosure*) { delete static_cast<Recovery*>(data); }, GConnectFlags{});
}

}  // namespace mirastel::desktop
