#include "search/search_service.hpp"

#include <glib.h>
#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <thread>
#include <vector>

#include "launch/address_host.hpp"
#include "launch/url_scope.hpp"
#include "search/kept_dashboard.hpp"
#include "support/dbus_owners.hpp"

namespace mirastel::search {
namespace {

constexpr const char* kGnomeIntrospection = R"XML(<node>
  <interface name="org.gnome.Shell.SearchProvider2">
    <method name="GetInitialResultSet">
      <arg type="as" name="terms" direction="in"/>
      <arg type="as" name="results" direction="out"/>
    </method>
    <method name="GetSubsearchResultSet">
      <arg type="as" name="previous_results" direction="in"/>
      <arg type="as" name="terms" direction="in"/>
      <arg type="as" name="results" direction="out"/>
    </method>
    <method name="GetResultMetas">
      <arg type="as" name="identifiers" direction="in"/>
      <arg type="aa{sv}" name="metas" direction="out"/>
    </method>
    <method name="ActivateResult">
      <arg type="s" name="identifier" direction="in"/>
      <arg type="as" name="terms" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="LaunchSearch">
      <arg type="as" name="terms" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
  </interface>
</node>
)XML";

constexpr const char* kKRunnerIntrospection = R"XML(<node>
  <interface name="org.kde.krunner1">
    <method name="Actions">
      <arg type="a(sss)" name="matches" direction="out"/>
    </method>
    <method name="Match">
      <arg type="s" name="query" direction="in"/>
      <arg type="a(sssida{sv})" name="matches" direction="out"/>
    </method>
    <method name="Run">
      <arg type="s" name="matchId" direction="in"/>
      <arg type="s" name="actionId" direction="in"/>
    </method>
    <method name="Teardown"/>
  </interface>
</node>
)XML";

constexpr const char* kIcon = "com.mirastel.desktop";

// KRunner's match types: an exact match, or a possible one.
constexpr int kExactMatch = 100;
constexpr int kPossibleMatch = 30;

// A method of one of the two objects, each at its own path.
bool is_call(DBusMessage* call, const char* interface, const char* method) {
    if (!dbus_message_is_method_call(call, interface, method)) return false;
    if (std::string_view(interface) == kGnomeInterface) return dbus_message_has_path(call, kGnomeObjectPath);
    if (std::string_view(interface) == kKRunnerInterface) return dbus_message_has_path(call, kKRunnerObjectPath);
    return true;
}

MessagePtr error_reply(DBusMessage* call, const char* name, const std::string& text) {
    return MessagePtr(dbus_message_new_error(call, name, text.c_str()));
}

MessagePtr empty_reply(DBusMessage* call) {
    return MessagePtr(dbus_message_new_method_return(call));
}

// The first `limit` texts of the list at `iter`.
std::vector<std::string_view> texts_of(DBusMessageIter* iter, std::size_t limit) {
    std::vector<std::string_view> texts;
    DBusMessageIter item;
    dbus_message_iter_recurse(iter, &item);
    while (texts.size() < limit && dbus_message_iter_get_arg_type(&item) == DBUS_TYPE_STRING) {
        const char* text = nullptr;
        dbus_message_iter_get_basic(&item, &text);
        texts.emplace_back(text);
        dbus_message_iter_next(&item);
    }
    return texts;
}

std::string_view text_at(DBusMessageIter* iter) {
    const char* text = nullptr;
    dbus_message_iter_get_basic(iter, &text);
    return text;
}

// GNOME Shell splits the search at white space; each term is folded and split again, for a
// caller that passes a term with spaces.
std::vector<std::string> words_of_terms(DBusMessageIter* terms) {
    std::vector<std::string> words;
    for (const auto term : texts_of(terms, kSearchWordLimit)) {
        for (auto& word : search_words(term, kSearchWordLimit - words.size())) words.push_back(std::move(word));
        if (words.size() == kSearchWordLimit) break;
    }
    return words;
}

std::string launch_text_of(DBusMessageIter* terms) {
    std::string text;
    for (const auto term : texts_of(terms, kSearchWordLimit)) {
        if (!text.empty()) text += ' ';
        text += term;
        if (text.size() >= kLaunchTextBytes) break;
    }
    return std::string(cut_at_character(text, kLaunchTextBytes));
}

// At most kAnswerTextLimit characters of `text`, with "…" where it was cut.
std::string answer_text(std::string_view text, std::size_t limit = kAnswerTextLimit) {
    const char* at = text.data();
    const char* end = at + text.size();
    for (std::size_t count = 0; at < end && count < limit; ++count) at = g_utf8_next_char(at);
    if (at >= end) return std::string(text);
    return std::string(text.data(), at) + "…";
}

std::string name_of(const BookmarkIndex& index, std::size_t bookmark) {
    return answer_text(index.title(bookmark).empty() ? index.url(bookmark) : index.title(bookmark));
}

// The category and the host a browser goes to, never GLib's reading of it.
std::string description_of(const BookmarkIndex& index, std::size_t bookmark) {
    const std::string host = answer_text(launch::browser_host(index.url(bookmark)).value_or(""), kAnswerTextLimit / 2);
    const std::string category = answer_text(index.category(bookmark), kAnswerTextLimit / 2);
    if (category.empty()) return host;
    if (host.empty()) return category;
    return category + " · " + host;
}

void append_text(DBusMessageIter* iter, const std::string& text) {
    const char* value = text.c_str();
    dbus_message_iter_append_basic(iter, DBUS_TYPE_STRING, &value);
}

void append_entry(DBusMessageIter* dict, const char* key, const std::string& value) {
    DBusMessageIter entry, variant;
    dbus_message_iter_open_container(dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
    dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, DBUS_TYPE_STRING_AS_STRING, &variant);
    append_text(&variant, value);
    dbus_message_iter_close_container(&entry, &variant);
    dbus_message_iter_close_container(dict, &entry);
}

MessagePtr introspection(DBusMessage* call) {
    const std::string_view path = dbus_message_get_path(call) ? dbus_message_get_path(call) : "";
    std::string xml;
    if (path == kGnomeObjectPath) xml = kGnomeIntrospection;
    if (path == kKRunnerObjectPath) xml = kKRunnerIntrospection;
    if (xml.empty()) xml = "<node/>\n";
    auto reply = empty_reply(call);
    DBusMessageIter args;
    dbus_message_iter_init_append(reply.get(), &args);
    append_text(&args, xml);
    return reply;
}

}  // namespace

const BookmarkIndex& SearchAnswers::index() {
    if (!m_options.data_dir) return m_index;
    const auto version = current_dashboard_version(*m_options.data_dir);
    if (m_loaded && *m_loaded == version) return m_index;
    m_index = BookmarkIndex();
    m_loaded = version;
    if (auto current = read_current_dashboard_text(*m_options.data_dir)) {
        m_loaded = current->version;
        BookmarkIndex::Builder builder;
        const bool read = read_kept_bookmarks(current->text, builder);
        // The file's text goes before the index is taken, so that the trim below finds it freed.
        current.reset();
        if (read) m_index = builder.finish();
    }
    // What the file's text and the parse took goes back to the system.
    malloc_trim(0);
    return m_index;
}

MessagePtr SearchAnswers::result_set(DBusMessage* call, DBusMessageIter* terms) {
    const auto words = words_of_terms(terms);
    const auto& current = index();
    auto reply = empty_reply(call);
    DBusMessageIter args, list;
    dbus_message_iter_init_append(reply.get(), &args);
    dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING_AS_STRING, &list);
    for (const auto& found : current.find(words, kGnomeResultLimit)) append_text(&list, current.result_id(found.index));
    dbus_message_iter_close_container(&args, &list);
    return reply;
}

MessagePtr SearchAnswers::result_metas(DBusMessage* call, DBusMessageIter* ids) {
    const auto& current = index();
    auto reply = empty_reply(call);
    DBusMessageIter args, list;
    dbus_message_iter_init_append(reply.get(), &args);
    dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "a{sv}", &list);
    for (const auto id : texts_of(ids, kMetasLimit)) {
        const auto bookmark = current.find_result(id);
        if (!bookmark) continue;
        DBusMessageIter meta;
        dbus_message_iter_open_container(&list, DBUS_TYPE_ARRAY, "{sv}", &meta);
        append_entry(&meta, "id", std::string(id));
        append_entry(&meta, "name", name_of(current, *bookmark));
        append_entry(&meta, "description", description_of(current, *bookmark));
        append_entry(&meta, "gicon", kIcon);
        dbus_message_iter_close_container(&list, &meta);
    }
    dbus_message_iter_close_container(&args, &list);
    return reply;
}

MessagePtr SearchAnswers::krunner_matches(DBusMessage* call, std::string_view query) {
    const auto words = search_words(query);
    const auto& current = index();
    const auto found = current.find(words, kKRunnerResultLimit);
    // A match names its query by number, for the "Open in Mirastel" action: an id never carries
    // a copy of what was typed.
    std::string reference;
    if (!found.empty()) {
        m_queries.emplace_back(++m_query_count, std::string(cut_at_character(query, kLaunchTextBytes)));
        if (m_queries.size() > kKeptQueries) m_queries.pop_front();
        reference = ":" + std::to_string(m_query_count);
    }
    auto reply = empty_reply(call);
    DBusMessageIter args, list;
    dbus_message_iter_init_append(reply.get(), &args);
    dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "(sssida{sv})", &list);
    for (std::size_t i = 0; i < found.size(); ++i) {
        const auto bookmark = found[i].index;
        const std::string id = current.result_id(bookmark) + reference;
        const double relevance = (found[i].rank == Rank::title_prefix  ? 1.0
                                  : found[i].rank == Rank::title_words ? 0.8
                                                                       : 0.6) -
                                 0.001 * static_cast<double>(i);
        const dbus_int32_t type = found[i].rank == Rank::title_prefix ? kExactMatch : kPossibleMatch;
        DBusMessageIter match, properties;
        dbus_message_iter_open_container(&list, DBUS_TYPE_STRUCT, nullptr, &match);
        append_text(&match, id);
        append_text(&match, name_of(current, bookmark));
        append_text(&match, kIcon);
        dbus_message_iter_append_basic(&match, DBUS_TYPE_INT32, &type);
        dbus_message_iter_append_basic(&match, DBUS_TYPE_DOUBLE, &relevance);
        dbus_message_iter_open_container(&match, DBUS_TYPE_ARRAY, "{sv}", &properties);
        append_entry(&properties, "subtext", description_of(current, bookmark));
        dbus_message_iter_close_container(&match, &properties);
        dbus_message_iter_close_container(&list, &match);
    }
    dbus_message_iter_close_container(&args, &list);
    return reply;
}

Answer SearchAnswers::open_bookmark(DBusMessage* call, std::string_view id) {
    const auto& current = index();
    const auto bookmark = current.find_result(id);
    // An id that names no bookmark of the copy on disk now opens nothing.
    if (!bookmark) return {empty_reply(call), {}};
    const std::string url(current.url(*bookmark));
    // The same scope as a click on a card in the window; the address goes on as it is.
    if (auto allowed = launch::check_url_scope(launch::default_url_scope(), {}, url, std::nullopt); !allowed)
        return {error_reply(call, DBUS_ERROR_ACCESS_DENIED,
                            std::string(cut_at_character(allowed.error().message, kLaunchTextBytes))),
                {}};
    return {nullptr, OpenAddress{url}};
}

Answer SearchAnswers::answer(DBusMessage* call) {
    DBusMessageIter args;
    dbus_message_iter_init(call, &args);
    const auto with = [&](const char* signature) { return dbus_message_has_signature(call, signature); };
    if (is_call(call, kGnomeInterface, "GetInitialResultSet") && with("as")) return {result_set(call, &args), {}};
    if (is_call(call, kGnomeInterface, "GetSubsearchResultSet") && with("asas")) {
        // The narrower search is answered afresh: one pass over the index costs less than
        // keeping the earlier results, and its ranking stays that of a fresh search.
        dbus_message_iter_next(&args);
        return {result_set(call, &args), {}};
    }
    if (is_call(call, kGnomeInterface, "GetResultMetas") && with("as")) return {result_metas(call, &args), {}};
    if (is_call(call, kGnomeInterface, "ActivateResult") && with("sasu")) return open_bookmark(call, text_at(&args));
    if (is_call(call, kGnomeInterface, "LaunchSearch") && with("asu"))
        return {nullptr, StartProgram{launch_text_of(&args)}};
    if (is_call(call, kKRunnerInterface, "Actions") && with("")) {
        auto reply = empty_reply(call);
        DBusMessageIter out, list, action;
        dbus_message_iter_init_append(reply.get(), &out);
        dbus_message_iter_open_container(&out, DBUS_TYPE_ARRAY, "(sss)", &list);
        dbus_message_iter_open_container(&list, DBUS_TYPE_STRUCT, nullptr, &action);
        append_text(&action, kOpenInProgramAction);
        append_text(&action, "Open in Mirastel");
        append_text(&action, kIcon);
        dbus_message_iter_close_container(&list, &action);
        dbus_message_iter_close_container(&out, &list);
        return {std::move(reply), {}};
    }
    if (is_call(call, kKRunnerInterface, "Match") && with("s")) return {krunner_matches(call, text_at(&args)), {}};
    if (is_call(call, kKRunnerInterface, "Run") && with("ss")) {
        const auto id = text_at(&args);
        dbus_message_iter_next(&args);
        const auto colon = id.find(':');
        if (text_at(&args) == kOpenInProgramAction) {
            // "<bookmark>:<number of the query>"; a query no longer kept starts nothing.
            std::uint64_t number = 0;
            const auto reference = colon == std::string_view::npos ? std::string_view() : id.substr(colon + 1);
            const auto [end, error] = std::from_chars(reference.data(), reference.data() + reference.size(), number);
            if (error == std::errc() && end == reference.data() + reference.size() && !reference.empty()) {
                for (const auto& [kept, text] : m_queries) {
                    if (kept == number) return {nullptr, StartProgram{text}};
                }
            }
            return {empty_reply(call), {}};
        }
        return open_bookmark(call, id.substr(0, colon));
    }
    if (is_call(call, kKRunnerInterface, "Teardown") && with("")) return {empty_reply(call), {}};
    if (is_call(call, DBUS_INTERFACE_INTROSPECTABLE, "Introspect") && with("")) return {introspection(call), {}};
    if (is_call(call, DBUS_INTERFACE_PEER, "Ping") && with("")) return {empty_reply(call), {}};
    const char* method = dbus_message_get_member(call);
    return {error_reply(call, DBUS_ERROR_UNKNOWN_METHOD,
                        std::string("No method ") + std::string(cut_at_character(method ? method : "", 255)) +
                            " with these arguments"),
            {}};
}

namespace {

// The bus side: one thread reads calls and writes replies; addresses are handed to the opener
// programs on threads of their own (up to 250 ms per launcher), whose replies come back
// through an eventfd that the loop waits on beside the bus.
class SearchService {
public:
    explicit SearchService(SearchServiceOptions options) : m_answers(std::move(options)) {}

    int run();

private:
    void handle(DBusMessage* message);
    void start_program(DBusMessage* call, const std::string& text);
    void open_address(DBusMessage* call, const std::string& url);
    void send_finished();

    SearchAnswers m_answers;
    PrivateConnection m_bus;
    UniqueFd m_wakeup;
    std::mutex m_mutex;
    std::vector<MessagePtr> m_finished;  // replies of finished openings, under m_mutex
    int m_opening = 0;                   // addresses being handed over
    bool m_stop = false;
    std::chrono::steady_clock::time_point m_last_call = std::chrono::steady_clock::now();
};

void SearchService::start_program(DBusMessage* call, const std::string& text) {
    const std::string program = m_answers.options().program.string();
    // One argument, so that a search that reads like an option stays the search.
    const std::string search = "--search=" + text;
    const char* argv[] = {program.c_str(), search.c_str(), nullptr};
    GError* raw = nullptr;
    GPid pid = 0;
    MessagePtr reply;
    if (g_spawn_async(nullptr, const_cast<char**>(argv), nullptr,
                      static_cast<GSpawnFlags>(G_SPAWN_STDIN_FROM_DEV_NULL | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                      nullptr, &pid, &raw)) {
        reply = empty_reply(call);
        // No main loop reaps it: a thread waits for its end, so that no zombie is left.
        try {
            std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
        } catch (const std::system_error&) {
        }
    } else {
        GErrorPtr error(raw);
        reply = error_reply(call, DBUS_ERROR_SPAWN_FAILED, error->message);
    }
    dbus_connection_send(m_bus.get(), reply.get(), nullptr);
}

void SearchService::open_address(DBusMessage* call, const std::string& url) {
    ++m_opening;
    dbus_message_ref(call);
    MessagePtr owned(call);
    try {
        std::thread([this, call = std::move(owned), url, settings = m_answers.options().launch]() mutable {
            const auto opened = launch::open_with_launchers(url, settings);
            MessagePtr reply =
                opened ? empty_reply(call.get()) : error_reply(call.get(), DBUS_ERROR_FAILED, opened.error().message);
            {
                std::lock_guard lock(m_mutex);
                m_finished.push_back(std::move(reply));
            }
            const std::uint64_t one = 1;
            (void)!::write(m_wakeup.get(), &one, sizeof one);
        }).detach();
    } catch (const std::system_error& error) {
        --m_opening;
        auto reply = error_reply(call, DBUS_ERROR_FAILED, error.code().message());
        dbus_connection_send(m_bus.get(), reply.get(), nullptr);
    }
}

void SearchService::send_finished() {
    std::uint64_t count = 0;
    (void)!::read(m_wakeup.get(), &count, sizeof count);
    std::vector<MessagePtr> finished;
    {
        std::lock_guard lock(m_mutex);
        finished.swap(m_finished);
    }
    for (const auto& reply : finished) {
        dbus_connection_send(m_bus.get(), reply.get(), nullptr);
        --m_opening;
        m_last_call = std::chrono::steady_clock::now();
    }
}

void SearchService::handle(DBusMessage* message) {
    if (dbus_message_is_signal(message, DBUS_INTERFACE_DBUS, "NameLost")) {
        const char* name = nullptr;
        if (dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID) &&
            std::string_view(name) == kSearchBusName)
            m_stop = true;
        return;
    }
    if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_METHOD_CALL) return;
    m_last_call = std::chrono::steady_clock::now();
    auto answer = m_answers.answer(message);
    if (answer.reply && !dbus_message_get_no_reply(message))
        dbus_connection_send(m_bus.get(), answer.reply.get(), nullptr);
    if (const auto* open = std::get_if<OpenAddress>(&answer.errand)) open_address(message, open->url);
    if (const auto* start = std::get_if<StartProgram>(&answer.errand)) start_program(message, start->text);
}

int SearchService::run() {
    BusError error;
    // The bus that started the service; the session bus when it was started by hand.
    m_bus.reset(
        dbus_bus_get_private(g_getenv("DBUS_STARTER_ADDRESS") ? DBUS_BUS_STARTER : DBUS_BUS_SESSION, error.get()));
    if (!m_bus) {
        g_printerr("mirastel-search-provider: no session bus: %s\n", error.message().c_str());
        return 1;
    }
    dbus_connection_set_exit_on_disconnect(m_bus.get(), FALSE);
    m_wakeup = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    int fd = -1;
    if (!m_wakeup || !dbus_connection_get_unix_fd(m_bus.get(), &fd)) {
        g_printerr("mirastel-search-provider: cannot wait for calls\n");
        return 1;
    }
    // Calls are only read in the loop below, so the call that started the service waits for
    // the name to be ours.
    const int owned = dbus_bus_request_name(m_bus.get(), kSearchBusName, DBUS_NAME_FLAG_DO_NOT_QUEUE, error.get());
    if (owned != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) return 0;
    const auto idle_exit = std::chrono::duration_cast<std::chrono::milliseconds>(m_answers.options().idle_exit);
    while (!m_stop) {
        while (DBusMessage* raw = dbus_connection_pop_message(m_bus.get())) {
            MessagePtr message(raw);
            handle(message.get());
        }
        dbus_connection_flush(m_bus.get());
        if (!dbus_connection_get_is_connected(m_bus.get())) break;
        // Flushing may have read calls too.
        if (dbus_connection_get_dispatch_status(m_bus.get()) == DBUS_DISPATCH_DATA_REMAINS) continue;
        const auto idle =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_last_call);
        // An address still being handed over keeps the service until it is done.
        if (m_opening == 0 && idle >= idle_exit) break;
        const int timeout = m_opening > 0 ? -1 : static_cast<int>((idle_exit - idle).count()) + 1;
        pollfd waits[] = {{fd, POLLIN, 0}, {m_wakeup.get(), POLLIN, 0}};
        if (::poll(waits, 2, timeout) < 0 && errno != EINTR) break;
        if (waits[1].revents & POLLIN) send_finished();
        if (waits[0].revents & (POLLIN | POLLHUP | POLLERR)) dbus_connection_read_write(m_bus.get(), 0);
    }
    dbus_connection_flush(m_bus.get());
    return 0;
}

}  // namespace

int run_search_service(SearchServiceOptions options) {
    // Large blocks (a call's message, a kept file's text) are mapped and unmapped on their own,
    // so that memory goes back to the system as soon as they are freed.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    SearchService service(std::move(options));
    return service.run();
}

}  // namespace mirastel::search
