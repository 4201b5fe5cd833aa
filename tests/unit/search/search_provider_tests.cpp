// The desktop-search service on a private session bus that starts it from the build tree's
// .service file, answering from kept dashboards written by the window's own store.

#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "harness/activation_bus.hpp"
#include "harness/fake_opener.hpp"
#include "harness/temp_dir.hpp"
#include "harness/watch.hpp"
#include "search/bookmark_index.hpp"
#include "search/kept_dashboard.hpp"
#include "search/search_service.hpp"

namespace mirastel::search {
namespace {

using namespace std::chrono_literals;
using test::ActivationBus;
using test::FakeOpener;
using test::TempDir;

// Has the 64-character form that the store accepts as an account; the last test shows one that it
// refuses.
const std::string kAccount(64, 'a');
constexpr const char* kGnome = "org.gnome.Shell.SearchProvider2";
constexpr const char* kKRunner = "org.kde.krunner1";

// Empty fields are left out instead of being stored as empty texts, so a bookmark without a title
// really lacks the key.
Json bookmark(const std::string& title, const std::string& url, const std::string& description = "") {
    Json b = {{"url", url}};
    if (!title.empty()) b["title"] = title;
    if (!description.empty()) b["description"] = description;
    return b;
}

// The texts are picked to make ranks visible: "reports" begins one title, is a later word in
// another, and occurs just in the description of a third. One bookmark has no title and one has an
// address the opener refuses.
Json sample_document() {
    return {{"tenant", {{"name", "Team"}}},
            {"categories",
             {{{"title", "Work"},
               {"bookmarks",
                {bookmark("Payroll reports", "https://pay.example.org/reports", "Monthly figures"),
                 bookmark("Team calendar", "https://cal.example.org/", "Shared payroll dates"),
                 bookmark("Ünïcode Straße", "https://unicode.example.org/", "Grüße"),
                 bookmark("", "https://untitled.example.org/page", "A bookmark without title"),
                 bookmark("Evil", "javascript:alert(1)", "Not an address")}}},
              {{"title", "Reading"},
               {"bookmarks",
                {bookmark("Weekly news", "https://news.example.org/weekly", "Reports of the week"),
                 bookmark("Reports archive", "https://archive.example.org/", "")}}}}}};
}

// Each test writes a dashboard with keep and then calls the service over the bus, which starts it
// on demand. Writer and service meet only in the files below data_dir, so that directory has to
// match the XDG_DATA_HOME handed to the bus. The bus is declared last and therefore goes first,
// while the directories its service uses still exist.
class SearchProvider : public ::testing::Test {
protected:
    TempDir home{"mirastel-search"};
    FakeOpener opener;
    // Built from home, which must stay declared above it.
    std::filesystem::path data_dir = home / "data/com.mirastel.desktop";
    std::filesystem::path launched = home / "launched";
    std::unique_ptr<ActivationBus> bus;

    void SetUp() override {
        std::filesystem::create_directories(data_dir);
        // The program LaunchSearch starts: a stand-in that writes down its arguments.
        test::write_file(home / "program", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + launched.string() + ".part'\nmv '" +
                                               launched.string() + ".part' '" + launched.string() + "'\n");
        ::chmod((home / "program").c_str(), 0755);
        // The environment is fixed when the bus is created, so the program and the directories are
        // prepared before. PATH leads to the fake openers, and the last variable puts the script
        // in the place of the real program.
        bus = std::make_unique<ActivationBus>(std::map<std::string, std::string>{
            {"XDG_DATA_HOME", (home / "data").string()},
            {"HOME", home.path().string()},
            {"PATH", opener.search_path()},
            {"MIRASTEL_SEARCH_PROGRAM", (home / "program").string()},
        });
    }

    void keep(const Json& document, const std::string& service = "https://app.example.org") {
        KeptDashboardStore store(data_dir);
        // A failed ASSERT leaves this helper but not the test that called it; the test goes on
        // with the failure recorded.
        ASSERT_TRUE(store.keep(service, kAccount, 1.0, document));
    }

    // An empty result means that the call failed; the D-Bus error text is then in error, if the
    // caller passed one.
    GVariantPtr gnome(const char* method, GVariant* parameters, std::string* error = nullptr) {
        return bus->call(kSearchBusName, kGnomeObjectPath, kGnome, method, parameters, error);
    }
    GVariantPtr krunner(const char* method, GVariant* parameters, std::string* error = nullptr) {
        return bus->call(kSearchBusName, kKRunnerObjectPath, kKRunner, method, parameters, error);
    }

    // The result is a floating reference that the "@as" in g_variant_new takes over, so a caller
    // passes it on and does not free it. With the type given up front, an empty list is valid too.
    static GVariant* terms(const std::vector<std::string>& words) {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
        for (const auto& word : words) g_variant_builder_add(&builder, "s", word.c_str());
        return g_variant_builder_end(&builder);
    }

    std::vector<std::string> initial(const std::vector<std::string>& words) {
        auto reply = gnome("GetInitialResultSet", g_variant_new("(@as)", terms(words)));
        EXPECT_TRUE(reply);
        std::vector<std::string> ids;
        // ASSERT cannot be used in a function that returns a value, so a failed call is recorded
        // above and yields an empty list here.
        if (!reply) return ids;
        GVariantIter* iter = nullptr;
        // The iterator is allocated for the caller and freed below. "&s" lends texts that live in
        // the reply, so they are copied into the list while the reply is still held.
        g_variant_get(reply.get(), "(as)", &iter);
        const gchar* id = nullptr;
        while (g_variant_iter_next(iter, "&s", &id)) ids.emplace_back(id);
        g_variant_iter_free(iter);
        return ids;
    }

    // name and description of each id, in order.
    std::vector<std::pair<std::string, std::string>> metas(const std::vector<std::string>& ids) {
        auto reply = gnome("GetResultMetas", g_variant_new("(@as)", terms(ids)));
        EXPECT_TRUE(reply);
        std::vector<std::pair<std::string, std::string>> result;
        if (!reply) return result;
        // The reply is a tuple whose single member is the list, with one dictionary per id.
        GVariantPtr list(g_variant_get_child_value(reply.get(), 0));
        for (gsize i = 0; i < g_variant_n_children(list.get()); ++i) {
            GVariantPtr meta(g_variant_get_child_value(list.get(), i));
            // A lookup leaves its target alone if the key is missing, so starting from null turns
            // a missing entry into an empty text instead of a crash.
            const gchar* name = nullptr;
            const gchar* description = nullptr;
            g_variant_lookup(meta.get(), "name", "&s", &name);
            g_variant_lookup(meta.get(), "description", "&s", &description);
            result.emplace_back(name ? name : "", description ? description : "");
        }
        return result;
    }

    // Goes the way a shell does, first the ids and then their display data. A search without
    // results therefore also asks for the metas of an empty list, which has to succeed.
    std::vector<std::string> names(const std::vector<std::string>& words) {
        std::vector<std::string> result;
        for (const auto& [name, _] : metas(initial(words))) result.push_back(name);
        return result;
    }

    // KRunner: (id, text, relevance) of each match.
    std::vector<std::tuple<std::string, std::string, double>> match(const std::string& query) {
        auto reply = krunner("Match", g_variant_new("(s)", query.c_str()));
        EXPECT_TRUE(reply);
        std::vector<std::tuple<std::string, std::string, double>> result;
        if (!reply) return result;
        GVariantIter* iter = nullptr;
        // Each match holds id, text, icon, type, relevance and a dictionary of properties.
        g_variant_get(reply.get(), "(a(sssida{sv}))", &iter);
        const gchar *id = nullptr, *text = nullptr, *icon = nullptr;
        gint32 type = 0;
        double relevance = 0;
        GVariantIter* properties = nullptr;
        while (g_variant_iter_next(iter, "(&s&s&sida{sv})", &id, &text, &icon, &type, &relevance, &properties)) {
            result.emplace_back(id, text, relevance);
            // g_variant_iter_next allocates a new iterator for the dictionary in each round, so it
            // is freed inside the loop.
            g_variant_iter_free(properties);
        }
        g_variant_iter_free(iter);
        return result;
    }
};

// The first call starts the service; every search answers from the kept dashboard by the
// page's rule per word, ranked, with names and descriptions as the shells show them.
TEST_F(SearchProvider, StartedByTheFirstCallAndAnswersFromTheKeptDashboard) {
    keep(sample_document());
    // Writing the dashboard must not start the service; the search in the next line does.
    ASSERT_FALSE(bus->has_owner(kSearchBusName));
    EXPECT_EQ(names({"payroll"}), (std::vector<std::string>{"Payroll reports", "Team calendar"}));
    EXPECT_TRUE(bus->has_owner(kSearchBusName));

    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> expected;
    };
    // All words must occur in the same bookmark, in any case. "payroll" with "rep" drops Team
    // calendar, which has payroll in its description but no "rep"; "payroll" with "weekly" finds
    // nothing, as no bookmark has both.
    for (const auto& c : {
             // Title prefix first, then a word of the title, then a match elsewhere.
             Case{{"rep"}, {"Reports archive", "Payroll reports", "Weekly news"}},
             Case{{"payroll", "rep"}, {"Payroll reports"}},
             Case{{"PAYROLL", "Dates"}, {"Team calendar"}},
             Case{{"payroll", "weekly"}, {}},
             Case{{"straße"}, {"Ünïcode Straße"}},
             Case{{"ÜNÏCODE"}, {"Ünïcode Straße"}},
             Case{{"nothing-like-this"}, {}},
             // Without a title the address is its name; the address itself is not searched.
             Case{{"without", "title"}, {"https://untitled.example.org/page"}},
             Case{{"untitled"}, {}},
         }) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        EXPECT_EQ(names(c.words), c.expected);
    }

    const auto ids = initial({"payroll"});
    EXPECT_EQ(metas(ids),
              (std::vector<std::pair<std::string, std::string>>{{"Payroll reports", "Work · pay.example.org"},
                                                                {"Team calendar", "Work · cal.example.org"}}));

    // A narrower search answers as a fresh one.
    auto narrower = gnome("GetSubsearchResultSet", g_variant_new("(@as@as)", terms(ids), terms({"payroll", "cal"})));
    ASSERT_TRUE(narrower);
    GVariantPtr list(g_variant_get_child_value(narrower.get(), 0));
    // Of the two payroll results, just Team calendar also contains "cal".
    EXPECT_EQ(g_variant_n_children(list.get()), 1u);

    // KRunner: the same rule on one query text, relevance by rank.
    const auto matches = match("  Report ");
    // Blanks around the query and its case make no difference; the three bookmarks are the ones
    // found for "rep".
    ASSERT_EQ(matches.size(), 3u);
    EXPECT_EQ(std::get<1>(matches[0]), "Reports archive");
    EXPECT_EQ(std::get<1>(matches[1]), "Payroll reports");
    EXPECT_EQ(std::get<1>(matches[2]), "Weekly news");
    // The values must fall strictly, because a tie would leave the order to KRunner.
    EXPECT_GT(std::get<2>(matches[0]), std::get<2>(matches[1]));
    EXPECT_GT(std::get<2>(matches[1]), std::get<2>(matches[2]));
    // An empty query finds nothing instead of everything.
    EXPECT_TRUE(match("").empty());
}

// Activation opens the address through the opener programs, with the link opener's scope: a
// javascript: address is refused and nothing opens. LaunchSearch and KRunner's action start
// the program with the search.
TEST_F(SearchProvider, OpensAddressesWithTheLinkOpenersRulesAndLaunchesTheProgram) {
    keep(sample_document());
    const auto ids = initial({"payroll", "reports"});
    ASSERT_EQ(ids.size(), 1u);
    std::string error;
    ASSERT_TRUE(gnome("ActivateResult", g_variant_new("(s@asu)", ids[0].c_str(), terms({"payroll"}), 0u), &error))
        << error;
    EXPECT_EQ(opener.opened(), std::vector<std::string>{"https://pay.example.org/reports"});

    const auto evil = initial({"evil"});
    ASSERT_EQ(evil.size(), 1u);
    EXPECT_FALSE(gnome("ActivateResult", g_variant_new("(s@asu)", evil[0].c_str(), terms({"evil"}), 0u), &error));
    EXPECT_EQ(error, "Not allowed to open url javascript:alert(1)");
    const auto evil_match = match("evil");
    ASSERT_EQ(evil_match.size(), 1u);
    EXPECT_FALSE(krunner("Run", g_variant_new("(ss)", std::get<0>(evil_match[0]).c_str(), ""), &error));
    EXPECT_EQ(error, "Not allowed to open url javascript:alert(1)");

    const auto weekly = match("weekly");
    ASSERT_EQ(weekly.size(), 1u);
    ASSERT_TRUE(krunner("Run", g_variant_new("(ss)", std::get<0>(weekly[0]).c_str(), ""), &error)) << error;
    EXPECT_EQ(opener.opened(),
              (std::vector<std::string>{"https://pay.example.org/reports", "https://news.example.org/weekly"}));

    ASSERT_TRUE(gnome("LaunchSearch", g_variant_new("(@asu)", terms({"team", "cal"}), 0u), &error)) << error;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!std::filesystem::exists(launched) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(test::read_file(launched), "--search=team cal\n");
    std::filesystem::remove(launched);

    auto actions = krunner("Actions", nullptr);
    ASSERT_TRUE(actions);
    EXPECT_NE(std::string(GCharPtr(g_variant_print(actions.get(), false)).get()).find(kOpenInProgramAction),
              std::string::npos);
    ASSERT_TRUE(krunner("Run", g_variant_new("(ss)", std::get<0>(weekly[0]).c_str(), kOpenInProgramAction), &error))
        << error;
    while (!std::filesystem::exists(launched) && std::chrono::steady_clock::now() < deadline + 10s)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(test::read_file(launched), "--search=weekly\n");
}

// No index, a damaged one or one of another format: no results, no error, and the provider
// leaves the file as it is. A new keep is seen at the next call; removing it empties the
// answers (as a sign-out does).
TEST_F(SearchProvider, AnswersNothingWithoutAReadableIndexAndFollowsTheFile) {
    // At this point nothing has been kept, so neither a dashboard nor a pointer exists.
    EXPECT_TRUE(initial({"payroll"}).empty());
    EXPECT_TRUE(match("payroll").empty());

    // A proper keep first, so that the pointer exists and the damaged texts below replace the very
    // file it names.
    keep(sample_document());
    const auto dir = kept_dashboards_directory(data_dir);
    const auto file = dir / kept_dashboard_file_name("https://app.example.org", kAccount);
    // The first text breaks off in the middle of the JSON. The second is complete and holds a
    // usable document, so its format number 2 is what makes it unreadable.
    for (const std::string& text :
         {std::string("{\"format\": 1, \"service\": \"x\", \"fetchedAt\": 1, \"docu"),
          Json{{"format", 2}, {"service", "x"}, {"fetchedAt", 1}, {"document", sample_document()}}.dump()}) {
        test::write_file(file, text);
        const auto before = std::filesystem::last_write_time(file);
        EXPECT_TRUE(initial({"payroll"}).empty());
        EXPECT_TRUE(match("payroll").empty());
        EXPECT_EQ(test::read_file(file), text);
        // The time reveals a rewrite with identical content, which the text comparison above would
        // miss.
        EXPECT_EQ(std::filesystem::last_write_time(file), before);
    }

    keep(sample_document());
    // The running service picks up the new file without a restart.
    EXPECT_EQ(initial({"payroll"}).size(), 2u);
    KeptDashboardStore store(data_dir);
    ASSERT_TRUE(store.remove_all());
    // The pointer has to go with the dashboards, or it would name a file that no longer exists.
    EXPECT_FALSE(std::filesystem::exists(current_pointer_file(data_dir)));
    EXPECT_TRUE(initial({"payroll"}).empty());
}

// Whatever sits in the data folder in place of the kept copy or its pointer counts as no copy,
// and the service answers at once: nothing blocks on a FIFO, follows a link, reads a device or a
// file that another user owns or could have swapped. A good copy is found again afterwards.
TEST_F(SearchProvider, OddFilesCountAsNoCopy) {
    keep(sample_document());
    const auto dir = kept_dashboards_directory(data_dir);
    const auto name = kept_dashboard_file_name("https://app.example.org", kAccount);
    const auto file = dir / name;
    const auto pointer = current_pointer_file(data_dir);
    const auto elsewhere = home / "elsewhere.json";
    struct Case {
        const char* what;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"the kept file a FIFO",
         [&] {
             std::filesystem::remove(file);
             ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
         }},
        {"the pointer a FIFO",
         [&] {
             std::filesystem::remove(pointer);
             ASSERT_EQ(::mkfifo(pointer.c_str(), 0600), 0);
         }},
        {"the kept file a link to a copy elsewhere",
         [&] {
             std::filesystem::copy_file(file, elsewhere, std::filesystem::copy_options::overwrite_existing);
             std::filesystem::remove(file);
             std::filesystem::create_symlink(elsewhere, file);
         }},
        {"the pointer a link to a pointer elsewhere",
         [&] {
             test::write_file(elsewhere, name + "\n");
             std::filesystem::remove(pointer);
             std::filesystem::create_symlink(elsewhere, pointer);
         }},
        {"the kept file a link to /dev/zero",
         [&] {
             std::filesystem::remove(file);
             std::filesystem::create_symlink("/dev/zero", file);
         }},
        {"the pointer a link to /dev/zero",
         [&] {
             std::filesystem::remove(pointer);
             std::filesystem::create_symlink("/dev/zero", pointer);
         }},
        {"the kept file larger than any copy",
         [&] { ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(kKeptDashboardSizeLimit) + 1), 0); }},
        {"the folder writable by others", [&] { std::filesystem::permissions(dir, std::filesystem::perms::all); }},
        {"the folder a link to a folder elsewhere",
         [&] {
             std::filesystem::rename(dir, home / "other-folder");
             std::filesystem::create_symlink(home / "other-folder", dir);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        keep(sample_document());
        ASSERT_EQ(initial({"payroll"}).size(), 2u);
        c.make();
        const auto start = std::chrono::steady_clock::now();
        std::string error;
        auto reply = bus->call(kSearchBusName, kGnomeObjectPath, kGnome, "GetInitialResultSet",
                               g_variant_new("(@as)", terms({"payroll"})), &error, 1s);
        ASSERT_TRUE(reply) << error;
        EXPECT_EQ(g_variant_n_children(GVariantPtr(g_variant_get_child_value(reply.get(), 0)).get()), 0u);
        EXPECT_TRUE(match("payroll").empty());
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
        // Back to a folder and files of the window's own.
        std::error_code ec;
        if (std::filesystem::is_symlink(dir)) {
            std::filesystem::remove(dir);
            std::filesystem::rename(home / "other-folder", dir);
        }
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
        std::filesystem::remove(file, ec);
        std::filesystem::remove(pointer, ec);
    }
    keep(sample_document());
    EXPECT_EQ(initial({"payroll"}).size(), 2u);
}

// A copy, a pointer or a folder of another user's counts as none, even in the user's own data
// folder (root can make them).
TEST_F(SearchProvider, AnotherUsersFileCountsAsNoCopy) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    const auto dir = kept_dashboards_directory(data_dir);
    for (const auto& path :
         {dir / kept_dashboard_file_name("https://app.example.org", kAccount), current_pointer_file(data_dir), dir}) {
        SCOPED_TRACE(path.filename().string());
        keep(sample_document());
        ASSERT_EQ(initial({"payroll"}).size(), 2u);
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        EXPECT_TRUE(initial({"payroll"}).empty());
        ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
    }
}

// A call of another shape (other argument types, the other object's path, a method neither
// has) is refused with an error, and the service goes on answering.
TEST_F(SearchProvider, CallsOfAnotherShapeAreRefused) {
    keep(sample_document());
    struct Case {
        const char* path;
        const char* interface;
        const char* method;
        GVariant* parameters;
    };
    const Case cases[] = {
        {kGnomeObjectPath, kGnome, "GetInitialResultSet", g_variant_new("(s)", "payroll")},
        {kGnomeObjectPath, kGnome, "GetResultMetas", g_variant_new("(@as@as)", terms({}), terms({}))},
        {kGnomeObjectPath, kGnome, "ActivateResult", g_variant_new("(s)", "x")},
        {kKRunnerObjectPath, kKRunner, "Match", g_variant_new("(@as)", terms({"payroll"}))},
        {kKRunnerObjectPath, kGnome, "GetInitialResultSet", g_variant_new("(@as)", terms({"payroll"}))},
        {kGnomeObjectPath, kKRunner, "Match", g_variant_new("(s)", "payroll")},
        {kGnomeObjectPath, kGnome, "Forget", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        std::string error;
        EXPECT_FALSE(bus->call(kSearchBusName, c.path, c.interface, c.method, c.parameters, &error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(initial({"payroll"}).size(), 2u);
    }
}

// A call sent with libdbus, whose messages cost their size: a GLib call of four million words
// would build an object for each word in the test itself.
class RawCaller {
public:
    explicit RawCaller(const std::string& address) {
        DBusError error;
        dbus_error_init(&error);
        m_bus = dbus_connection_open_private(address.c_str(), &error);
        if (m_bus && !dbus_bus_register(m_bus, &error)) {
            dbus_connection_close(m_bus);
            dbus_connection_unref(m_bus);
            m_bus = nullptr;
        }
        dbus_error_free(&error);
    }
    ~RawCaller() {
        if (!m_bus) return;
        dbus_connection_close(m_bus);
        dbus_connection_unref(m_bus);
    }

    // Calls `method` with a list of texts (or, with `single`, one text); the reply, or none.
    MessagePtr call(const char* path, const char* interface, const char* method, const std::vector<std::string>& texts,
                    bool single = false) {
        MessagePtr message(dbus_message_new_method_call(kSearchBusName, path, interface, method));
        DBusMessageIter args, list;
        dbus_message_iter_init_append(message.get(), &args);
        if (single) {
            const char* text = texts.front().c_str();
            dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &text);
        } else {
            dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING_AS_STRING, &list);
            for (const auto& text : texts) {
                const char* value = text.c_str();
                dbus_message_iter_append_basic(&list, DBUS_TYPE_STRING, &value);
            }
            dbus_message_iter_close_container(&args, &list);
        }
        DBusError error;
        dbus_error_init(&error);
        MessagePtr reply(dbus_connection_send_with_reply_and_block(m_bus, message.get(), 10'000, &error));
        if (dbus_error_is_set(&error)) ADD_FAILURE() << error.message;
        dbus_error_free(&error);
        return reply;
    }

private:
    DBusConnection* m_bus = nullptr;
};

// The process's resident memory now ("VmRSS") or at its peak ("VmHWM"), in MiB.
double resident_mib(pid_t pid, std::string_view which = "VmRSS") {
    std::istringstream status(test::read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(which) && line.size() > which.size())
            return std::strtod(line.c_str() + which.size() + 1, nullptr) / 1024.0;
    }
    return -1;
}

// An id names its bookmark, whatever happened between the search and the activation: after a
// restart it still names the same bookmark, and once another dashboard is kept it names
// nothing, so nothing opens (not the bookmark that took the old one's place).
TEST_F(SearchProvider, IdsNameTheirBookmarkAcrossRestarts) {
    keep(sample_document());
    const auto ids = initial({"payroll", "reports"});
    ASSERT_EQ(ids.size(), 1u);
    // The bookmark's digest, and where it stood.
    EXPECT_EQ(ids[0].size(), 34u);
    EXPECT_TRUE(ids[0].ends_with("-0"));
    const auto weekly = match("weekly");
    ASSERT_EQ(weekly.size(), 1u);

    // The same dashboard kept again, a new service process: the same ids, the same bookmarks.
    keep(sample_document());
    bus = std::make_unique<ActivationBus>(std::map<std::string, std::string>{
        {"XDG_DATA_HOME", (home / "data").string()}, {"HOME", home.path().string()}, {"PATH", opener.search_path()}});
    EXPECT_EQ(initial({"payroll", "reports"}), ids);
    EXPECT_EQ(metas(ids),
              (std::vector<std::pair<std::string, std::string>>{{"Payroll reports", "Work · pay.example.org"}}));

    // Another dashboard, in which other bookmarks stand where these stood.
    keep({{"categories",
           {{{"title", "Work"},
             {"bookmarks",
              {bookmark("Delete everything", "https://danger.example.org/delete"),
               bookmark("Payroll reports", "https://pay.example.org/other")}}},
            {{"title", "Reading"}, {"bookmarks", {bookmark("Weekly news", "https://news.example.org/weekly")}}}}}});
    bus = std::make_unique<ActivationBus>(std::map<std::string, std::string>{
        {"XDG_DATA_HOME", (home / "data").string()}, {"HOME", home.path().string()}, {"PATH", opener.search_path()}});
    EXPECT_TRUE(metas(ids).empty());
    std::string error;
    for (const auto& id : {ids[0], ids[0].substr(0, 32), ids[0].substr(0, 32) + "-1", std::string("1:0"),
                           std::string("0:0"), std::string(32, '0') + "-0", std::string()}) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(gnome("ActivateResult", g_variant_new("(s@asu)", id.c_str(), terms({"payroll"}), 0u), &error))
            << error;
        EXPECT_TRUE(krunner("Run", g_variant_new("(ss)", id.c_str(), ""), &error)) << error;
    }
    // The KRunner id of the unchanged bookmark still names it.
    ASSERT_TRUE(krunner("Run", g_variant_new("(ss)", std::get<0>(weekly[0]).c_str(), ""), &error)) << error;
    EXPECT_EQ(opener.opened(), std::vector<std::string>{"https://news.example.org/weekly"});
}

// The description names the host a browser goes to, never GLib's reading of the address or a
// percent-decoded host; an address the two read differently is refused, and an address that
// passes reaches the opener as it is.
TEST_F(SearchProvider, DescribesTheBrowsersHostAndRefusesAmbiguousOnes) {
    keep({{"categories",
           {{{"title", "Work"},
             {"bookmarks",
              {bookmark("Spoofed one", "https://evil.example.org\\@good.example.org/"),
               bookmark("Spoofed two", "https://good.example.org%2F.evil.example.org/"),
               bookmark("Spoofed three", "https://a@good.example.org@evil.example.org/"),
               bookmark("Plain one", "https://Good.Example.org:8443/a%20b?q=%41#f")}}}}}});
    struct Case {
        const char* word;
        const char* description;
        const char* refusal;  // none: opened
    } const cases[] = {
        {"one", "Work · evil.example.org", "Not allowed to open url https://evil.example.org\\@good.example.org/"},
        {"two", "Work · good.example.org%2f.evil.example.org",
         "Not allowed to open url https://good.example.org%2F.evil.example.org/"},
        {"three", "Work · evil.example.org", "Not allowed to open url https://a@good.example.org@evil.example.org/"},
        {"plain", "Work · good.example.org", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        const auto ids = initial({"spoofed", c.word});
        const auto plain = initial({c.word, "one"});
        const auto& id = std::string_view(c.word) == "plain" ? plain : ids;
        ASSERT_EQ(id.size(), 1u);
        const auto described = metas(id);
        ASSERT_EQ(described.size(), 1u);
        EXPECT_EQ(described[0].second, c.description);
        std::string error;
        const bool opened =
            bool(gnome("ActivateResult", g_variant_new("(s@asu)", id[0].c_str(), terms({}), 0u), &error));
        if (c.refusal) {
            EXPECT_FALSE(opened);
            EXPECT_EQ(error, c.refusal);
        } else {
            EXPECT_TRUE(opened) << error;
        }
    }
    EXPECT_EQ(opener.opened(), std::vector<std::string>{"https://Good.Example.org:8443/a%20b?q=%41#f"});
}

// Whatever a caller sends, the service looks at a bounded part of it, answers within a second
// and stays small: a million ids, four million words, a word of 4 MB, a KRunner query of 4 MB.
// Answers are bounded too: KRunner's ids carry a number instead of the query, and names are cut
// at a character's end.
TEST_F(SearchProvider, BoundedWhateverCallersSend) {
    Json document = sample_document();
    document["categories"][0]["bookmarks"].push_back(
        bookmark(std::string(2000, 'L') + " long", "https://long.example.org/"));
    std::string accents;
    for (int i = 0; i < 1000; ++i) accents += "é";
    document["categories"][0]["bookmarks"].push_back(bookmark(accents, "https://accents.example.org/", "wide"));
    // Many bookmarks that one short word finds: each of them would be checked for every word.
    for (int i = 0; i < 2000; ++i)
        document["categories"][1]["bookmarks"].push_back(
            bookmark("Item " + std::to_string(i), "https://items.example.org/" + std::to_string(i), "entry"));
    keep(document);
    const auto payroll = initial({"payroll", "reports"});
    ASSERT_EQ(payroll.size(), 1u);
    const pid_t service = bus->owner_pid(kSearchBusName);
    ASSERT_GT(service, 0);
    RawCaller caller(bus->address());

    const std::string spaces(4u << 20, ' ');
    struct Case {
        const char* what;
        const char* path;
        const char* interface;
        const char* method;
        std::vector<std::string> texts;
        bool single;
        std::function<void(DBusMessage*)> check;
    };
    std::vector<std::string> million_ids(1'000'000, "1:0");
    std::fill_n(million_ids.begin(), 1000, payroll[0]);
    const auto count_of = [](DBusMessage* reply) {
        DBusMessageIter args, list;
        dbus_message_iter_init(reply, &args);
        dbus_message_iter_recurse(&args, &list);
        std::size_t count = 0;
        for (; dbus_message_iter_get_arg_type(&list) != DBUS_TYPE_INVALID; dbus_message_iter_next(&list)) ++count;
        return count;
    };
    const Case cases[] = {
        {"a million ids", kGnomeObjectPath, kGnome, "GetResultMetas", std::move(million_ids), false,
         [&](DBusMessage* reply) { EXPECT_EQ(count_of(reply), kMetasLimit); }},
        {"four million words", kGnomeObjectPath, kGnome, "GetInitialResultSet",
         std::vector<std::string>(4'000'000, "e"), false,
         [&](DBusMessage* reply) {
             EXPECT_EQ(count_of(reply), initial({"e"}).size());
             EXPECT_GT(count_of(reply), 0u);
         }},
        {"a word of 4 MB",
         kGnomeObjectPath,
         kGnome,
         "GetInitialResultSet",
         {"payroll" + std::string(4u << 20, 's')},
         false,
         [&](DBusMessage* reply) { EXPECT_EQ(count_of(reply), 0u); }},
        {"a KRunner query of 4 MB",
         kKRunnerObjectPath,
         kKRunner,
         "Match",
         {"payroll" + spaces},
         true,
         [&](DBusMessage* reply) {
             EXPECT_EQ(count_of(reply), 2u);
             DBusMessageIter args, list, match;
             dbus_message_iter_init(reply, &args);
             dbus_message_iter_recurse(&args, &list);
             dbus_message_iter_recurse(&list, &match);
             const char* id = nullptr;
             dbus_message_iter_get_basic(&match, &id);
             EXPECT_LE(std::strlen(id), 64u);
             std::string error;
             ASSERT_TRUE(krunner("Run", g_variant_new("(ss)", id, kOpenInProgramAction), &error)) << error;
             ASSERT_TRUE(test::wait_for([&] { return std::filesystem::exists(launched); }, 10s));
             EXPECT_EQ(test::read_file(launched),
                       "--search=" + std::string(cut_at_character("payroll" + spaces, kLaunchTextBytes)) + "\n");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto start = std::chrono::steady_clock::now();
        const auto reply = caller.call(c.path, c.interface, c.method, c.texts, c.single);
        ASSERT_TRUE(reply);
        EXPECT_EQ(dbus_message_get_type(reply.get()), DBUS_MESSAGE_TYPE_METHOD_RETURN);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
#ifndef __SANITIZE_ADDRESS__
        // (The address sanitizer holds freed memory back for a while, which is what it is for.)
        EXPECT_LT(resident_mib(service), 64.0);
        // While it reads a message libdbus holds its bytes twice: the 32 MB of four million
        // words peak at about 66 MiB, nothing grows with the number of words or ids.
        EXPECT_LT(resident_mib(service, "VmHWM"), 80.0);
#endif
        c.check(reply.get());
        // Still the same service, still answering ordinary searches.
        EXPECT_EQ(bus->owner_pid(kSearchBusName), service);
        EXPECT_EQ(initial({"payroll", "reports"}), payroll);
    }

    // Long names are cut at a character's end, with a mark where they were cut.
    for (const char* word : {"long", "wide"}) {
        SCOPED_TRACE(word);
        const auto described = metas(initial({word}));
        ASSERT_EQ(described.size(), 1u);
        const auto& name = described[0].first;
        EXPECT_TRUE(g_utf8_validate(name.c_str(), static_cast<gssize>(name.size()), nullptr));
        EXPECT_EQ(g_utf8_strlen(name.c_str(), static_cast<gssize>(name.size())),
                  static_cast<glong>(kAnswerTextLimit + 1));
        EXPECT_TRUE(name.ends_with("…"));
    }
}

// 5,000 bookmarks: at most 10 results for GNOME Shell, in dashboard order within a rank.
TEST_F(SearchProvider, AnswersAtMostTenOfFiveThousand) {
    Json bookmarks = Json::array();
    for (int i = 0; i < 5000; ++i)
        bookmarks.push_back(bookmark("Item " + std::to_string(i), "https://example.org/" + std::to_string(i),
                                     i % 2 ? "odd one" : "even one"));
    keep({{"categories", {{{"title", "All"}, {"bookmarks", bookmarks}}}}});
    const auto found = names({"odd"});
    // All the hits are in descriptions and share one rank, so the first ten odd numbers in
    // dashboard order remain of 2,500.
    EXPECT_EQ(found, (std::vector<std::string>{"Item 1", "Item 3", "Item 5", "Item 7", "Item 9", "Item 11", "Item 13",
                                               "Item 15", "Item 17", "Item 19"}));
    // The last bookmark is found as well: the limit applies to the results and not to the
    // bookmarks looked at.
    EXPECT_EQ(names({"item", "4999"}), std::vector<std::string>{"Item 4999"});
    // KRunner has its own limit, and with 2,500 matches it is reached in full.
    EXPECT_EQ(match("odd").size(), kKRunnerResultLimit);
}

// Nobody asks for a while: the service ends, and the next call starts it again.
TEST_F(SearchProvider, EndsWhenIdleAndStartsAgain) {
    // The idle time comes from the environment, so the bus from SetUp is replaced before the first
    // call. One second keeps the wait short.
    bus = std::make_unique<ActivationBus>(std::map<std::string, std::string>{
        {"XDG_DATA_HOME", (home / "data").string()}, {"MIRASTEL_SEARCH_IDLE_SECONDS", "1"}});
    keep(sample_document());
    EXPECT_EQ(initial({"payroll"}).size(), 2u);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Asking the bus for an owner neither starts the service nor counts as a search, so the
    // polling does not keep it alive.
    while (bus->has_owner(kSearchBusName) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(bus->has_owner(kSearchBusName));
    // The answer comes from the kept file, so nothing is lost when the process ends.
    EXPECT_EQ(initial({"payroll"}).size(), 2u);
}

// The window's store: one private file per service and account that never holds the token,
// written whole, with the pointer the service reads; other copies go.
TEST(KeptDashboardStore, KeepsOnePrivateFileAndItsPointer) {
    TempDir data("mirastel-kept");
    KeptDashboardStore store(data.path());
    const std::string other(64, 'b');
    // Kept first so that the next keep has another account's copy to remove; the listing below no
    // longer contains it.
    ASSERT_TRUE(store.keep("https://a.example", other, 5, sample_document()));
    ASSERT_TRUE(store.keep("https://a.example", kAccount, 7, sample_document()));
    const auto dir = kept_dashboards_directory(data.path());
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) files.push_back(entry.path().filename());
    // Directory order is unspecified, so the names are sorted before the comparison.
    std::ranges::sort(files);
    const std::string name = kept_dashboard_file_name("https://a.example", kAccount);
    EXPECT_EQ(files, (std::vector<std::string>{name, "current"}));
    // 0600: a dashboard can be private, so group and others get no access. The mask leaves out the
    // special bits.
    EXPECT_EQ((std::filesystem::status(dir / name).permissions() & std::filesystem::perms::all),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(current_dashboard_name(data.path()), name);
    const auto read = store.read("https://a.example", kAccount);
    // Two layers: the outer one says whether reading worked, the inner one whether a copy was
    // there.
    ASSERT_TRUE(read && *read);
    // The value 7 comes from the second keep; the 5 belonged to the account that was removed.
    EXPECT_EQ((*read)->fetched_at, 7);
    EXPECT_EQ((*read)->document, sample_document());
    // Another service's account of the same digest finds nothing.
    const auto foreign = store.read("https://b.example", kAccount);
    // A missing copy is a success with nothing in it, not an error.
    ASSERT_TRUE(foreign);
    EXPECT_FALSE(*foreign);

    // Keeping for another service removes this one; remove_others leaves the named account.
    ASSERT_TRUE(store.keep("https://b.example", kAccount, 8, sample_document()));
    // Names the account that was just kept, so its file must survive.
    ASSERT_TRUE(store.remove_others("https://b.example", kAccount));
    EXPECT_TRUE(std::filesystem::exists(dir / kept_dashboard_file_name("https://b.example", kAccount)));
    // Names an account that has no copy, so everything goes and the pointer with it.
    ASSERT_TRUE(store.remove_others("https://b.example", other));
    EXPECT_FALSE(std::filesystem::exists(dir / kept_dashboard_file_name("https://b.example", kAccount)));
    EXPECT_FALSE(std::filesystem::exists(current_pointer_file(data.path())));

    // A damaged copy is deleted when the window reads it.
    test::write_file(dir / name, "{\"format\": 1");
    const auto damaged = store.read("https://a.example", kAccount);
    ASSERT_TRUE(damaged);
    EXPECT_FALSE(*damaged);
    EXPECT_FALSE(std::filesystem::exists(dir / name));
    // The account becomes part of a file name, so one with path parts is refused before it could
    // lead out of the directory.
    EXPECT_FALSE(store.keep("https://a.example", "../../etc", 1, sample_document()));
}

}  // namespace
}  // namespace mirastel::search

namespace mirastel::search {
namespace {

using Read = std::vector<std::array<std::string, 4>>;  // category, title, url, description

class RecordingReader final : public KeptBookmarkReader {
public:
    void bookmark(std::string_view title, std::string_view url, std::string_view description) override {
        m_category.push_back({"", std::string(title), std::string(url), std::string(description)});
    }
    void discard_category() override { m_category.clear(); }
    void end_category(std::string_view title) override {
        for (auto& b : m_category) {
            b[0] = title;
            read.push_back(std::move(b));
        }
        m_category.clear();
    }
    void restart() override {
        read.clear();
        m_category.clear();
    }
    Read read;

private:
    Read m_category;
};

std::string text_of(const Json& record, const char* name) {
    if (!record.is_object()) return {};
    const auto it = record.find(name);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const Json& list_of(const Json& record, const char* name) {
    static const Json empty = Json::array();
    if (!record.is_object()) return empty;
    const auto it = record.find(name);
    return it != record.end() && it->is_array() ? *it : empty;
}

// The bookmarks the page shows from a record parsed whole, by the page's rules.
std::optional<Read> read_whole(std::string_view text) {
    const auto kept = parse_kept_dashboard(text);
    if (!kept) return std::nullopt;
    Read read;
    for (const auto& category : list_of(kept->document, "categories")) {
        if (!category.is_object()) continue;
        for (const auto& b : list_of(category, "bookmarks")) {
            if (b.is_object())
                read.push_back(
                    {text_of(category, "title"), text_of(b, "title"), text_of(b, "url"), text_of(b, "description")});
        }
    }
    return read;
}

// The search reads a kept file as it is parsed, without building the document: what it reads
// is what parsing the record whole gives, for every odd record too.
TEST(KeptBookmarks, ReadWhileParsedAsTheWholeRecordReads) {
    const std::string deep = std::string(500, '[') + std::string(500, ']');
    const std::string cases[] = {
        R"({"format":1,"service":"s","fetchedAt":1,"document":{"tenant":{"name":"T"},"categories":[
            {"bookmarks":[{"title":"A","url":"https://a/","description":"d"},{"url":"https://b/"}],"title":"One"},
            {"title":"Two","bookmarks":[{"title":"C","url":7,"description":null,"image":"x"}]}]}})",
        // Members named twice: the last counts, whatever its type.
        R"({"format":1,"service":"s","fetchedAt":1,
            "document":{"categories":[{"title":"Old","bookmarks":[{"title":"Gone","url":"https://gone/"}]}]},
            "document":{"categories":[{"title":"A","bookmarks":[{"title":"x","title":"Kept","url":"https://k/","url":3}],
                                       "bookmarks":[{"title":"Last","url":"https://last/"}],"title":"B"}]}})",
        R"({"format":1,"service":"s","fetchedAt":1,"document":{"categories":[{"title":"A","bookmarks":[{"title":"X"}]}],
            "categories":{"not":"a list"}}})",
        R"({"format":1,"service":"s","fetchedAt":1,"document":{"categories":[{"title":"A","bookmarks":[{"title":"X"}],"bookmarks":7}]}})",
        R"({"document":{"categories":[{"title":"A","bookmarks":[{"title":"X"}]}]},"format":2,"format":1,"service":"s","fetchedAt":1})",
        // Values of other types where lists and records belong, and deep values of no interest.
        R"({"format":1,"service":"s","fetchedAt":1,"document":{"categories":[1,"two",null,[{"title":"in a list"}],
            {"title":{"a":1},"bookmarks":[3,[],{"title":["x"],"description":"only"},)" +
            deep + R"(]}]}})",
        // Not records of this format.
        R"({"format":1,"service":"s","fetchedAt":1,"document":[]})",
        R"({"format":1.0,"service":"s","fetchedAt":1,"document":{}})",
        R"({"format":1,"service":3,"fetchedAt":1,"document":{}})",
        R"({"format":1,"service":"s","fetchedAt":"1","document":{}})",
        R"({"format":1,"service":"s","fetchedAt":1,"document":{},"format":"1"})",
        R"({"format":1,"service":"s","fetchedAt":1,"document":{"categories":[{"title":"\ud800"}]}})",
        R"({"format":1,"service":"s","fetchedAt":1,"document":{}} trailing)",
        R"([{"format":1,"service":"s","fetchedAt":1,"document":{}}])",
        R"("text")",
        "",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        RecordingReader reader;
        const bool read = read_kept_bookmarks(text, reader);
        const auto whole = read_whole(text);
        ASSERT_EQ(read, whole.has_value());
        if (whole) {
            EXPECT_EQ(reader.read, *whole);
        }
    }
}

}  // namespace
}  // namespace mirastel::search
