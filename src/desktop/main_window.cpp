#include "desktop/main_window.hpp"

#include "desktop/window_state.hpp"
#include "support/raii.hpp"
#include "support/spawn.hpp"
#include "window_icon.hpp"

namespace mirastel::desktop {
namespace {

GObjectPtr<WebKitWebContext> make_context(const std::optional<std::filesystem::path>& data_dir) {
    GObjectPtr<WebKitWebsiteDataManager> manager;
    if (data_dir) {
        const auto dir = data_dir->string();
        manager = GObjectPtr<WebKitWebsiteDataManager>(webkit_website_data_manager_new(
            "base-data-directory", dir.c_str(), "base-cache-directory", dir.c_str(), nullptr));
    } else {
        manager = GObjectPtr<WebKitWebsiteDataManager>(webkit_website_data_manager_new(nullptr));
    }
    return GObjectPtr<WebKitWebContext>(webkit_web_context_new_with_website_data_manager(manager.get()));
}

GObjectPtr<WebKitSettings> make_settings(const WindowDefinition& definition) {
    GObjectPtr<WebKitSettings> settings(webkit_settings_new());
    webkit_settings_set_enable_javascript(settings.get(), TRUE);
    webkit_settings_set_enable_webgl(settings.get(), TRUE);
    webkit_settings_set_enable_webaudio(settings.get(), TRUE);
    webkit_settings_set_enable_page_cache(settings.get(), TRUE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings.get(), FALSE);
    webkit_settings_set_javascript_can_access_clipboard(settings.get(), FALSE);
    webkit_settings_set_enable_developer_extras(settings.get(), definition.devtools ? TRUE : FALSE);
    // One local page of cards needs no compositing on the graphics card: drawn by the CPU, the
    // first paint comes about twice as soon and the processes hold about 30 % less memory (GL
    // driver and buffers). WebGL stays available, rendered in software.
    webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    return settings;
}

// The page never gets a permission: refuse every request outright, without a prompt. The
// engine's own default would allow some kinds (pointer lock).
gboolean refuse_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
}

// Every navigation of the view's documents is allowed; other decisions keep the defaults.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    return FALSE;
}

// Requests for a new window create none.
GtkWidget* refuse_new_window(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
}

// The zoom stays at 100 %: whatever changes it (keys, gestures, script) is undone at once.
void keep_zoom(GObject* view, GParamSpec*, gpointer) {
    if (webkit_web_view_get_zoom_level(WEBKIT_WEB_VIEW(view)) != 1.0)
        webkit_web_view_set_zoom_level(WEBKIT_WEB_VIEW(view), 1.0);
}

// Ctrl+W and Ctrl+Q close the window as its close button does: the program has one window and
// no menu to close it from. The window's accelerators come before the page gets the key.
gboolean close_from_keyboard(GtkAccelGroup*, GObject* window, guint, GdkModifierType, gpointer) {
    gtk_window_close(GTK_WINDOW(window));
    return TRUE;
}

void add_close_keys(GtkWindow* window) {
    GObjectPtr<GtkAccelGroup> keys(gtk_accel_group_new());
    for (const guint key : {GDK_KEY_w, GDK_KEY_q})
        gtk_accel_group_connect(keys.get(), key, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE,
                                g_cclosure_new(G_CALLBACK(close_from_keyboard), nullptr, nullptr));
    gtk_window_add_accel_group(window, keys.get());
}

void set_icon(GtkWindow* window) {
    const auto pixels = window_icon_rgba();
    GObjectPtr<GdkPixbuf> icon(
        gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4, nullptr, nullptr));
    gtk_window_set_icon(window, icon.get());
}

}  // namespace

void prepare_software_drawing() {
    set_own_environment_default("GDK_GL", "disable");
    set_own_environment_default("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
}

Result<MainWindow> create_main_window(const WindowDefinition& definition,
                                      const std::optional<std::filesystem::path>& data_dir) {
    auto context = make_context(data_dir);
    auto settings = make_settings(definition);
    GObjectPtr<WebKitWebsitePolicies> policies(
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr));
    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), "settings",
                                              settings.get(), "user-content-manager", content.get(), "website-policies",
                                              policies.get(), nullptr));
    if (!view) return fail("could not create the web view");

    if (auto* im = webkit_web_view_get_input_method_context(view))
        webkit_input_method_context_set_enable_preedit(im, FALSE);
    g_signal_connect(view, "permission-request", G_CALLBACK(refuse_permission), nullptr);
    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(refuse_new_window), nullptr);
    g_signal_connect(view, "notify::zoom-level", G_CALLBACK(keep_zoom), nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!window) return fail("could not create the main window");
    auto* gtk_window = GTK_WINDOW(window);
    gtk_window_set_title(gtk_window, definition.title.c_str());
    gtk_window_set_default_size(gtk_window, definition.width, definition.height);
    GdkGeometry geometry{};
    geometry.min_width = definition.min_width;
    geometry.min_height = definition.min_height;
    gtk_window_set_geometry_hints(gtk_window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(gtk_window, definition.resizable);
    gtk_window_set_decorated(gtk_window, definition.decorations);
    gtk_window_set_deletable(gtk_window, definition.closable);
    gtk_window_set_accept_focus(gtk_window, definition.focus);
    set_icon(gtk_window);
    if (definition.closable) add_close_keys(gtk_window);
    if (data_dir)
        keep_window_state(gtk_window, *data_dir / window_state_file_name, definition.min_width, definition.min_height);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    return MainWindow{window, view, webkit_web_view_get_context(view)};
}

void keep_cookies(WebKitWebContext* context, const std::filesystem::path& data_dir) {
    const auto cookies = (data_dir / "cookies").string();
    webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context), cookies.c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_TEXT);
}

}  // namespace mirastel::desktop
