// The script bridge in the real engine: the page's calls travel over the bridge scheme, are
// checked against the key, the permission list and the page's origin, and settle promises.

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/file_drop.hpp"
#include "harness/engine_harness.hpp"
#include "harness/temp_dir.hpp"
#include "harness/versions.hpp"
#include "host/core_script.hpp"

namespace mirastel::test {
namespace {

using bridge::Json;

// A page of another origin, served on the loopback interface.
class OtherOrigin {
public:
    OtherOrigin() {
        m_server.Get("/", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("<!doctype html><title>elsewhere</title><p>elsewhere</p>", "text/html");
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~OtherOrigin() {
        m_server.stop();
        m_thread.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/"; }

private:
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
};

// This run's key, as the bridge core hands it to the page.
std::string run_key(app::Application& application) {
    const auto core = application.bridge().page_scripts().front();
    const auto start = core.find("const KEY = \"") + 13;
    return core.substr(start, core.find('"', start) - start);
}

// Captures what the process writes to standard error while it lives.
class StderrCapture {
public:
    StderrCapture() {
        std::fflush(stderr);
        m_saved = dup(2);
        std::FILE* file = std::fopen(m_path.c_str(), "w");
        dup2(fileno(file), 2);
        std::fclose(file);
    }
    std::string finish() {
        std::fflush(stderr);
        dup2(m_saved, 2);
        close(m_saved);
        std::ifstream in(m_path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    TempDir m_dir{"mirastel-stderr"};
    std::string m_path = (m_dir.path() / "stderr").string();
    int m_saved = -1;
};

// Records the events the host delivers to a listener of its own.
struct HostListener {
    std::shared_ptr<std::vector<Json>> seen = std::make_shared<std::vector<Json>>();
    HostListener(host::Bridge& bridge, const std::string& event) {
        bridge.events()->listen(
            {"test", 0}, event,
            bridge::Channel([seen = seen](std::uint64_t, Json m) { seen->push_back(m); }, [](std::uint64_t) {}));
    }
};

// A call made the way the bridge core makes it, with a key of the test's choosing (or none).
// Answers {answered, ok, text}; a refused key leaves the call without an answer.
std::string raw_call(const std::string& operation, const std::string& args, const std::optional<std::string>& key) {
    return "const headers = {'Content-Type': 'application/json'};\n" +
           (key ? "headers['" + std::string(host::kBridgeKeyHeader) + "'] = " + Json(*key).dump() + ";\n"
                : std::string()) +
           "try {\n"
           "  const r = await fetch('" +
           host::kBridgeEndpoint + "' + encodeURIComponent(" + Json(operation).dump() +
           "), {method: 'POST', headers, body: JSON.stringify(" + args +
           ")});\n"
           "  return {answered: true, ok: r.ok, text: await r.text()};\n"
           "} catch (e) { return {answered: false}; }";
}

std::string bridge_call(const std::string& operation, const std::string& args) {
    return "try { return {answered: true, ok: true, text: JSON.stringify(await __HOST__.invoke(" +
           Json(operation).dump() + ", " + args +
           "))}; }\n"
           "catch (e) { return {answered: true, ok: false, text: e}; }";
}

TEST(BridgeEngine, OnlyGrantedCallsFromTheAppOriginWithThisRunsKeyAreCarriedOut) {
    EngineHarness harness;
    OtherOrigin other;
    auto& bridge = harness.application().bridge();
    const auto key = run_key(harness.application());
    ASSERT_EQ(key.size(), 20u);

    HostListener emitted(bridge, "probe");
    int probes = 0;
    bridge::OperationGroup probe{.name = "probe", .operations = {}, .page_script = {}};
    probe.operations["touch"] = [&probes](const bridge::Call& call) {
        ++probes;
        call.resolve();
    };
    ASSERT_TRUE(bridge.add_group(std::move(probe)));

    struct Operation {
        std::string id;
        std::string args;
        bool granted;
        std::string result;  // the answer's JSON text when carried out
    };
    const std::vector<Operation> operations = {
        {"plugin:event|emit", "{event: 'probe', payload: {n: 1}}", true, "null"},
        {"plugin:app|version", "{}", true, "\"" + kVersion + "\""},
        {"plugin:process|exit", "{code: 3}", false, ""},
        {"plugin:probe|touch", "{}", false, ""},
        {"plugin:updater|download", "{rid: 1}", false, ""},
    };
    struct Origin {
        std::string name;
        std::string url;
        bool app;
    };
    const std::vector<Origin> origins = {{"app origin", "mirastel://localhost/", true},
                                         {"other origin", other.url(), false}};
    struct Key {
        std::string name;
        std::optional<std::string> value;
        bool right;
    };
    const std::vector<Key> keys = {
        {"right key", key, true}, {"wrong key", "0123456789abcdefghij", false}, {"no key", std::nullopt, false}};

    StderrCapture log;
    std::size_t expected_emits = 0;
    for (const auto& origin : origins) {
        harness.load(origin.url);
        ASSERT_EQ(harness.eval("return location.origin + '/';"), origin.url);
        for (const auto& operation : operations) {
            for (const auto& k : keys) {
                SCOPED_TRACE(operation.id + ", " + origin.name + ", " + k.name);
                std::vector<Json> answers{harness.eval(raw_call(operation.id, operation.args, k.value))};
                // The bridge core's own calls carry this run's key; only the app origin has it.
                if (k.right && origin.app) answers.push_back(harness.eval(bridge_call(operation.id, operation.args)));
                for (const auto& answer : answers) {
                    if (!k.right) {
                        EXPECT_EQ(answer, Json({{"answered", false}}));
                    } else if (operation.granted && origin.app) {
                        EXPECT_EQ(answer, Json({{"answered", true}, {"ok", true}, {"text", operation.result}}));
                        if (operation.id == "plugin:event|emit") ++expected_emits;
                    } else {
                        EXPECT_EQ(answer, Json({{"answered", true},
                                                {"ok", false},
                                                {"text", "Command " + operation.id + " not allowed by ACL"}}));
                    }
                }
            }
        }
    }
    const auto written = log.finish();

    EXPECT_EQ(probes, 0);
    EXPECT_EQ(emitted.seen->size(), expected_emits);
    EXPECT_EQ(expected_emits, 2u);
    // process.exit was refused: the window and the page are still there.
    ASSERT_NE(harness.window(), nullptr);
    EXPECT_EQ(harness.eval("return 1 + 1;"), 2);
    // Each refused key left a line on standard error, and none of them shows this run's key.
    EXPECT_NE(written.find("refused a bridge call to plugin:app|version: it carried no key"), std::string::npos)
        << written;
    EXPECT_NE(written.find("refused a bridge call to plugin:process|exit: its key \"0123456789abcdefghij\""),
              std::string::npos)
        << written;
    EXPECT_EQ(written.find(key), std::string::npos) << written;
}

// The key is a secret of this run: a document of another origin gets no bridge, and page code
// on the app origin cannot read the key through getters on Object.prototype, which the engine
// consults for the members of a request's init record that are not given.
TEST(BridgeEngine, TheKeyReachesNoOtherOriginAndNoPrototypeGetter) {
    EngineHarness harness;
    OtherOrigin other;
    const auto key = run_key(harness.application());
    const auto trap = R"(
        window.__seen = [];
        const names = ["signal", "cache", "credentials", "mode", "redirect", "referrer", "referrerPolicy",
                       "integrity", "keepalive", "priority", "window", "duplex", "headers", "method", "body"];
        for (const name of names)
          Object.defineProperty(Object.prototype, name, {
            configurable: true,
            get() { try { __seen.push(JSON.stringify(this)); } catch (e) { __seen.push(String(e)); } return undefined; },
          });
        try { return await __HOST__.app.getVersion(); }
        finally { for (const name of names) delete Object.prototype[name]; }
    )";
    EXPECT_EQ(harness.eval(trap), kVersion);
    const Json seen = harness.eval("return __seen;");
    EXPECT_EQ(seen.dump().find(key), std::string::npos) << seen.dump();

    harness.load(other.url());
    EXPECT_EQ(harness.eval("return [typeof __HOST__, typeof __HOST_IPC__];"),
              Json::parse(R"(["undefined", "undefined"])"));
    EXPECT_EQ(harness.eval("return document.documentElement.outerHTML;").get<std::string>().find(key),
              std::string::npos);

    // Back on the app origin the bridge is there again and works.
    harness.load("mirastel://localhost/");
    EXPECT_EQ(harness.eval("return await __HOST__.app.getVersion();"), kVersion);
}

TEST(BridgeEngine, TheOriginIsTheEnginesNotTheMessages) {
    EngineHarness harness;
    OtherOrigin other;
    harness.load(other.url());
    const auto answer = harness.eval("const r = await fetch('" + std::string(host::kBridgeEndpoint) +
                                     "plugin%3Aapp%7Cversion', {method: 'POST', "
                                     "headers: {'Origin': 'mirastel://localhost', '" +
                                     host::kBridgeKeyHeader + "': " + Json(run_key(harness.application())).dump() +
                                     "}, body: JSON.stringify({origin: 'mirastel://localhost'})});\n"
                                     "return [r.status, await r.text()];");
    EXPECT_EQ(answer, Json::parse(R"([400, "Command plugin:app|version not allowed by ACL"])"));
}

TEST(BridgeEngine, TheBridgeObjectAndItsBuiltInAnswers) {
    EngineHarness harness;
    // A plain, replaceable global.
    EXPECT_EQ(harness.eval("const d = Object.getOwnPropertyDescriptor(window, '__HOST__');"
                           "return [d.writable, d.configurable, typeof d.value.invoke, typeof d.value.Channel];"),
              Json::parse(R"([true, true, "function", "function"])"));
    // Injected in order: the bridge core, the built-in namespaces, then opener (with its link-click
    // script), process, updater and keyring.
    const auto scripts = harness.application().bridge().page_scripts();
    const auto position = [&](const std::string& marker) {
        for (std::size_t i = 0; i < scripts.size(); ++i)
            if (scripts[i].find(marker) != std::string::npos) return static_cast<int>(i);
        return -1;
    };
    EXPECT_EQ(position("window.__HOST__ = { invoke, Channel }"), 0);
    const std::vector<int> order = {position("plugin:event|listen"),     position("plugin:app|version"),
                                    position("plugin:resources|close"),  position("plugin:opener|open_url"),
                                    position("plugin:process|restart"),  position("plugin:updater|check"),
                                    position("plugin:keyring|get_token")};
    EXPECT_TRUE(std::ranges::is_sorted(order) && order.front() > 0) << testing::PrintToString(order);
    EXPECT_EQ(harness.eval("return ['app', 'event', 'resources', 'opener', 'process', 'updater', 'keyring']"
                           ".filter((n) => typeof __HOST__[n] !== 'object');"),
              Json::array());
    EXPECT_EQ(harness.eval("return await __HOST__.app.getVersion();"), kVersion);
    EXPECT_EQ(harness.eval("return await __HOST__.app.getName();"), "Mirastel");
    EXPECT_EQ(harness.eval("return await __HOST__.app.getIdentifier();"), "com.mirastel.desktop");
    // An unpackaged build knows no installation kind, and says so without rejecting.
    EXPECT_EQ(harness.eval("return await __HOST__.app.getBundleType();"), nullptr);

    // Rejections are plain texts.
    const auto rejection = [&](const std::string& call) {
        return harness.eval("try { await " + call + "; return 'resolved'; } catch (e) { return [typeof e, e]; }");
    };
    EXPECT_EQ(rejection("__HOST__.invoke('plugin:tray|create', {})"),
              Json::parse(R"(["string", "plugin tray not found"])"));
    EXPECT_EQ(rejection("__HOST__.invoke('plugin:path|join', {paths: ['a']})"),
              Json::parse(R"(["string", "Command join not found"])"));
    EXPECT_EQ(rejection("__HOST__.resources.close(77)"),
              Json::parse(R"(["string", "The resource id 77 is invalid."])"));
    EXPECT_EQ(rejection("__HOST__.invoke('plugin:process|exit', {code: 0})"),
              Json::parse(R"(["string", "Command plugin:process|exit not allowed by ACL"])"));
    harness.spin(300ms);
    ASSERT_NE(harness.window(), nullptr);
    EXPECT_EQ(harness.eval("return await __HOST__.app.getVersion();"), kVersion);
}

TEST(BridgeEngine, ChannelMessagesReachTheCallbackInIndexOrder) {
    EngineHarness harness;
    const auto result = harness.eval(R"(
        const got = [];
        const thrown = [];
        window.addEventListener('error', (e) => { thrown.push(got.length); e.preventDefault(); });
        const channel = new __HOST__.Channel((m) => { got.push(m); if (m === 'b' || m === 'c') throw m; });
        const id = channel.id;
        const ipc = window.__HOST_IPC__;
        ipc.deliver(id, 2, 'c');
        ipc.deliver(id, 3, 'd');
        const heldBack = got.slice();
        ipc.deliver(id, 0, 'a');
        ipc.end(id, 5);
        ipc.deliver(id, 1, 'b');
        ipc.deliver(id, 1, 'b again');
        const beforeLast = got.slice();
        const thrownDuringDelivery = thrown.length;
        ipc.deliver(id, 5, 'past the end');
        ipc.deliver(id, 4, 'e');
        // Released after the end mark: nothing more is delivered.
        ipc.deliver(id, 5, 'late');
        await new Promise((r) => setTimeout(r, 50));
        return {heldBack, beforeLast, got, thrown, thrownDuringDelivery};)");
    EXPECT_EQ(result["heldBack"], Json::array());
    EXPECT_EQ(result["beforeLast"], Json::parse(R"(["a", "b", "c", "d"])"));
    EXPECT_EQ(result["got"], Json::parse(R"(["a", "b", "c", "d", "e"])"));
    // The callback's exceptions did not stop delivery; each surfaced on its own afterwards, once
    // the messages that were ready had been delivered. (The engine hides the thrown value from
    // the page's error handlers, since the throw happens in a script the host injected.)
    EXPECT_EQ(result["thrownDuringDelivery"], 0);
    EXPECT_EQ(result["thrown"], Json::parse("[5, 5]"));
}

TEST(BridgeEngine, HostEventsReachPageListenersInOrderUntilTheyStopListening) {
    EngineHarness harness;
    auto& bridge = harness.application().bridge();
    harness.eval(R"(
        window.seen = [];
        window.stop = await __HOST__.event.listen('drag-drop', (e) => seen.push(e.payload));
        window.once = [];
        await __HOST__.event.once('drag-drop', (e) => once.push(e.payload.n));)");
    for (int n = 0; n < 40; ++n) bridge.emit("drag-drop", Json{{"n", n}, {"text", "\"ä\u2028</script>"}});
    bridge.emit("theme-changed", "dark");
    ASSERT_TRUE(harness.wait_for_js("seen.length === 40"));
    const auto seen = harness.eval("return seen;");
    for (int n = 0; n < 40; ++n) EXPECT_EQ(seen[n], (Json{{"n", n}, {"text", "\"ä\u2028</script>"}}));
    EXPECT_EQ(harness.eval("return once;"), Json::array({0}));

    harness.eval("await stop();");
    bridge.emit("drag-drop", Json{{"n", 99}});
    harness.spin(200ms);
    EXPECT_EQ(harness.eval("return seen.length;"), 40);

    // A new page load starts with no listeners of the old page (the page's own scripts listen to
    // events of their own as it starts).
    harness.eval("await __HOST__.event.listen('x', () => {});");
    EXPECT_EQ(bridge.events()->listener_count("x"), 1u);
    harness.reload();
    EXPECT_EQ(bridge.events()->listener_count("x"), 0u);
}

TEST(BridgeEngine, PagesReachEachOthersListenersThroughEmit) {
    EngineHarness harness;
    const auto got = harness.eval(R"(
        const got = [];
        await __HOST__.event.listen('note', (e) => got.push(e.payload));
        await __HOST__.event.emit('note', {a: 1});
        await __HOST__.event.emitTo('main', 'note', 'to main');
        await __HOST__.event.emitTo('elsewhere', 'note', 'to nobody');
        let bad;
        try { await __HOST__.event.emit('no spaces', 1); } catch (e) { bad = e; }
        await new Promise((r) => setTimeout(r, 100));
        return {got, bad};)");
    EXPECT_EQ(got["got"], Json::parse(R"([{"a": 1}, "to main"])"));
    EXPECT_TRUE(got["bad"].get<std::string>().starts_with("invalid arguments for command emit")) << got["bad"];
}

TEST(BridgeEngine, ADesktopColourSchemeChangeBecomesAThemeEvent) {
    EngineOptions options;
    options.portal_color_scheme = 0;
    EngineHarness harness(options);
    harness.eval("window.themes = []; await __HOST__.event.listen('theme-changed', (e) => themes.push(e.payload));");
    harness.portal().change_color_scheme(1);
    ASSERT_TRUE(harness.wait_for_js("themes.length === 1"));
    harness.portal().change_color_scheme(2);
    ASSERT_TRUE(harness.wait_for_js("themes.length === 2"));
    EXPECT_EQ(harness.eval("return themes;"), Json::parse(R"(["dark", "light"])"));
}

TEST(BridgeEngine, DroppedFilesReachThePagesListeners) {
    EngineHarness harness;
    harness.eval(R"(
        window.drags = [];
        for (const name of ['drag-enter', 'drag-over', 'drag-drop', 'drag-leave'])
          await __HOST__.event.listen(name, (e) => drags.push([e.event, e.payload]));)");
    // Play the toolkit's part on the tracker that the application installed on its web view.
    auto* tracker = desktop::installed_file_drop(harness.view());
    ASSERT_NE(tracker, nullptr);
    const int drag = 0;
    tracker->motion(&drag, true, {40, 30});
    tracker->data(&drag, "file:///home/ana/My%20Notes.txt\r\nhttps://example.org/\r\n");
    tracker->motion(&drag, true, {41, 31});
    tracker->leave(&drag);
    tracker->drop(&drag, {42, 32});
    tracker->settle_leave();
    ASSERT_TRUE(harness.wait_for_js("drags.length === 3"));
    harness.spin(100ms);
    EXPECT_EQ(harness.eval("return drags;"), Json::parse(R"([
        ["drag-enter", {"paths": ["/home/ana/My Notes.txt"], "position": {"x": 40, "y": 30}}],
        ["drag-over", {"position": {"x": 41, "y": 31}}],
        ["drag-drop", {"paths": ["/home/ana/My Notes.txt"], "position": {"x": 42, "y": 32}}]
    ])"));
    // The page stayed where it was.
    EXPECT_EQ(harness.eval("return location.href;"), "mirastel://localhost/");
}

TEST(BridgeEngine, ACallStillRunningWhenItsPageGoesAwaySettlesHarmlessly) {
    // An update check that the download site answers only after the page has been reloaded:
    // the answer then goes to a request the engine has already dropped.
    httplib::Server site;
    std::atomic<bool> release{false};
    std::atomic<int> asked{0};
    site.Get(".*", [&](const httplib::Request&, httplib::Response& response) {
        ++asked;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        response.status = 404;
    });
    const int port = site.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { site.listen_after_bind(); });
    while (!site.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    EngineOptions options;
    options.updater_settings = Json{
        {"endpoints", {"http://127.0.0.1:" + std::to_string(port) + "/latest.json"}},
        {"pubkey", "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkK"},
        {"dangerousInsecureTransportProtocol", true},
    };
    EngineHarness harness(options);
    harness.eval("window.pending = __HOST__.updater.check().then(() => 'settled', (e) => 'rejected');");
    ASSERT_TRUE(harness.wait_until([&] { return asked > 0; }));
    harness.reload();
    release = true;
    harness.spin(500ms);

    // The new page is served as before.
    EXPECT_EQ(harness.eval("return typeof window.pending;"), "undefined");
    EXPECT_EQ(harness.eval("return await __HOST__.app.getVersion();"), kVersion);
    site.stop();
    serving.join();
}

}  // namespace
}  // namespace mirastel::test
