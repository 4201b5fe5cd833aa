// The main window and its web view in the real engine.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "harness/engine_harness.hpp"
#include "harness/temp_dir.hpp"
#include "host/app_scheme.hpp"

namespace mirastel::test {
namespace {

TEST(MainWindow, OpensWithItsTitleSizeAndMinimumSize) {
    EngineHarness harness;
    GtkWindow* window = harness.window();
    EXPECT_STREQ(gtk_window_get_title(window), "Mirastel");
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    EXPECT_EQ(width, 1100);
    EXPECT_EQ(height, 760);

    // Asking for less than the minimum gives the minimum.
    gtk_window_resize(window, 300, 200);
    EXPECT_TRUE(harness.wait_until(
        [&] {
            gtk_window_get_size(window, &width, &height);
            return width != 1100;
        },
        5s));
    harness.spin(200ms);
    gtk_window_get_size(window, &width, &height);
    EXPECT_EQ(width, 720);
    EXPECT_EQ(height, 520);
    EXPECT_EQ(harness.eval("return [window.innerWidth, window.innerHeight];"), bridge::Json::parse("[720, 520]"));
}

TEST(MainWindow, ServesEveryPageFileWithItsTypeAndRunsTheModules) {
    EngineHarness harness;
    const auto types = harness.eval(R"(
        const out = {};
        for (const name of ['/', '/index.html', '/styles.css', '/app.js', '/api.js', '/updater.js']) {
            const response = await fetch(name);
            out[name] = [response.status, response.headers.get('content-type'),
                         response.headers.get('access-control-allow-origin'),
                         response.headers.get('content-security-policy')];
        }
        return out;)");
    // Every answer carries the origin for CORS and the content policy.
    const auto answer = [](const char* type) {
        return bridge::Json{200, type, "mirastel://localhost", host::kAppContentPolicy};
    };
    EXPECT_EQ(types["/"], answer("text/html"));
    EXPECT_EQ(types["/index.html"], answer("text/html"));
    EXPECT_EQ(types["/styles.css"], answer("text/css"));
    for (const char* script : {"/app.js", "/api.js", "/updater.js"})
        EXPECT_EQ(types[script], answer("text/javascript")) << script;

    // The modules run: app.js (with its import api.js) has shown the sign-in view, and each
    // module can be imported again by its name.
    EXPECT_TRUE(harness.wait_for_js("!document.getElementById('login').classList.contains('hidden')"));
    EXPECT_EQ(harness.eval("return typeof (await import('./api.js')).MirastelClient;"), "object");
    EXPECT_EQ(harness.eval("await import('./updater.js'); return 'loaded';"), "loaded");
    EXPECT_EQ(harness.eval("return getComputedStyle(document.body).margin;"), "0px");
    EXPECT_EQ(harness.eval("return location.origin;"), "mirastel://localhost");
    EXPECT_EQ(harness.eval("return window.isSecureContext;"), true);
    EXPECT_EQ(harness.eval("return getComputedStyle(document.getElementById('update-banner')).display;"), "none");
}

TEST(MainWindow, FollowsTheDesktopsDarkPreferenceAtStart) {
    struct Case {
        std::optional<std::uint32_t> portal;
        const char* bg;
        const char* text;
    };
    const Case cases[] = {{1u, "#0b1120", "#e5e7eb"},
                          {2u, "#f8fafc", "#0f172a"},
                          {0u, "#f8fafc", "#0f172a"},
                          {std::nullopt, "#f8fafc", "#0f172a"}};
    for (const auto& c : cases) {
        EngineOptions options;
        options.portal_color_scheme = c.portal;
        EngineHarness harness(options);
        const auto tokens = harness.eval(R"(
            const style = getComputedStyle(document.documentElement);
            return [style.getPropertyValue('--bg').trim(), style.getPropertyValue('--text').trim(),
                    style.getPropertyValue('--accent').trim()];)");
        EXPECT_EQ(tokens[0], c.bg) << (c.portal ? *c.portal : 99);
        EXPECT_EQ(tokens[1], c.text);
        EXPECT_EQ(tokens[2], "#4f46e5");
        if (c.portal) {
            EXPECT_EQ(harness.portal().reads(), 1);
        }
    }
}

TEST(MainWindow, KeepsItsStylesWhenTheDesktopChangesItsMindLater) {
    EngineOptions options;
    options.portal_color_scheme = 1u;
    EngineHarness harness(options);
    harness.portal().change_color_scheme(0);
    harness.spin(500ms);
    EXPECT_EQ(harness.eval("return getComputedStyle(document.documentElement).getPropertyValue('--bg').trim();"),
              "#0b1120");
}

// Every kind of request a page can make of the permission hook is refused at once, without a
// prompt. Pointer lock is the kind the engine itself would grant.
TEST(MainWindow, RefusesPermissionRequestsAtOnce) {
    EngineHarness harness;
    struct Case {
        const char* kind;
        const char* script;  // resolves to "denied" when refused
    };
    const Case cases[] = {
        {"geolocation", R"(
            return await new Promise(resolve => navigator.geolocation.getCurrentPosition(
                () => resolve('granted'),
                error => resolve(error.code === error.PERMISSION_DENIED ? 'denied' : 'error ' + error.code)));)"},
        {"notifications", "return await Notification.requestPermission();"},
        {"pointer lock", R"(
            if (document.pointerLockElement) return 'locked before';
            const outcome = new Promise(resolve => {
                document.addEventListener('pointerlockchange',
                    () => resolve(document.pointerLockElement ? 'granted' : 'released'), { once: true });
                document.addEventListener('pointerlockerror', () => resolve('denied'), { once: true });
            });
            try { await document.body.requestPointerLock(); } catch (e) { /* the error event says it */ }
            return await outcome;)"},
        {"camera and microphone", R"(
            if (!navigator.mediaDevices) return 'denied';  // capture is not even offered to the page
            try { await navigator.mediaDevices.getUserMedia({ video: true, audio: true }); return 'granted'; }
            catch (e) { return 'denied'; })"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(harness.eval(c.script, 3s), "denied");
    }
    EXPECT_EQ(harness.eval("return document.pointerLockElement === null;"), true);
}

// The web view's fixed settings, read back from the engine's own objects.
TEST(MainWindow, WebViewCarriesItsFixedSettings) {
    EngineHarness harness;
    WebKitWebView* view = harness.view();
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    GObject* defaults = G_OBJECT(webkit_settings_new());
    struct Case {
        const char* property;
        bool expected;
    };
    const Case switches[] = {
        {"enable-javascript", true},
        {"enable-webgl", true},
        {"enable-webaudio", true},
        {"enable-page-cache", true},
        {"enable-back-forward-navigation-gestures", false},
        {"javascript-can-access-clipboard", false},
        {"enable-developer-extras", false},
    };
    for (const auto& c : switches) {
        gboolean value = !c.expected;
        g_object_get(settings, c.property, &value, nullptr);
        EXPECT_EQ(value != FALSE, c.expected) << c.property;
    }
    // The user agent is the engine's own.
    gchar* agent = nullptr;
    gchar* default_agent = nullptr;
    g_object_get(settings, "user-agent", &agent, nullptr);
    g_object_get(defaults, "user-agent", &default_agent, nullptr);
    EXPECT_STREQ(agent, default_agent);
    g_free(agent);
    g_free(default_agent);
    g_object_unref(defaults);
    EXPECT_EQ(webkit_website_policies_get_autoplay_policy(webkit_web_view_get_website_policies(view)),
              WEBKIT_AUTOPLAY_ALLOW);
    // Scrollbars are not read back: the switch for the toolkit's appearance is deprecated in
    // this engine, and the program leaves it alone.
    EXPECT_FALSE(webkit_web_view_is_ephemeral(view));
    // No background colour set: the engine's opaque white.
    GdkRGBA background{};
    webkit_web_view_get_background_color(view, &background);
    EXPECT_EQ((std::vector<double>{background.red, background.green, background.blue, background.alpha}),
              (std::vector<double>{1, 1, 1, 1}));
    EXPECT_EQ(webkit_web_view_get_zoom_level(view), 1.0);
}

TEST(MainWindow, OpensNoNewWindows) {
    EngineHarness harness;
    GList* before = gtk_window_list_toplevels();
    const auto count = g_list_length(before);
    g_list_free(before);
    EXPECT_EQ(harness.eval("return window.open('https://example.invalid/', '_blank') === null;"), true);
    EXPECT_EQ(harness.eval("return window.open('mirastel://localhost/') === null;"), true);
    harness.spin(300ms);
    GList* after = gtk_window_list_toplevels();
    EXPECT_EQ(g_list_length(after), count);
    g_list_free(after);
    EXPECT_EQ(harness.eval("return location.href;"), "mirastel://localhost/");
}

TEST(MainWindow, StaysAtFullZoom) {
    EngineHarness harness;
    webkit_web_view_set_zoom_level(harness.view(), 2.0);
    EXPECT_EQ(webkit_web_view_get_zoom_level(harness.view()), 1.0);
    gtk_test_widget_send_key(GTK_WIDGET(harness.view()), GDK_KEY_plus, GDK_CONTROL_MASK);
    gtk_test_widget_send_key(GTK_WIDGET(harness.view()), GDK_KEY_minus, GDK_CONTROL_MASK);
    harness.spin(200ms);
    EXPECT_EQ(webkit_web_view_get_zoom_level(harness.view()), 1.0);
    EXPECT_EQ(harness.eval("return window.devicePixelRatio;"), 1);
}

TEST(MainWindow, KeepsWebsiteDataInThePrivateDataDirectory) {
    EngineHarness harness;
    const auto dir = harness.home() / "data" / "com.mirastel.desktop";
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    harness.eval("localStorage.setItem('probe', 'kept');");
    harness.spin(1500ms);  // local storage is written to disk shortly after the change
    EXPECT_TRUE(std::filesystem::exists(dir / "localstorage"));

    // Cookies go to the plain-text file "cookies" in the same directory.
    auto* cookies = webkit_web_context_get_cookie_manager(webkit_web_view_get_context(harness.view()));
    SoupCookie* cookie = soup_cookie_new("probe", "kept", "127.0.0.1", "/", 3600);
    bool added = false;
    webkit_cookie_manager_add_cookie(
        cookies, cookie, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            *static_cast<bool*>(data) =
                webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, nullptr);
        },
        &added);
    soup_cookie_free(cookie);
    ASSERT_TRUE(harness.wait_until([&] { return added; }));
    const auto file = dir / "cookies";
    EXPECT_TRUE(harness.wait_until([&] {
        return std::filesystem::exists(file) && read_file(file).find("\tprobe\tkept") != std::string::npos;
    })) << (std::filesystem::exists(file) ? read_file(file) : "no cookie file");
}

}  // namespace
}  // namespace mirastel::test
