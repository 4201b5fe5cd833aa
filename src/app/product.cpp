#include "app/product.hpp"

#include <string_view>

#include "host/app_scheme.hpp"
#include "launch/url_scope.hpp"
#include "support/product_version.hpp"

namespace mirastel::app {
namespace {

// Every operation the page of the main window may call. Kept as one table so that what is
// granted can be read in one place; dispatch denies everything that is not here.
const char* const kGrantedOperations[] = {
    // app
    "plugin:app|version",
    "plugin:app|name",
    "plugin:app|identifier",
    "plugin:app|bundle_type",
    "plugin:app|host_version",
    "plugin:app|supports_multiple_windows",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    // opener
    "plugin:opener|open_url",
    "plugin:opener|reveal_item_in_dir",
    // updater
    "plugin:updater|check",
    "plugin:updater|download_and_install",
    "plugin:updater|get_channel",
    "plugin:updater|set_channel",
    "plugin:updater|rollback",
    "plugin:updater|forget_rollback",
    // process
    "plugin:process|restart",
    // event
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:event|emit",
    "plugin:event|emit_to",
    // path
    "plugin:path|resolve_directory",
    "plugin:path|resolve",
    "plugin:path|normalize",
    "plugin:path|join",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|basename",
    "plugin:path|is_absolute",
    // window: read-only queries and the title bar's maximize toggle
    "plugin:window|title",
    "plugin:window|theme",
    "plugin:window|scale_factor",
    "plugin:window|inner_position",
    "plugin:window|outer_position",
    "plugin:window|inner_size",
    "plugin:window|outer_size",
    "plugin:window|monitors",
    "plugin:window|primary_monitor",
    "plugin:window|current_monitor",
    "plugin:window|monitor_from_point",
    "plugin:window|cursor_position",
    "plugin:window|is_focused",
    "plugin:window|is_visible",
    "plugin:window|is_enabled",
    "plugin:window|is_maximized",
    "plugin:window|is_minimized",
    "plugin:window|is_fullscreen",
    "plugin:window|is_decorated",
    "plugin:window|is_resizable",
    "plugin:window|is_maximizable",
    "plugin:window|is_minimizable",
    "plugin:window|is_closable",
    "plugin:window|is_always_on_top",
    "plugin:window|activity_name",
    "plugin:window|scene_identifier",
    "plugin:window|list_windows",
    "plugin:window|toggle_maximize",
    // webview
    "plugin:webview|list_webviews",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:webview|toggle_devtools",
    // image
    "plugin:image|create",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|rgba",
    "plugin:image|size",
    // menu
    "plugin:menu|create",
    "plugin:menu|get",
    "plugin:menu|append",
    "plugin:menu|prepend",
    "plugin:menu|insert",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|items",
    "plugin:menu|popup",
    "plugin:menu|text",
    "plugin:menu|set_text",
    "plugin:menu|set_icon",
    "plugin:menu|set_accelerator",
    "plugin:menu|is_enabled",
    "plugin:menu|set_enabled",
    "plugin:menu|is_checked",
    "plugin:menu|set_checked",
    "plugin:menu|create_default",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_help_menu",
    "plugin:menu|set_as_windows_menu",
    // resources
    "plugin:resources|close",
    // keyring: the access token in the desktop's keyring
    "plugin:keyring|get_token",
    "plugin:keyring|set_token",
    "plugin:keyring|delete_token",
    // token_file: the token kept by the host when the keyring does not take it
    "plugin:token_file|read",
    "plugin:token_file|write",
    "plugin:token_file|remove",
    // dashboard: the kept dashboard, for offline starts and the desktop's search
    "plugin:dashboard|keep",
    "plugin:dashboard|read",
    "plugin:dashboard|remove",
    "plugin:dashboard|remove_others",
    "plugin:dashboard|remove_all",
    "plugin:dashboard|take_start_search",
    // tray: granted, but the program has no tray group
    "plugin:tray|create",
    "plugin:tray|get",
    "plugin:tray|remove",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:tray|set_temp_dir",
};

}  // namespace

Result<ProductConfig> assemble_product_config() {
    ProductConfig config;
    config.identity = {
        .name = "Mirastel",
        .version = std::string(product_version()),
        .identifier = "com.mirastel.desktop",
        .package_name = "mirastel-desktop",
        .description = "Mirastel desktop client",
        .authors = {},
    };
    config.window = {
        .label = "main",
        .title = "Mirastel",
        .width = 1100,
        .height = 760,
        .min_width = 720,
        .min_height = 520,
    };
    config.security = {};
    config.updater_settings = {
        {"endpoints", Json::array({MIRASTEL_UPDATE_ENDPOINT})},
        {"pubkey", MIRASTEL_UPDATE_PUBKEY},
        {"requireSignedVersion", true},
    };
    // A download site of its own without a "latest" folder names its beta manifest separately;
    // without one the build has no beta channel.
    if (const std::string_view beta = MIRASTEL_UPDATE_BETA_ENDPOINT; !beta.empty())
        config.updater_settings["betaEndpoints"] = Json::array({std::string(beta)});
    config.permissions.windows = {config.window.label};
    config.permissions.origins = {host::kAppOrigin};
    config.permissions.operations.assign(std::begin(kGrantedOperations), std::end(kGrantedOperations));
    config.permissions.open_url_allow = launch::default_url_scope();
    config.builtin_groups = {"path", "event", "window", "webview", "app", "resources", "image", "menu"};
    return config;
}

}  // namespace mirastel::app
