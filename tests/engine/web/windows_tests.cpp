// Several windows of one data directory, as a person gets them by starting the program again:
// a sign-out in one holds for all, and a later `mirastel --search TEXT` goes to the window that
// is open.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>

#include "desktop/window_bus.hpp"
#include "harness/activation_bus.hpp"
#include "harness/child_process.hpp"
#include "search/kept_dashboard.hpp"
#include "search/search_service.hpp"
#include "web_page.hpp"

// Last: Xlib's macros (None, Status, ...) would clash with the test framework's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace mirastel::test::web {
namespace {

using Json = bridge::Json;
using namespace std::chrono_literals;

class SeveralWindows : public WebPageTest {
protected:
    TempDir home{"mirastel-windows"};

    std::unique_ptr<EngineHarness> open_window(std::optional<std::string> settings) {
        EngineOptions options = page_options(std::move(settings));
        options.home = home.path();
        return std::make_unique<EngineHarness>(options);
    }

    std::filesystem::path data_dir() const { return home / "data" / "com.mirastel.desktop"; }

    // The accounts' copies on disk (file names).
    std::vector<std::string> copies() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry :
             std::filesystem::directory_iterator(search::kept_dashboards_directory(data_dir()), ec)) {
            const std::string name = entry.path().filename().string();
            if (name.ends_with(".json") && !name.starts_with(".")) names.push_back(name);
        }
        return names;
    }

    static bool dashboard_shown(EngineHarness& window) {
        return window.wait_for_js("!document.getElementById('dashboard').classList.contains('hidden')");
    }
};

Json payroll_dashboard(const std::string& title) {
    return {
        {"tenant", {{"name", "T"}}},
        {"categories", {{{"title", "Reports"}, {"bookmarks", {{{"title", title}, {"url", "https://a.example/p"}}}}}}}};
}

// What the desktop's search finds for `word` in the data directory of `home`.
gsize desktop_results(ActivationBus& bus, const char* word) {
    GVariantBuilder terms;
    g_variant_builder_init(&terms, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&terms, "s", word);
    auto reply = bus.call(search::kSearchBusName, search::kGnomeObjectPath, "org.gnome.Shell.SearchProvider2",
                          "GetInitialResultSet", g_variant_new("(as)", &terms));
    EXPECT_TRUE(reply);
    if (!reply) return 0;
    GVariantPtr ids(g_variant_get_child_value(reply.get(), 0));
    return g_variant_n_children(ids.get());
}

// Two windows of one account; the person signs out in one while the service does not revoke the
// token (it answers the revocation with 500). The other window is told and shows the sign-in
// view; what it still had on its way (here a refresh, started at once) keeps nothing: no copy,
// nothing for the desktop's search.
TEST_F(SeveralWindows, ASignOutInOneWindowSignsOutTheOtherAndLeavesNothingKept) {
    service.set_dashboard(payroll_dashboard("Payroll report"));
    auto first = open_window(signed_in_record());
    ASSERT_TRUE(dashboard_shown(*first));
    auto second = open_window(signed_in_record());
    ASSERT_TRUE(dashboard_shown(*second));
    ASSERT_TRUE(second->wait_until([&] { return copies().size() == 1; }));
    ActivationBus bus({{"XDG_DATA_HOME", (home / "data").string()}, {"HOME", home.path().string()}});
    EXPECT_EQ(desktop_results(bus, "payroll"), 1u);

    service.answer_with("DELETE", "/api/auth/token", {500, "{}"});
    const auto fetched = service.requests_to("GET", "/api/dashboard").size();
    first->eval("document.getElementById('signout').click();");
    second->press_key(GDK_KEY_F5);
    ASSERT_TRUE(first->wait_for_js("!document.getElementById('login').classList.contains('hidden')"));
    ASSERT_TRUE(second->wait_until([&] { return service.requests_to("GET", "/api/dashboard").size() > fetched; }));
    EXPECT_TRUE(
        second->wait_for_js("!document.getElementById('login').classList.contains('hidden') && "
                            "document.getElementById('dashboard').classList.contains('hidden') && "
                            "document.querySelectorAll('#grid .bookmark').length === 0"));
    // The page keeps once it is idle: time enough for a keep to land.
    second->spin(2500ms);
    EXPECT_TRUE(copies().empty());
    EXPECT_EQ(desktop_results(bus, "payroll"), 0u);

    // A sign-in in the window that was signed out keeps again.
    service.reset_answers();
    second->eval("document.getElementById('token').value = " + js(DemoService::demo_token) +
                 "; document.getElementById('baseUrl').value = " + js(service.base_url()) +
                 "; document.getElementById('submit').click();");
    ASSERT_TRUE(dashboard_shown(*second));
    EXPECT_TRUE(second->wait_until([&] { return copies().size() == 1; }));
}

// A title with a lone UTF-16 surrogate (valid JSON, not valid Unicode) is kept with U+FFFD in its
// place, and the copy from before does not stay.
TEST_F(SeveralWindows, ALoneSurrogateInATitleIsKeptAsAReplacementCharacter) {
    auto window = open_window(signed_in_record());
    ASSERT_TRUE(dashboard_shown(*window));
    ASSERT_TRUE(window->wait_until([&] { return copies().size() == 1; }));

    service.answer_with("GET", "/api/dashboard",
                        {200, R"({"tenant": {"name": "T"}, "categories": [{"title": "Reports", "bookmarks": [)"
                              R"({"title": "Payroll \ud800 report", "url": "https://a.example/payroll"}]}]})"});
    window->press_key(GDK_KEY_F5);
    ASSERT_TRUE(
        window->wait_for_js("document.querySelector('#grid .bookmark') !== null && "
                            "document.querySelectorAll('#grid .bookmark').length === 1"));
    const auto kept_title = [&]() -> std::string {
        const auto kept = search::read_current_dashboard(data_dir());
        if (!kept) return "";
        return kept->document["categories"][0]["bookmarks"][0].value("title", "");
    };
    ASSERT_TRUE(window->wait_until([&] { return kept_title() != "" && kept_title().starts_with("Payroll"); }))
        << kept_title();
    EXPECT_EQ(kept_title(), "Payroll \uFFFD report");
    ActivationBus bus({{"XDG_DATA_HOME", (home / "data").string()}, {"HOME", home.path().string()}});
    EXPECT_EQ(desktop_results(bus, "payroll"), 1u);
}

// Whether the window of this data directory owns its name on the tests' bus.
bool window_on_bus(EngineHarness& window, const std::filesystem::path& data_dir) {
    GObjectPtr<GDBusConnection> connection(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    const std::string name = desktop::window_bus_name(data_dir);
    return window.wait_until([&] {
        GVariantPtr reply(g_dbus_connection_call_sync(
            connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr));
        gboolean owned = FALSE;
        if (reply) g_variant_get(reply.get(), "(b)", &owned);
        return owned == TRUE;
    });
}

// The time of the person's last action in `window`, as the window manager reads it.
long user_time(GtkWindow* window) {
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk_window));
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long time = -1;
    if (XGetWindowProperty(display, GDK_WINDOW_XID(gdk_window), XInternAtom(display, "_NET_WM_USER_TIME", False), 0, 1,
                           False, XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
        data && count == 1)
        time = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
    return time;
}

// `mirastel --search TEXT` while a window of the data directory is open: the program hands TEXT
// to that window and ends at once with status 0; the window's search box holds TEXT, with the
// cursor there. TEXT is text even where it looks like an option.
TEST_F(SeveralWindows, ASearchGoesToTheWindowThatIsOpen) {
    page = open_window(signed_in_record());
    auto& window = page;
    ASSERT_TRUE(dashboard_shown(*window));
    ASSERT_TRUE(window_on_bus(*window, data_dir()));
    struct Case {
        std::vector<std::string> arguments;
        std::string text;
        std::string startup_id;  // the desktop's, for the start; empty for none
    };
    for (const Case& c : {Case{{"--search", "payroll report"}, "payroll report", ""},
                          Case{{"--search", "--version"}, "--version", ""}, Case{{"--search=--help"}, "--help", ""},
                          Case{{"--search", "Zoë"}, "Zoë", "launcher-1-host-mirastel_TIME4242"}}) {
        SCOPED_TRACE(c.text);
        window->eval("document.getElementById('search').blur(); return true;");
        std::vector<std::string> argv{MIRASTEL_PROGRAM};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        ChildProcess program(argv, {{"HOME", home.path().string()},
                                    {"XDG_DATA_HOME", (home / "data").string()},
                                    {"DBUS_SESSION_BUS_ADDRESS", engine_session_bus()},
                                    {"NO_AT_BRIDGE", "1"},
                                    {"DESKTOP_STARTUP_ID", c.startup_id},
                                    {"XDG_ACTIVATION_TOKEN", ""}});
        const auto start = std::chrono::steady_clock::now();
        std::optional<int> status;
        ASSERT_TRUE(window->wait_until([&] { return (status = program.wait(1ms)).has_value(); }, 10s))
            << program.stderr_text();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << program.stderr_text();
        EXPECT_TRUE(window->wait_for_js("document.getElementById('search').value === " + js(c.text) +
                                        " && document.activeElement === document.getElementById('search')"))
            << value("search");
        // The window came forward at the time of the person's action that started the program.
        if (!c.startup_id.empty()) {
            EXPECT_EQ(user_time(window->window()), 4242);
        }
    }
    if (const char* directory = std::getenv("MIRASTEL_SCREENSHOT_DIR"))
        window->snapshot((std::filesystem::path(directory) / "search-handed-over.png").string());
}

// What reaches the window's interface from the bus is checked before anything else: a text too
// long, a startup id that is none, or a call of the wrong shape changes nothing.
TEST_F(SeveralWindows, TheWindowRefusesWhatNoStartSends) {
    page = open_window(signed_in_record());
    auto& window = page;
    ASSERT_TRUE(dashboard_shown(*window));
    ASSERT_TRUE(window_on_bus(*window, data_dir()));
    GObjectPtr<GDBusConnection> connection(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    const std::string name = desktop::window_bus_name(data_dir());
    struct Case {
        const char* name;
        GVariant* parameters;
        const char* error;  // part of the error's text
    };
    const std::string long_text(desktop::kSearchTextLimit + 1, 'a');
    for (const Case& c : {
             Case{"a text too long", g_variant_new("(ss)", long_text.c_str(), ""), "at most 4096 bytes"},
             Case{"a startup id with spaces", g_variant_new("(ss)", "x", "a b"), "startup id"},
             Case{"a startup id too long", g_variant_new("(ss)", "x", std::string(300, 'i').c_str()), "startup id"},
             Case{"no startup id", g_variant_new("(s)", "x"), "Type of message"},
         }) {
        SCOPED_TRACE(c.name);
        GDBusConnection* bus = connection.get();
        bool done = false;
        std::string error_text;
        struct Wait {
            bool* done;
            std::string* error;
        } wait{&done, &error_text};
        g_dbus_connection_call(
            bus, name.c_str(), desktop::kWindowObjectPath, desktop::kWindowInterface, "Search", c.parameters, nullptr,
            G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                auto* w = static_cast<Wait*>(data);
                GError* error = nullptr;
                GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
                if (error) {
                    *w->error = error->message;
                    g_error_free(error);
                }
                *w->done = true;
            },
            &wait);
        ASSERT_TRUE(window->wait_until([&] { return done; }));
        EXPECT_NE(error_text.find(c.error), std::string::npos) << error_text;
        EXPECT_EQ(value("search"), "");
    }
    // The page takes no text either: none is waiting.
    EXPECT_TRUE(window->eval("return await __HOST__.dashboard.takeStartSearch();").is_null());
}

}  // namespace
}  // namespace mirastel::test::web
