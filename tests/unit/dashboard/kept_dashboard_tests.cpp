// The host's store of kept dashboards as the windows of one data directory use it through the
// bridge: sign-outs that hold for every window, text that always keeps, and a failed keep that
// leaves no old copy to be served.

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "desktop/kept_dashboard.hpp"
#include "harness/call_driver.hpp"
#include "harness/temp_dir.hpp"
#include "search/kept_dashboard.hpp"

namespace mirastel::desktop {
namespace {

using bridge::Json;
using namespace std::chrono_literals;

const std::string kService = "https://mirastel.example";
const std::string kAnn(64, 'a');
const std::string kBen(64, 'b');

// One window's dashboard group on a shared data directory.
class Window {
public:
    explicit Window(const std::filesystem::path& data_dir)
        : m_told(std::make_shared<std::atomic<int>>(0)),
          m_group(kept_dashboard_group(data_dir, nullptr, [told = m_told] { ++*told; })) {}

    // How often this window was told that another one signed its account out.
    int told() const { return *m_told; }

    test::CallRecord call(const std::string& operation, Json args = Json::object()) {
        return test::call_operation(m_group, operation, std::move(args));
    }
    test::CallRecord keep(const std::string& account, const std::string& title = "Payroll") {
        return call("keep", {{"service", kService},
                             {"account", account},
                             {"fetchedAt", 1.0},
                             {"document", document_with_title(title)}});
    }
    test::CallRecord sign_out() { return call("remove_all"); }
    test::CallRecord token_refused(const std::string& account) {
        return call("remove_all", {{"service", kService}, {"account", account}});
    }
    test::CallRecord sign_in(const std::string& account) {
        return call("remove_others", {{"service", kService}, {"account", account}});
    }
    const bridge::OperationGroup& group() const { return m_group; }

    static std::string document_with_title(const std::string& title) {
        return R"({"tenant":{"name":"T"},"categories":[{"title":"C","bookmarks":[{"title":")" + title +
               R"(","url":"https://a.example/"}]}]})";
    }

private:
    std::shared_ptr<std::atomic<int>> m_told;
    bridge::OperationGroup m_group;
};

class KeptDashboards : public ::testing::Test {
protected:
    test::TempDir home{"mirastel-kept"};
    std::filesystem::path data = made(home / "data");

    // The program makes the data directory before anything is kept in it.
    static std::filesystem::path made(std::filesystem::path dir) {
        std::filesystem::create_directories(dir);
        return dir;
    }

    // The accounts whose copy is on disk.
    std::vector<std::string> copies() const {
        std::vector<std::string> accounts;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(search::kept_dashboards_directory(data), ec)) {
            const std::string name = entry.path().filename().string();
            if (name.ends_with(".json") && !name.starts_with(".")) accounts.push_back(name.substr(33, 64));
        }
        return accounts;
    }
    // The title of the bookmark in the copy the desktop's search would read.
    std::optional<std::string> served_title() const {
        const auto kept = search::read_current_dashboard(data);
        if (!kept) return std::nullopt;
        return kept->document["categories"][0]["bookmarks"][0]["title"].get<std::string>();
    }
};

constexpr const char* kSignedOut = "The account was signed out after this dashboard was fetched";

// Each case is what two windows of one data directory do in turn, and what is on disk after.
TEST_F(KeptDashboards, ASignOutInOneWindowHoldsForEveryWindow) {
    struct Step {
        int window;  // 0 or 1
        std::function<test::CallRecord(Window&)> action;
        std::optional<std::string> refusal;  // none: it succeeds
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> left;  // accounts with a copy at the end
    };
    const auto keep = [](const std::string& account) { return [account](Window& w) { return w.keep(account); }; };
    const auto sign_out = [](Window& w) { return w.sign_out(); };
    const auto refused = [](const std::string& account) {
        return [account](Window& w) { return w.token_refused(account); };
    };
    const auto sign_in = [](const std::string& account) { return [account](Window& w) { return w.sign_in(account); }; };
    const std::vector<Case> cases{
        {"a keep still on its way in the other window",
         {{0, keep(kAnn), {}}, {1, keep(kAnn), {}}, {0, sign_out, {}}, {1, keep(kAnn), kSignedOut}},
         {}},
        {"the window that signed out keeps a new session's dashboard, the other does not",
         {{0, sign_out, {}}, {0, keep(kAnn), {}}, {1, keep(kAnn), kSignedOut}},
         {kAnn}},
        {"a sign-in in the other window begins its session",
         {{0, sign_out, {}}, {1, sign_in(kBen), {}}, {1, keep(kBen), {}}},
         {kBen}},
        {"a refused token signs out that account only",
         {{0, refused(kAnn), {}}, {1, keep(kAnn), kSignedOut}, {1, keep(kBen), {}}},
         {kBen}},
        {"a stale window's refused token does not end the other's newer session",
         {{0, sign_out, {}}, {0, sign_in(kBen), {}}, {1, refused(kAnn), {}}, {0, keep(kBen), {}}},
         {kBen}},
        {"a sign-out in a stale window signs out everyone",
         {{0, sign_out, {}},
          {0, sign_in(kBen), {}},
          {0, keep(kBen), {}},
          {1, sign_out, {}},
          {0, keep(kBen), kSignedOut}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir{"mirastel-kept"};
        data = made(dir / "data");
        Window windows[] = {Window(data), Window(data)};
        // Both windows are open before anything happens: each has read the generation it starts in.
        for (auto& window : windows)
            ASSERT_TRUE(window.call("remove", {{"service", kService}, {"account", kBen}}).outcome.ok);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i + 1));
            const auto record = step.action(windows[step.window]);
            if (step.refusal) {
                EXPECT_FALSE(record.outcome.ok);
                EXPECT_EQ(record.outcome.error, *step.refusal);
            } else {
                EXPECT_TRUE(record.outcome.ok) << record.outcome.error;
            }
        }
        EXPECT_EQ(copies(), c.left);
        EXPECT_EQ(served_title().has_value(), !c.left.empty());
    }
}

// The window that shows an account hears once that another window signed it out, and only then.
TEST_F(KeptDashboards, AWindowIsToldOnceWhenAnotherSignsItsAccountOut) {
    Window shows(data);
    Window other(data);
    const auto told_within = [&](int expected) {
        // The record's watch reports on the main context.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (shows.told() < expected && std::chrono::steady_clock::now() < deadline)
            g_main_context_iteration(nullptr, FALSE);
        // A moment more, for a second report that should not come.
        for (int i = 0; i < 20; ++i) {
            g_main_context_iteration(nullptr, FALSE);
            std::this_thread::sleep_for(10ms);
        }
        return shows.told();
    };
    ASSERT_TRUE(shows.keep(kAnn).outcome.ok);
    ASSERT_TRUE(other.token_refused(kBen).outcome.ok);
    EXPECT_EQ(told_within(0), 0) << "another account's sign-out";
    ASSERT_TRUE(other.sign_out().outcome.ok);
    EXPECT_EQ(told_within(1), 1);
    ASSERT_TRUE(other.sign_out().outcome.ok);
    EXPECT_EQ(told_within(1), 1) << "told once";
    // A new session of its own: told again at the next sign-out.
    ASSERT_TRUE(shows.sign_in(kBen).outcome.ok);
    ASSERT_TRUE(other.token_refused(kBen).outcome.ok);
    EXPECT_EQ(told_within(2), 2);

    const auto half = other.call("remove_all", {{"service", kService}});
    EXPECT_FALSE(half.outcome.ok);
    EXPECT_EQ(half.outcome.error,
              "invalid arguments for command remove_all: `service` must be a non-empty text and `account` a SHA-256 "
              "digest in hexadecimal");
}

// A record of sign-outs that cannot be trusted signs everyone out: no window can tell whether its
// account is among them. A new session keeps again.
TEST_F(KeptDashboards, ARecordOfSignOutsThatCannotBeReadSignsEveryoneOut) {
    const auto dir = search::kept_dashboards_directory(data);
    const auto record = dir / ".sign-outs";
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const std::vector<Case> cases{
        {"damaged", [&] { test::write_file(record, R"({"generation": 3, "everyone")"); }},
        {"not an object", [&] { test::write_file(record, "[]"); }},
        {"everyone after the last generation",
         [&] { test::write_file(record, R"({"generation": 1, "everyone": 2, "accounts": {}})"); }},
        {"a generation beyond the page's numbers",
         [&] { test::write_file(record, R"({"generation": 9007199254740993, "everyone": 0, "accounts": {}})"); }},
        {"too large", [&] { test::write_file(record, std::string(100 * 1024, ' ') + "{}"); }},
        {"a pipe", [&] { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); }},
        {"a link to a record elsewhere",
         [&] {
             test::write_file(home / "elsewhere", R"({"generation": 0, "everyone": 0, "accounts": {}})");
             std::filesystem::create_symlink(home / "elsewhere", record);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir);
        Window window(data);
        ASSERT_TRUE(window.keep(kAnn).outcome.ok);
        c.make();
        const auto refused = window.keep(kAnn, "Later");
        EXPECT_FALSE(refused.outcome.ok);
        EXPECT_EQ(refused.outcome.error, kSignedOut);
        EXPECT_TRUE(copies().empty());
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(record)));
        ASSERT_TRUE(window.sign_in(kAnn).outcome.ok);
        EXPECT_TRUE(window.keep(kAnn, "Later").outcome.ok);
        EXPECT_EQ(served_title(), "Later");
    }
}

// Something else in place of the folder's lock file is put away, and the windows keep as before.
TEST_F(KeptDashboards, AnOddFileInPlaceOfTheLockIsPutAway) {
    const auto lock = search::kept_dashboards_directory(data) / ".lock";
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const std::vector<Case> cases{
        {"a link", [&] { std::filesystem::create_symlink(home / "elsewhere", lock); }},
        {"a pipe", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(search::kept_dashboards_directory(data));
        std::filesystem::create_directories(search::kept_dashboards_directory(data));
        c.make();
        Window window(data);
        const auto kept = window.keep(kAnn);
        EXPECT_TRUE(kept.outcome.ok) << kept.outcome.error;
        EXPECT_EQ(served_title(), "Payroll");
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(lock)));
        EXPECT_FALSE(std::filesystem::exists(home / "elsewhere"));
    }
}

// Titles as JSON.stringify writes them: a lone surrogate becomes U+FFFD, the rest is kept as it came.
TEST_F(KeptDashboards, TextThatIsNotWellFormedUnicodeIsKeptWithReplacementCharacters) {
    struct Case {
        std::string title;  // as JSON text inside the string
        std::string kept;   // UTF-8
    };
    const std::vector<Case> cases{
        {R"(Pay\ud800roll)", "Pay\uFFFDroll"},
        {R"(\udc00)", "\uFFFD"},
        {R"(\ud800\ud800x)", "\uFFFD\uFFFDx"},
        {R"(\ud800\u0041)", "\uFFFDA"},
        {R"(end\ud800)", "end\uFFFD"},
        {R"(\ud83d\ude00 smile)", "\U0001F600 smile"},
        {R"(\\ud800 written out)", "\\ud800 written out"},
        {R"(\"\ud800\")", "\"\uFFFD\""},
        {"Caf\xC3\xA9", "Caf\u00E9"},
    };
    Window window(data);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const auto record = window.keep(kAnn, c.title);
        ASSERT_TRUE(record.outcome.ok) << record.outcome.error;
        EXPECT_EQ(served_title(), c.kept);
    }
}

// A keep that fails leaves nothing: the copy from before would be served with what the service
// has since removed.
TEST_F(KeptDashboards, AKeepThatFailsDeletesTheCopyFromBefore) {
    struct Case {
        std::string document;
        const char* refusal;
    };
    const std::vector<Case> cases{
        {"[1, 2]", "The dashboard to keep is not a JSON object"},
        {R"({"tenant": )", "The dashboard to keep is not a JSON object"},
        {R"({"a": "\u00")", "The dashboard to keep is not a JSON object"},
        // The text goes into the record as it is: nothing may follow the object, nor close it.
        {R"({"a": 1}, "service": "https://elsewhere.example")", "The dashboard to keep is not a JSON object"},
        {R"({"a": 1}})", "The dashboard to keep is not a JSON object"},
        {R"({"a": 1} {"b": 2})", "The dashboard to keep is not a JSON object"},
        {R"("a text")", "The dashboard to keep is not a JSON object"},
        {"", "The dashboard to keep is not a JSON object"},
        {std::string(100, '[') + std::string(100, ']'), "The dashboard is nested too deeply to be kept"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document);
        Window window(data);
        ASSERT_TRUE(window.keep(kAnn, "Old").outcome.ok);
        ASSERT_EQ(served_title(), "Old");
        const auto record = window.call(
            "keep", {{"service", kService}, {"account", kAnn}, {"fetchedAt", 2.0}, {"document", c.document}});
        EXPECT_FALSE(record.outcome.ok);
        EXPECT_EQ(record.outcome.error, c.refusal);
        EXPECT_TRUE(copies().empty());
        EXPECT_EQ(served_title(), std::nullopt);
    }
}

// Two windows at once: whatever order their steps take, a copy kept in a session from before the
// sign-out never outlives it.
TEST_F(KeptDashboards, KeepsRacingASignOutInAnotherWindowLeaveNoCopy) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Window keeper(data);
        Window leaver(data);
        ASSERT_TRUE(keeper.sign_in(kAnn).outcome.ok);
        std::vector<std::unique_ptr<test::CallRecorder>> keeps;
        const auto post_keep = [&] {
            auto recorder = std::make_unique<test::CallRecorder>();
            const bridge::Call call("plugin:dashboard|keep",
                                    {{"service", kService},
                                     {"account", kAnn},
                                     {"fetchedAt", 1.0},
                                     {"document", Window::document_with_title("Payroll")}},
                                    nullptr, recorder->channels(), recorder->finish());
            keeper.group().operations.at("keep")(call);
            keeps.push_back(std::move(recorder));
        };
        for (int i = 0; i < 3; ++i) post_keep();
        std::thread other([&] { EXPECT_TRUE(leaver.sign_out().outcome.ok); });
        for (int i = 0; i < 3; ++i) post_keep();
        other.join();
        for (const auto& recorder : keeps) recorder->wait(30s, "keep");
        EXPECT_TRUE(copies().empty());
        EXPECT_EQ(served_title(), std::nullopt);
    }
}

}  // namespace
}  // namespace mirastel::desktop
