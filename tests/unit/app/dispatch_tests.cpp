// Dispatch without the engine: the key, the permission list, the group and the operation are
// checked in that order, with the product's own permission list and built-in groups.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/product.hpp"
#include "harness/call_driver.hpp"
#include "harness/versions.hpp"
#include "host/app_scheme.hpp"
#include "host/builtin_groups.hpp"
#include "host/dispatcher.hpp"

namespace mirastel::host {
namespace {

using bridge::Json;

// The wrong-key cases are derived from this text. Its first character is a lowercase `k`, so
// replacing it with `K` changes exactly one character, and it is longer than ten characters, so
// `substr(0, 10)` is a true prefix. Keep both properties when changing it.
constexpr const char* kKey = "k3Y.of-this:run+0123";

// Googletest builds a new fixture for each test, so the resource table and `carried_out` start
// empty and no test sees calls made by another.
class DispatchTest : public ::testing::Test {
protected:
    DispatchTest() : dispatcher(kKey, PermissionList(product_permissions())) {
        for (auto& group : make_builtin_groups(
                 {"Mirastel", test::kVersion, "com.mirastel.desktop", test::kVersion, true},
                 [] { return Json(nullptr); }, events))
            dispatcher.add_group(std::move(group));
        // Stand-ins for the extensions, so that their namespaces exist as they do in the program.
        for (const char* name : {"opener", "updater", "process"}) {
            // All three groups get the same five operations, whether or not the product grants
            // them. `plugin:process|exit` therefore exists here, and its rejection can only come
            // from the permission list, not from a missing operation.
            bridge::OperationGroup group{.name = name, .operations = {}, .page_script = {}};
            for (const char* op : {"open_url", "check", "download", "restart", "exit"})
                group.operations[op] = [this, op](const bridge::Call& call) {
                    // `op` is captured as a pointer to a string literal, which stays valid after
                    // the loop has ended. Just the operation's name is recorded, so `restart` in
                    // `process` and `restart` in `updater` look alike in this list.
                    carried_out.push_back(op);
                    call.resolve(op);
                };
            dispatcher.add_group(std::move(group));
        }
    }

    // Static, so that the constructor can call it in its initializer list, before the dispatcher
    // exists.
    static PermissionGrant product_permissions() {
        auto config = app::assemble_product_config();
        EXPECT_TRUE(config.has_value());
        return config->permissions;
    }

    // The defaults describe a caller that passes the key check and sits in the main window at the
    // app's own origin. A test overwrites a single field of the result to make that one check
    // decide the outcome.
    IncomingCall call(std::string operation, std::string body = "{}") const {
        return IncomingCall{.operation = std::move(operation),
                            .key = kKey,
                            .origin = kAppOrigin,
                            .body = std::move(body),
                            .caller = {"main", 1}};
    }

    // What the call produced by the time the dispatcher returned (the operations here settle at
    // once), through the test's dispatcher or another one.
    test::CallRecord run(IncomingCall incoming, KeyCheck expected = KeyCheck::accepted) const {
        return run_through(dispatcher, std::move(incoming), expected);
    }
    // `dispatch` returns nothing but the verdict on the key; the result or the rejection arrives
    // through the recorder's finish callback. A call refused by the permission list thus still
    // returns `KeyCheck::accepted`, which is why `expected` has that default even for calls that
    // are rejected.
    test::CallRecord run_through(const Dispatcher& through, IncomingCall incoming,
                                 KeyCheck expected = KeyCheck::accepted) const {
        const test::CallRecorder recorder;
        // The fixture's `resources` go into the call, so an id that a test adds to that table
        // directly can be closed by an operation run through here.
        EXPECT_EQ(through.dispatch(std::move(incoming), resources, {}, recorder.finish()), expected);
        return recorder.record();
    }

    // Members are destroyed in reverse order of declaration, so the hub and the resource table
    // stay alive until the dispatcher and its groups are gone.
    std::shared_ptr<EventHub> events = std::make_shared<EventHub>();
    std::shared_ptr<bridge::ResourceTable> resources = std::make_shared<bridge::ResourceTable>();
    Dispatcher dispatcher;
    // Names of the operations that really ran, in order. The operations write here through a
    // captured `this`; they are created in the constructor's body, when this member already exists
    // although it is declared after the dispatcher.
    std::vector<std::string> carried_out;
};

// A wrong key gets silence rather than a rejection: the finish callback must not be called at all,
// so the caller learns nothing from the call itself.
TEST_F(DispatchTest, CallsWithoutThisRunsKeyAreNeitherAnsweredNorCarriedOut) {
    struct Case {
        const char* name;
        std::optional<std::string> key;
        KeyCheck expected;
    };
    // An absent key and an empty one differ: `nullopt` gives `missing`, while an empty text is a
    // key that does not match and gives `wrong`. The longer and the shorter key show that a
    // comparison over the common length alone would not do.
    const Case cases[] = {
        {"no key", std::nullopt, KeyCheck::missing},
        {"empty key", std::string(), KeyCheck::wrong},
        {"same length, one character off", std::string(kKey).replace(0, 1, "K"), KeyCheck::wrong},
        {"this run's key with more after it", std::string(kKey) + "x", KeyCheck::wrong},
        {"a prefix of this run's key", std::string(kKey).substr(0, 10), KeyCheck::wrong},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This operation is granted to the main window and exists in the fixture, so nothing
        // except the key can stop it.
        auto incoming = call("plugin:process|restart");
        incoming.key = c.key;
        const auto answer = run(std::move(incoming), c.expected);
        EXPECT_EQ(answer.finished, 0);
    }
    // The list collects over the whole loop, so one check at the end covers all the cases.
    EXPECT_TRUE(carried_out.empty());
}

// The wording of a rejection tells which step stopped the call. `not allowed by ACL` comes from
// the permission list and quotes the full operation, `plugin tray not found` means that no group
// has that name, and `Command join not found` means that the group lacks the operation and quotes
// its bare name.
TEST_F(DispatchTest, PermissionListThenGroupThenOperation) {
    struct Case {
        std::string operation;
        std::string window;
        std::string origin;
        std::optional<std::string> result;  // the resolved text, or none when rejected
        std::string rejection;
    };
    // An origin that the permission list does not name, used with the main window so that the
    // origin alone causes the refusal.
    const std::string other = "http://127.0.0.1:8123";
    // The origin `null` is what browsers send for a page with an opaque origin, and it must be
    // refused like any other text. In the last row the two spaces in the message are intended: the
    // empty operation name stands between them.
    const Case cases[] = {
        {"plugin:app|version", "main", kAppOrigin, test::kVersion, ""},
        {"plugin:process|restart", "main", kAppOrigin, "restart", ""},
        {"plugin:app|version", "main", other, std::nullopt, "Command plugin:app|version not allowed by ACL"},
        {"plugin:app|version", "settings", kAppOrigin, std::nullopt, "Command plugin:app|version not allowed by ACL"},
        {"plugin:app|version", "main", "", std::nullopt, "Command plugin:app|version not allowed by ACL"},
        {"plugin:app|version", "main", "null", std::nullopt, "Command plugin:app|version not allowed by ACL"},
        {"plugin:app|version", "main", "mirastel://localhost.example", std::nullopt,
         "Command plugin:app|version not allowed by ACL"},
        // The group and the operation exist, but the list does not grant them.
        {"plugin:process|exit", "main", kAppOrigin, std::nullopt, "Command plugin:process|exit not allowed by ACL"},
        {"plugin:updater|download", "main", kAppOrigin, std::nullopt,
         "Command plugin:updater|download not allowed by ACL"},
        {"plugin:window|set_title", "main", kAppOrigin, std::nullopt,
         "Command plugin:window|set_title not allowed by ACL"},
        // Granted, but no group owns the namespace.
        {"plugin:tray|create", "main", kAppOrigin, std::nullopt, "plugin tray not found"},
        // The permission check comes first, whatever the group.
        {"plugin:tray|create", "main", other, std::nullopt, "Command plugin:tray|create not allowed by ACL"},
        // Granted, the group exists, but it has no such operation.
        {"plugin:path|join", "main", kAppOrigin, std::nullopt, "Command join not found"},
        {"plugin:menu|create", "main", kAppOrigin, std::nullopt, "Command create not found"},
        {"app|version", "main", kAppOrigin, std::nullopt, "Command app|version not allowed by ACL"},
        {"", "main", kAppOrigin, std::nullopt, "Command  not allowed by ACL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation + " from " + c.window + " at " + c.origin);
        auto incoming = call(c.operation);
        incoming.caller.window = c.window;
        incoming.origin = c.origin;
        const auto answer = run(std::move(incoming));
        // Exactly one completion is required before the outcome is read. Zero would mean an
        // unanswered call, and two a call settled twice.
        ASSERT_EQ(answer.finished, 1);
        if (c.result) {
            EXPECT_TRUE(answer.outcome.ok) << answer.outcome.error;
            EXPECT_EQ(answer.outcome.value, *c.result);
        } else {
            EXPECT_FALSE(answer.outcome.ok);
            EXPECT_EQ(answer.outcome.error, c.rejection);
        }
    }
    // Only the two granted calls from the main window of the app-local origin were carried out.
    EXPECT_EQ(carried_out, std::vector<std::string>{"restart"});
}

// The whole permission list, namespace by namespace, as the product grants it: every
// operation named here as granted is allowed to the main window's page of the app-local
// origin (and to no other window or origin), those named as refused are not, and the product
// grants nothing beyond this table.
TEST(PermissionTable, GrantsExactlyTheListedOperations) {
    // `granted` and `refused` are operation names without their namespace. A name under `refused`
    // documents a deliberate denial; leaving it out would not let a grant slip through, because
    // the sets are compared at the end.
    struct Namespace {
        const char* name;
        std::vector<const char*> granted;
        std::vector<const char*> refused;
    };
    const std::vector<Namespace> table = {
        {"app",
         {"version", "name", "identifier", "bundle_type", "host_version", "supports_multiple_windows",
          "register_listener", "remove_listener"},
         {"app_show", "app_hide", "set_app_theme", "default_window_icon", "fetch_data_store_identifiers",
          "remove_data_store", "set_dock_visibility"}},
        {"opener", {"open_url", "reveal_item_in_dir"}, {"open_path"}},
        {"updater",
         {"check", "download_and_install", "get_channel", "set_channel", "rollback", "forget_rollback"},
         {"download", "install"}},
        {"process", {"restart"}, {"exit"}},
        {"event", {"listen", "unlisten", "emit", "emit_to"}, {}},
        {"path",
         {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"},
         {}},
        {"window",
         {"title",
          "theme",
          "scale_factor",
          "inner_position",
          "outer_position",
          "inner_size",
          "outer_size",
          "monitors",
          "primary_monitor",
          "current_monitor",
          "monitor_from_point",
          "cursor_position",
          "is_focused",
          "is_visible",
          "is_enabled",
          "is_maximized",
          "is_minimized",
          "is_fullscreen",
          "is_decorated",
          "is_resizable",
          "is_maximizable",
          "is_minimizable",
          "is_closable",
          "is_always_on_top",
          "activity_name",
          "scene_identifier",
          "list_windows",
          "toggle_maximize"},
         {"create",
          "close",
          "destroy",
          "hide",
          "show",
          "minimize",
          "maximize",
          "unmaximize",
          "set_title",
          "set_size",
          "set_position",
          "set_fullscreen",
          "set_decorations",
          "set_always_on_top",
          "set_focus",
          "start_dragging",
          "set_enabled",
          "set_theme",
          "center",
          "set_min_size",
          "request_user_attention"}},
        {"webview",
         {"list_webviews", "webview_position", "webview_size", "toggle_devtools"},
         {"create_webview", "create_webview_window", "webview_close", "set_webview_size", "set_webview_position",
          "set_webview_focus", "set_webview_zoom", "reparent", "set_webview_background_color",
          "clear_all_browsing_data", "webview_hide", "webview_show"}},
        {"image", {"create", "from_bytes", "from_path", "rgba", "size"}, {}},
        {"menu",
         {"create",
          "get",
          "append",
          "prepend",
          "insert",
          "remove",
          "remove_at",
          "items",
          "popup",
          "text",
          "set_text",
          "set_icon",
          "set_accelerator",
          "is_enabled",
          "set_enabled",
          "is_checked",
          "set_checked",
          "create_default",
          "set_as_app_menu",
          "set_as_window_menu",
          "set_as_help_menu",
          "set_as_windows_menu"},
         {}},
        {"resources", {"close"}, {}},
        {"keyring", {"get_token", "set_token", "delete_token"}, {}},
        {"token_file", {"read", "write", "remove"}, {}},
        {"dashboard", {"keep", "read", "remove", "remove_others", "remove_all", "take_start_search"}, {}},
        {"tray",
         {"create", "get", "remove", "set_icon", "set_icon_as_template", "set_icon_with_template", "set_menu",
          "set_show_menu_on_left_click", "set_title", "set_tooltip", "set_visible", "set_temp_dir"},
         {}},
        // Namespaces with no grant at all.
        {"shell", {}, {"open", "execute", "spawn"}},
        {"fs", {}, {"read_file", "write_file", "remove"}},
        {"clipboard", {}, {"read_text", "write_text"}},
    };

    const auto config = app::assemble_product_config();
    ASSERT_TRUE(config);
    const PermissionList list(config->permissions);
    // Collects the ids of the `granted` columns, to be compared with the product's own list after
    // the loop.
    std::set<std::string> listed;
    for (const auto& ns : table) {
        for (const char* operation : ns.granted) {
            // Builds the same form that a page sends, for example `plugin:app|version`.
            const std::string id = std::string("plugin:") + ns.name + "|" + operation;
            listed.insert(id);
            EXPECT_TRUE(list.allows(id, "main", kAppOrigin)) << id;
            // The same id is asked again with just the origin changed and then with just the
            // window changed, so a grant that ignores either of them is noticed.
            EXPECT_FALSE(list.allows(id, "main", "http://127.0.0.1:8123")) << id;
            EXPECT_FALSE(list.allows(id, "settings", kAppOrigin)) << id;
        }
        for (const char* operation : ns.refused) {
            const std::string id = std::string("plugin:") + ns.name + "|" + operation;
            // Asked for the window and origin that do hold grants, since a refusal for any other
            // caller would prove nothing about the operation.
            EXPECT_FALSE(list.allows(id, "main", kAppOrigin)) << id;
        }
    }
    // Comparing whole sets catches both directions: an operation granted without a row in the
    // table, and a row that the product no longer grants. A new grant therefore needs its name
    // added to the table above.
    const std::set<std::string> granted(config->permissions.operations.begin(), config->permissions.operations.end());
    EXPECT_EQ(granted, listed) << "the product grants operations that the table does not list, or misses some";
    // A set drops duplicates, so an operation listed twice by the product shows up as a set
    // smaller than the list it was built from.
    EXPECT_EQ(granted.size(), config->permissions.operations.size()) << "an operation is granted twice";
}

// `plugin:app|name` needs no arguments, so the form of the body alone decides whether the call
// succeeds.
TEST_F(DispatchTest, ArgumentsMustBeOneRecord) {
    struct Case {
        std::string body;
        bool ok;
    };
    // An empty body and `null` count as no arguments. An array and a bare text are valid JSON but
    // not records, and the last body breaks off in the middle; these are rejected with the same
    // opening words.
    const Case cases[] = {
        {"", true}, {"{}", true}, {"null", true}, {"[1,2]", false}, {"\"rid\"", false}, {"{\"rid\":", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto answer = run(call("plugin:app|name", c.body));
        ASSERT_EQ(answer.finished, 1);
        EXPECT_EQ(answer.outcome.ok, c.ok);
        if (!c.ok) {
            EXPECT_TRUE(answer.outcome.error.starts_with("invalid arguments for command name: "));
        }
    }
}

// Arguments are copied and written out level by level; nesting past the limit used to overflow
// the stack when an event payload was copied.
TEST_F(DispatchTest, DeeplyNestedArgumentsAreRefusedBeforeTheOperationRuns) {
    // Builds a payload of nested empty arrays: a depth of 2 gives
    // `{"event":"deep","payload":[[]]}`, which is three levels with the record.
    const auto emit = [](std::size_t payload_depth) {
        return "{\"event\":\"deep\",\"payload\":" + std::string(payload_depth, '[') + std::string(payload_depth, ']') +
               "}";
    };
    const std::string refusal =
        "invalid arguments for command emit: the arguments are nested more than 128 levels deep";
    struct Case {
        std::size_t payload_depth;  // the record around the payload is one more level
        bool ok;
    };
    // 127 arrays and the record make 128 levels, which still pass; 128 arrays make 129 and are
    // refused. The case of 200000 shows that the check itself copes with extreme depth and does
    // not exhaust the stack before it can refuse.
    for (const Case c : {Case{127, true}, Case{128, false}, Case{200000, false}}) {
        // Traces the depth rather than the body, which has 400000 brackets in the largest case.
        SCOPED_TRACE(c.payload_depth);
        const auto answer = run(call("plugin:event|emit", emit(c.payload_depth)));
        ASSERT_EQ(answer.finished, 1);
        EXPECT_EQ(answer.outcome.ok, c.ok) << answer.outcome.error;
        if (!c.ok) {
            EXPECT_EQ(answer.outcome.error, refusal);
        }
    }
}

TEST_F(DispatchTest, AnOperationThatThrowsRejectsTheCall) {
    // The product does not grant `plugin:x|boom`, so the fixture's dispatcher would refuse the
    // call before the operation could throw. This one grants that single operation to the same
    // window, origin and key that `call` uses.
    Dispatcher own(kKey, PermissionList(PermissionGrant{.windows = {"main"},
                                                        .origins = {kAppOrigin},
                                                        .operations = {"plugin:x|boom"},
                                                        .open_url_allow = {},
                                                        .open_url_deny = {}}));
    bridge::OperationGroup group{.name = "x", .operations = {}, .page_script = {}};
    // `call` sends `{}` by default, so `at("missing")` finds no such member and throws. The
    // exception must end as a rejection and not leave `dispatch`.
    group.operations["boom"] = [](const bridge::Call& call) { (void)call.args().at("missing").get<int>(); };
    ASSERT_TRUE(own.add_group(std::move(group)));
    // A namespace can be registered once; a second group of the same name is turned down with
    // `false`.
    EXPECT_FALSE(own.add_group(bridge::OperationGroup{.name = "x", .operations = {}, .page_script = {}}));
    const auto answer = run_through(own, call("plugin:x|boom"));
    EXPECT_EQ(answer.finished, 1);
    EXPECT_FALSE(answer.outcome.ok);
    // The wording comes from the exception, so the test asks only that there is some.
    EXPECT_FALSE(answer.outcome.error.empty());
}

TEST_F(DispatchTest, ClosedOrUnknownResourcesAreInvalid) {
    struct Thing : bridge::Resource {};
    const auto rid = resources->add(std::make_shared<Thing>());
    // Sends the id as JSON through the whole dispatch path, so that values of the wrong type can
    // be tried as well as real ids.
    const auto close = [&](const Json& value) {
        return run(call("plugin:resources|close", Json{{"rid", value}}.dump())).outcome;
    };
    EXPECT_TRUE(close(rid).ok);
    // The operation removed the entry from the fixture's own table, and closing the same id again
    // is now an error.
    EXPECT_EQ(resources->get(rid), nullptr);
    EXPECT_EQ(close(rid).error, "The resource id " + std::to_string(rid) + " is invalid.");
    EXPECT_EQ(close(4000000000ull).error, "The resource id 4000000000 is invalid.");
    // This number does not fit in 32 bits. Cut to that size it would become 1215752191, so finding
    // the full number in the message shows that it was not shortened on the way.
    EXPECT_EQ(close(99999999999ull).error, "The resource id 99999999999 is invalid.");
    // A text or a negative number is not an id at all, so it fails as an argument and not as an
    // unknown resource.
    EXPECT_TRUE(close("1").error.starts_with("invalid arguments for command close"));
    EXPECT_TRUE(close(-1).error.starts_with("invalid arguments for command close"));
}

TEST_F(DispatchTest, BundleTypeIsATextOrNullAndNeverRejects) {
    struct Case {
        Json reported;
        Json expected;
    };
    // A reported text passes through and null stays null. A value of another type, such as 42, is
    // answered as null, so a page has just two kinds of answer to handle.
    const Case cases[] = {{"deb", "deb"}, {"appimage", "appimage"}, {nullptr, nullptr}, {42, nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reported.dump());
        Dispatcher own(kKey, PermissionList(product_permissions()));
        // The reporting function is fixed when the group is made, hence a new dispatcher for each
        // case. The lambda refers to `c`, which outlives `own` because both belong to the same
        // turn of the loop.
        own.add_group(make_app_group(
            {}, [&] { return c.reported; }, events));
        const auto outcome = run_through(own, call("plugin:app|bundle_type")).outcome;
        EXPECT_TRUE(outcome.ok);
        EXPECT_EQ(outcome.value, c.expected);
    }
}

}  // namespace
}  // namespace mirastel::host
