#include "page_console.hpp"

#include <jsc/jsc.h>

#include <string>

#include "app_scripts.hpp"
#include "support/debug_log.hpp"
#include "support/raii.hpp"

namespace mirastel::app {
namespace {

constexpr const char* kHandlerName = "mirastelConsole";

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
        webkit_user_script_new(scripts::page_console.data(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content, script.get());
}

}  // namespace mirastel::app
