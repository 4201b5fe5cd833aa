#include "page_console.hpp"

#include <jsc/jsc.h>

#include <string>

#include "support/debug_log.hpp"
#include "support/raii.hpp"

namespace mirastel::app {
namespace {

constexpr const char* kHandlerName = "mirastelConsole";

// Wraps the console at document start. The access token must never reach the log: the stored
// one and the one in the sign-in field are replaced, and so is anything that looks like a
// token or a bearer credential. The bridge key is replaced on the host's side.
constexpr const char* kConsoleScript = R"js((() => {
  "use strict";
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.mirastelConsole;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  function describe(value) {
    if (typeof value === "string") return value;
    if (value instanceof Error) return String(value) + (value.stack ? " " + value.stack : "");
    try {
      const text = JSON.stringify(value);
      return text === undefined ? String(value) : text;
    } catch (_) {
      return String(value);
    }
  }
  function tokens() {
    const found = [];
    try {
      const stored = JSON.parse(localStorage.getItem("mirastel.config"));
      if (stored && typeof stored.token === "string" && stored.token !== "") found.push(stored.token);
    } catch (_) {}
    const field = document.getElementById("token");
    if (field && field.value.trim() !== "") found.push(field.value.trim());
    return found;
  }
  function send(level, values) {
    try {
      let text = Array.prototype.map.call(values, describe).join(" ");
      for (const token of tokens()) text = text.split(token).join("[token]");
      text = text.replace(/mst_[A-Za-z0-9_-]+/g, "[token]").replace(/(Bearer\s+)\S+/gi, "$1[token]");
      post(level + ": " + text);
    } catch (_) {
      // The log never disturbs the page.
    }
  }
  for (const level of ["log", "info", "warn", "error", "debug"]) {
    const original = console[level];
    console[level] = function () {
      send(level, arguments);
      return original.apply(this, arguments);
    };
  }
  window.addEventListener("error", (event) => send("uncaught", [event.message, event.filename + ":" + event.lineno]));
  window.addEventListener("unhandledrejection", (event) => send("unhandled rejection", [event.reason]));
})();
)js";

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    GCharPtr text(jsc_value_to_string(value));
    debug_log("page", text.get());
}

}  // namespace

void forward_page_console(WebKitWebView* view) {
    if (!debug_log_enabled()) return;
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    g_signal_connect(content, (std::string("script-message-received::") + kHandlerName).c_str(), G_CALLBACK(on_message),
                     nullptr);
    webkit_user_content_manager_register_script_message_handler(content, kHandlerName);
    Handle<WebKitUserScript, webkit_user_script_unref> script(
        webkit_user_script_new(kConsoleScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content, script.get());
}

}  // namespace mirastel::app
