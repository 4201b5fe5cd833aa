#include "host/bridge.hpp"

#include <libsoup/soup.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "host/builtin_groups.hpp"
#include "host/core_script.hpp"
#include "host/dispatcher.hpp"
#include "scheme_response.hpp"
#include "support/main_thread.hpp"
#include "support/raii.hpp"

namespace mirastel::host {
namespace {

// One attached view. Its page id changes with every committed load, so that channel messages
// and listeners of a page that is gone never reach its successor.
struct ViewState {
    WebKitWebView* view = nullptr;
    std::string label;
    std::uint64_t page = 0;
    std::shared_ptr<bridge::ResourceTable> resources = std::make_shared<bridge::ResourceTable>();
    gulong load_handler = 0;
    Bridge::Impl* owner = nullptr;
};

// Attached views by address. Main thread only. A request, a channel message or an event is
// matched to its view here, so nothing ever touches a view that has gone.
std::map<WebKitWebView*, ViewState*>& views() {
    static std::map<WebKitWebView*, ViewState*> table;
    return table;
}

std::uint64_t next_page_id() {
    static std::uint64_t next = 1;
    return next++;
}

const char* const kContextMarker = "mirastel-bridge-scheme";

// Text that came from a page, made safe for one line on standard error.
std::string printable(std::string_view text) {
    constexpr std::size_t limit = 64;
    std::string out;
    for (const char c : text.substr(0, limit)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
    if (text.size() > limit) out += "...";
    return out;
}

void run_script(WebKitWebView* view, const std::string& script) {
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
            GError* raw = nullptr;
            const GObjectPtr<JSCValue> value(
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &raw));
            GErrorPtr error(raw);
        },
        nullptr);
}

// Runs `script` in `view` if it still shows page `page`; otherwise the message is for a page
// that is gone and is dropped. Main thread only.
void run_in_page(WebKitWebView* view, std::uint64_t page, const std::string& script) {
    const auto it = views().find(view);
    if (it == views().end() || it->second->page != page) return;
    run_script(view, script);
}

bridge::Channel make_channel(WebKitWebView* view, std::uint64_t page, std::uint64_t id) {
    // Called on any thread; each message goes to the main thread in the order it was sent.
    return bridge::Channel(
        [view, page, id](std::uint64_t index, bridge::Json message) {
            auto script = channel_message_script(id, index, message);
            post_to_main([view, page, script = std::move(script)] { run_in_page(view, page, script); });
        },
        [view, page, id](std::uint64_t count) {
            auto script = channel_end_script(id, count);
            post_to_main([view, page, script = std::move(script)] { run_in_page(view, page, script); });
        });
}

void respond(WebKitURISchemeRequest* request, const std::string& origin, unsigned status, const char* content_type,
             std::string body) {
    // Any origin may reach the bridge scheme and be answered: whether a call is carried out is
    // decided by the key and the permission list, and a page of another origin must be able to
    // read its refusal.
    finish_with_answer(request,
                       {.status = status,
                        .content_type = content_type,
                        .headers = {{"Access-Control-Allow-Origin", origin.empty() ? "*" : origin},
                                    {"Access-Control-Allow-Methods", "POST"},
                                    {"Access-Control-Allow-Headers", std::string("Content-Type, ") + kBridgeKeyHeader},
                                    {"Cache-Control", "no-store"}},
                        .body = std::move(body)});
}

std::string read_body(WebKitURISchemeRequest* request) {
    GObjectPtr<GInputStream> stream(webkit_uri_scheme_request_get_http_body(request));
    std::string body;
    if (!stream) return body;
    char buffer[16384];
    for (;;) {
        gsize got = 0;
        GError* raw = nullptr;
        const bool ok = g_input_stream_read_all(stream.get(), buffer, sizeof buffer, &got, nullptr, &raw);
        GErrorPtr error(raw);
        body.append(buffer, got);
        if (!ok || got < sizeof buffer) break;
    }
    return body;
}

std::string header(SoupMessageHeaders* headers, const char* name) {
    const char* value = headers ? soup_message_headers_get_one(headers, name) : nullptr;
    return value ? value : "";
}

}  // namespace

struct Bridge::Impl {
    Dispatcher dispatcher;
    std::shared_ptr<EventHub> events = std::make_shared<EventHub>();
    std::vector<std::string> script_order;
    std::string key;
    // URL patterns of the documents that get the bridge scripts: those of the granted origins.
    // The key is a secret of this run; a document of any other origin never sees it.
    std::vector<std::string> script_patterns;
    std::vector<std::unique_ptr<ViewState>> attached;

    Impl(std::string run_key, const PermissionGrant& permissions)
        : dispatcher(run_key, PermissionList(permissions)), key(std::move(run_key)) {
        for (const auto& origin : permissions.origins) script_patterns.push_back(origin + "/*");
    }

    void handle(WebKitURISchemeRequest* request, ViewState& state);
    void forget(WebKitWebView* view);
};

namespace {

void on_request(WebKitURISchemeRequest* request, gpointer) {
    auto* view = webkit_uri_scheme_request_get_web_view(request);
    const auto it = views().find(view);
    if (it == views().end()) return finish_with_error(request, G_IO_ERROR_PERMISSION_DENIED, "this view has no bridge");
    it->second->owner->handle(request, *it->second);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* state = static_cast<ViewState*>(data);
    const auto old_page = state->page;
    state->page = next_page_id();
    state->owner->events->forget_page(old_page);
}

void on_view_finalized(gpointer data, GObject* view) {
    static_cast<Bridge::Impl*>(data)->forget(reinterpret_cast<WebKitWebView*>(view));
}

}  // namespace

void Bridge::Impl::handle(WebKitURISchemeRequest* request, ViewState& state) {
    auto* headers = webkit_uri_scheme_request_get_http_headers(request);
    // The engine sets Origin for the frame that made the request; a page cannot write it.
    const auto origin = header(headers, "Origin");
    const std::string method =
        webkit_uri_scheme_request_get_http_method(request) ? webkit_uri_scheme_request_get_http_method(request) : "";
    if (method == "OPTIONS") return respond(request, origin, 204, "text/plain", "");
    if (method != "POST")
        return finish_with_error(request, G_IO_ERROR_PERMISSION_DENIED, "bridge calls are POST requests");

    const char* path = webkit_uri_scheme_request_get_path(request);
    GCharPtr operation(g_uri_unescape_string(path && *path == '/' ? path + 1 : (path ? path : ""), nullptr));

    IncomingCall call;
    call.operation = operation ? operation.get() : "";
    if (headers) {
        if (const char* key_value = soup_message_headers_get_one(headers, kBridgeKeyHeader)) call.key = key_value;
    }
    call.origin = origin;
    call.body = read_body(request);
    call.caller = bridge::Caller{state.label, state.page};

    // The call may be settled, and its last copy dropped, on a worker thread.
    auto held = main_thread_ref(request);
    auto finish = [held, origin](bridge::Outcome outcome) {
        post_to_main([held, origin, outcome = std::move(outcome)] {
            if (!outcome.answered)
                respond(held.get(), origin, kNoAnswerStatus, "text/plain", "");
            else if (outcome.ok)
                respond(held.get(), origin, 200, "application/json",
                        outcome.value.dump(-1, ' ', false, bridge::Json::error_handler_t::replace));
            else
                respond(held.get(), origin, 400, "text/plain; charset=utf-8", outcome.error);
        });
    };
    auto channels = [view = state.view, page = state.page](const bridge::Json& argument) {
        const auto id = channel_id(argument);
        return id ? make_channel(view, page, *id) : bridge::Channel();
    };

    const auto operation_text = printable(call.operation);
    const auto received = call.key;
    const auto check = dispatcher.dispatch(std::move(call), state.resources, std::move(channels), std::move(finish));
    if (check == KeyCheck::accepted) return;
    // The expected key is a secret of this run and is never written out.
    const std::string why = check == KeyCheck::missing
                                ? "it carried no key"
                                : "its key \"" + printable(*received) + "\" is not this run's key";
    std::fprintf(stderr, "mirastel: refused a bridge call to %s: %s\n", operation_text.c_str(), why.c_str());
    finish_with_error(request, G_IO_ERROR_PERMISSION_DENIED, "refused");
}

void Bridge::Impl::forget(WebKitWebView* view) {
    const auto it = std::ranges::find_if(attached, [&](const auto& s) { return s->view == view; });
    if (it == attached.end()) return;
    events->forget_page((*it)->page);
    views().erase(view);
    attached.erase(it);
}

Bridge::Bridge(std::string key, const PermissionGrant& permissions)
    : m_impl(std::make_unique<Impl>(std::move(key), permissions)) {}

Bridge::~Bridge() {
    for (const auto& state : m_impl->attached) {
        // A destroyed view that is not yet finalized has already dropped its handlers.
        if (g_signal_handler_is_connected(state->view, state->load_handler))
            g_signal_handler_disconnect(state->view, state->load_handler);
        g_object_weak_unref(G_OBJECT(state->view), on_view_finalized, m_impl.get());
        m_impl->events->forget_page(state->page);
        views().erase(state->view);
    }
}

bool Bridge::add_group(bridge::OperationGroup group) {
    return m_impl->dispatcher.add_group(std::move(group));
}

void Bridge::set_script_order(std::vector<std::string> group_names) {
    m_impl->script_order = std::move(group_names);
}

std::vector<std::string> Bridge::page_scripts() const {
    std::vector<std::string> scripts{bridge_core_script(m_impl->key)};
    const auto& groups = m_impl->dispatcher.groups();
    std::vector<const bridge::OperationGroup*> ordered;
    for (const auto& name : m_impl->script_order)
        for (const auto& group : groups)
            if (group.name == name) ordered.push_back(&group);
    for (const auto& group : groups)
        if (std::ranges::find(ordered, &group) == ordered.end()) ordered.push_back(&group);
    for (const auto* group : ordered)
        if (!group->page_script.empty()) scripts.push_back(group->page_script);
    return scripts;
}

Result<void> Bridge::attach(WebKitWebView* view, std::string window_label) {
    if (!view) return fail("no web view to attach the bridge to");
    if (views().contains(view)) return fail("the web view already has a bridge");

    auto* context = webkit_web_view_get_context(view);
    if (!g_object_get_data(G_OBJECT(context), kContextMarker)) {
        webkit_web_context_register_uri_scheme(context, kBridgeScheme, on_request, nullptr, nullptr);
        auto* security = webkit_web_context_get_security_manager(context);
        webkit_security_manager_register_uri_scheme_as_secure(security, kBridgeScheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kBridgeScheme);
        g_object_set_data(G_OBJECT(context), kContextMarker, GINT_TO_POINTER(1));
    }

    auto* content = webkit_web_view_get_user_content_manager(view);
    std::vector<const char*> allow_list;
    for (const auto& pattern : m_impl->script_patterns) allow_list.push_back(pattern.c_str());
    allow_list.push_back(nullptr);
    // An empty allow list would mean every document: with no granted origin, none gets the bridge.
    const auto sources = allow_list.size() > 1 ? page_scripts() : std::vector<std::string>{};
    for (const auto& source : sources) {
        const Handle<WebKitUserScript, webkit_user_script_unref> script(
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list.data(), nullptr));
        webkit_user_content_manager_add_script(content, script.get());
    }

    auto state = std::make_unique<ViewState>();
    state->view = view;
    state->label = std::move(window_label);
    state->page = next_page_id();
    state->owner = m_impl.get();
    state->load_handler = g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), state.get());
    g_object_weak_ref(G_OBJECT(view), on_view_finalized, m_impl.get());
    views()[view] = state.get();
    m_impl->attached.push_back(std::move(state));
    return {};
}

std::shared_ptr<EventHub> Bridge::events() const {
    return m_impl->events;
}

void Bridge::emit(std::string_view event, const bridge::Json& payload) const {
    m_impl->events->emit(event, payload);
}

}  // namespace mirastel::host
