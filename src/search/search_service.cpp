#include "search/search_service.hpp"

#include <gio/gio.h>
#include <malloc.h>
#include <sys/stat.h>

#include <memory>
#include <thread>
#include <tuple>
#include <vector>

#include "launch/url_scope.hpp"
#include "search/bookmark_index.hpp"
#include "search/kept_dashboard.hpp"
#include "support/raii.hpp"

namespace mirastel::search {
namespace {

constexpr const char* kIntrospection = R"XML(
<node>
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

class SearchService {
public:
    explicit SearchService(SearchServiceOptions options) : m_options(std::move(options)) {}

    int run();

private:
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        static_cast<SearchService*>(data)->answer(interface, method, parameters, invocation);
    }

    void answer(std::string_view interface, std::string_view method, GVariant* parameters,
                GDBusMethodInvocation* invocation);

    // The index of the kept dashboard as it is on disk now.
    const BookmarkIndex& index();
    std::vector<std::string> results(const std::vector<std::string>& words, std::size_t limit);
    std::string result_id(std::size_t index) const {
        return std::to_string(m_generation) + ":" + std::to_string(index);
    }
    // The bookmark that a result id of the current index names; null for an id of an earlier one.
    const IndexedBookmark* bookmark_of(std::string_view id);
    GVariant* gnome_metas(GVariant* identifiers);
    GVariant* krunner_matches(const std::string& query);

    void open_address(const std::string& url, GDBusMethodInvocation* invocation);
    void launch_search(const std::string& text, GDBusMethodInvocation* invocation);

    void restart_idle_timer();

    SearchServiceOptions m_options;
    GMainLoop* m_loop = nullptr;
    guint m_idle_source = 0;
    int m_opening = 0;  // addresses being handed to the opener programs
    BookmarkIndex m_index;
    std::optional<std::optional<KeptVersion>> m_loaded;  // of m_index; unset before the first read
    std::uint64_t m_generation = 0;
    int m_status = 0;
};

std::vector<std::string> string_list(GVariant* list) {
    std::vector<std::string> texts;
    GVariantIter iter;
    g_variant_iter_init(&iter, list);
    const gchar* text = nullptr;
    while (g_variant_iter_next(&iter, "&s", &text)) texts.emplace_back(text);
    return texts;
}

// GNOME Shell splits the search at white space; each term is folded (and split again, for a
// caller that passes a term with spaces).
std::vector<std::string> words_of_terms(const std::vector<std::string>& terms) {
    std::vector<std::string> words;
    for (const auto& term : terms) {
        for (auto& word : search_words(term)) words.push_back(std::move(word));
    }
    return words;
}

std::string joined(const std::vector<std::string>& terms) {
    std::string text;
    for (const auto& term : terms) {
        if (!text.empty()) text += ' ';
        text += term;
    }
    return text;
}

GVariant* text_list(const std::vector<std::string>& texts) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const auto& text : texts) g_variant_builder_add(&builder, "s", text.c_str());
    return g_variant_builder_end(&builder);
}

std::string description_of(const BookmarkIndex& index, const IndexedBookmark& bookmark) {
    const std::string host = address_host(bookmark.url());
    const std::string& category = index.category_of(bookmark);
    if (category.empty()) return host;
    if (host.empty()) return category;
    return category + " · " + host;
}

std::string name_of(const IndexedBookmark& bookmark) {
    return std::string(bookmark.title().empty() ? bookmark.url() : bookmark.title());
}

const BookmarkIndex& SearchService::index() {
    if (!m_options.data_dir) return m_index;
    const auto version = current_dashboard_version(*m_options.data_dir);
    if (m_loaded && *m_loaded == version) return m_index;
    ++m_generation;
    m_index = BookmarkIndex();
    m_loaded = version;
    if (auto current = read_current_dashboard_text(*m_options.data_dir)) {
        m_loaded = current->version;
        if (auto kept = parse_kept_dashboard(current->text)) m_index = BookmarkIndex::from_document(kept->document);
    }
    // The parsed document is gone by now; give what it took back to the system.
    malloc_trim(0);
    return m_index;
}

std::vector<std::string> SearchService::results(const std::vector<std::string>& words, std::size_t limit) {
    std::vector<std::string> ids;
    for (const auto& found : index().find(words, limit)) ids.push_back(result_id(found.index));
    return ids;
}

const IndexedBookmark* SearchService::bookmark_of(std::string_view id) {
    const auto& current = index();
    const auto colon = id.find(':');
    if (colon == std::string_view::npos || id.substr(0, colon) != std::to_string(m_generation)) return nullptr;
    auto rest = id.substr(colon + 1);
    rest = rest.substr(0, rest.find(':'));
    std::size_t position = 0;
    for (const char c : rest) {
        if (c < '0' || c > '9' || position > current.size()) return nullptr;
        position = position * 10 + static_cast<std::size_t>(c - '0');
    }
    if (rest.empty() || position >= current.size()) return nullptr;
    return &current.at(position);
}

GVariant* SearchService::gnome_metas(GVariant* identifiers) {
    GVariantBuilder metas;
    g_variant_builder_init(&metas, G_VARIANT_TYPE("aa{sv}"));
    for (const auto& id : string_list(identifiers)) {
        const auto* bookmark = bookmark_of(id);
        if (!bookmark) continue;
        GVariantBuilder meta;
        g_variant_builder_init(&meta, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&meta, "{sv}", "id", g_variant_new_string(id.c_str()));
        g_variant_builder_add(&meta, "{sv}", "name", g_variant_new_string(name_of(*bookmark).c_str()));
        g_variant_builder_add(&meta, "{sv}", "description",
                              g_variant_new_string(description_of(m_index, *bookmark).c_str()));
        g_variant_builder_add(&meta, "{sv}", "gicon", g_variant_new_string(kIcon));
        g_variant_builder_add_value(&metas, g_variant_builder_end(&meta));
    }
    return g_variant_new("(aa{sv})", &metas);
}

// KRunner's match types: an exact match, or a possible one.
constexpr int kExactMatch = 100;
constexpr int kPossibleMatch = 30;

GVariant* SearchService::krunner_matches(const std::string& query) {
    GVariantBuilder matches;
    g_variant_builder_init(&matches, G_VARIANT_TYPE("a(sssida{sv})"));
    const auto words = search_words(query);
    const auto& current = index();
    const auto found = current.find(words, kKRunnerResultLimit);
    for (std::size_t i = 0; i < found.size(); ++i) {
        const auto& bookmark = current.at(found[i].index);
        // The query rides in the match's id, so that "open in Mirastel" can fill the search
        // box with it; the service itself keeps nothing of it.
        const std::string id = result_id(found[i].index) + ":" + query;
        const std::string text = name_of(bookmark);
        const double relevance = (found[i].rank == Rank::title_prefix  ? 1.0
                                  : found[i].rank == Rank::title_words ? 0.8
                                                                       : 0.6) -
                                 0.001 * static_cast<double>(i);
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&properties, "{sv}", "subtext",
                              g_variant_new_string(description_of(current, bookmark).c_str()));
        g_variant_builder_add(&matches, "(sssida{sv})", id.c_str(), text.c_str(), kIcon,
                              found[i].rank == Rank::title_prefix ? kExactMatch : kPossibleMatch, relevance,
                              &properties);
    }
    return g_variant_new("(a(sssida{sv}))", &matches);
}

void SearchService::open_address(const std::string& url, GDBusMethodInvocation* invocation) {
    // The same scope and opener programs as a click on a card in the window.
    if (auto allowed = launch::check_url_scope(launch::default_url_scope(), {}, url, std::nullopt); !allowed) {
        g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED,
                                                      allowed.error().message.c_str());
        return;
    }
    ++m_opening;
    // The launchers take up to 250 ms each: the answer comes from a thread of its own, and
    // the main context is told when it is done.
    std::thread([this, url, invocation, settings = m_options.launch] {
        const auto opened = launch::open_with_launchers(url, settings);
        if (opened) {
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else {
            g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, G_DBUS_ERROR_FAILED,
                                                          opened.error().message.c_str());
        }
        g_idle_add_once(
            [](gpointer data) {
                auto* self = static_cast<SearchService*>(data);
                --self->m_opening;
                self->restart_idle_timer();
            },
            this);
    }).detach();
}

void SearchService::launch_search(const std::string& text, GDBusMethodInvocation* invocation) {
    const std::string program = m_options.program.string();
    const char* argv[] = {program.c_str(), "--search", text.c_str(), nullptr};
    GError* raw = nullptr;
    // Without G_SPAWN_DO_NOT_REAP_CHILD the program is not our child for long: GLib reaps it.
    if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_STDIN_FROM_DEV_NULL, nullptr, nullptr,
                       nullptr, &raw)) {
        GErrorPtr error(raw);
        g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_FAILED,
                                                      error->message);
        return;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

void SearchService::answer(std::string_view interface, std::string_view method, GVariant* parameters,
                           GDBusMethodInvocation* invocation) {
    restart_idle_timer();
    if (interface == "org.gnome.Shell.SearchProvider2") {
        if (method == "GetInitialResultSet") {
            GVariantPtr terms(g_variant_get_child_value(parameters, 0));
            const auto ids = results(words_of_terms(string_list(terms.get())), kGnomeResultLimit);
            return g_dbus_method_invocation_return_value(invocation, g_variant_new("(@as)", text_list(ids)));
        }
        if (method == "GetSubsearchResultSet") {
            // The narrower search is answered afresh: one pass over the index costs less than
            // keeping the earlier results, and its ranking stays that of a fresh search.
            GVariantPtr terms(g_variant_get_child_value(parameters, 1));
            const auto ids = results(words_of_terms(string_list(terms.get())), kGnomeResultLimit);
            return g_dbus_method_invocation_return_value(invocation, g_variant_new("(@as)", text_list(ids)));
        }
        if (method == "GetResultMetas") {
            GVariantPtr identifiers(g_variant_get_child_value(parameters, 0));
            return g_dbus_method_invocation_return_value(invocation, gnome_metas(identifiers.get()));
        }
        if (method == "ActivateResult") {
            const gchar* id = nullptr;
            g_variant_get_child(parameters, 0, "&s", &id);
            const auto* bookmark = bookmark_of(id);
            if (!bookmark) return g_dbus_method_invocation_return_value(invocation, nullptr);
            return open_address(std::string(bookmark->url()), invocation);
        }
        if (method == "LaunchSearch") {
            GVariantPtr terms(g_variant_get_child_value(parameters, 0));
            return launch_search(joined(string_list(terms.get())), invocation);
        }
    } else if (interface == "org.kde.krunner1") {
        if (method == "Actions") {
            return g_dbus_method_invocation_return_value(
                invocation, g_variant_new_parsed("([(%s, 'Open in Mirastel', %s)],)", kOpenInProgramAction, kIcon));
        }
        if (method == "Match") {
            const gchar* query = nullptr;
            g_variant_get(parameters, "(&s)", &query);
            return g_dbus_method_invocation_return_value(invocation, krunner_matches(query));
        }
        if (method == "Run") {
            const gchar* id = nullptr;
            const gchar* action = nullptr;
            g_variant_get(parameters, "(&s&s)", &id, &action);
            const std::string_view action_id = action;
            if (action_id == kOpenInProgramAction) {
                // "<generation>:<index>:<query>"
                std::string_view rest = id;
                for (int colons = 0; colons < 2 && rest.find(':') != std::string_view::npos; ++colons)
                    rest.remove_prefix(rest.find(':') + 1);
                return launch_search(std::string(rest), invocation);
            }
            const auto* bookmark = bookmark_of(id);
            if (!bookmark) return g_dbus_method_invocation_return_value(invocation, nullptr);
            return open_address(std::string(bookmark->url()), invocation);
        }
        if (method == "Teardown") return g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "No method %s",
                                          std::string(method).c_str());
}

void SearchService::restart_idle_timer() {
    if (m_idle_source != 0) g_source_remove(m_idle_source);
    m_idle_source = g_timeout_add_seconds(
        static_cast<guint>(m_options.idle_exit.count()),
        [](gpointer data) {
            auto* self = static_cast<SearchService*>(data);
            self->m_idle_source = 0;
            // An address still being handed over keeps the service until it is done.
            if (self->m_opening == 0) g_main_loop_quit(self->m_loop);
            return G_SOURCE_REMOVE;
        },
        this);
}

int SearchService::run() {
    GError* raw = nullptr;
    // The bus that started the service; the session bus when it was started by hand.
    const GBusType type = g_getenv("DBUS_STARTER_ADDRESS") ? G_BUS_TYPE_STARTER : G_BUS_TYPE_SESSION;
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(type, nullptr, &raw));
    if (!bus) {
        GErrorPtr error(raw);
        g_printerr("mirastel-search-provider: no session bus: %s\n", error->message);
        return 1;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    const guint gnome = g_dbus_connection_register_object(bus.get(), kGnomeObjectPath, node->interfaces[0], &vtable,
                                                          this, nullptr, nullptr);
    const guint krunner = g_dbus_connection_register_object(bus.get(), kKRunnerObjectPath, node->interfaces[1], &vtable,
                                                            this, nullptr, nullptr);
    m_loop = g_main_loop_new(nullptr, false);
    // The objects are in place before the name is owned: the call that started the service
    // is delivered once the name is ours.
    const guint owner = g_bus_own_name_on_connection(
        bus.get(), kSearchBusName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, nullptr,
        [](GDBusConnection*, const gchar*, gpointer data) {
            auto* self = static_cast<SearchService*>(data);
            self->m_status = 0;
            g_main_loop_quit(self->m_loop);
        },
        this, nullptr);
    restart_idle_timer();
    g_main_loop_run(m_loop);
    g_bus_unown_name(owner);
    g_dbus_connection_unregister_object(bus.get(), gnome);
    g_dbus_connection_unregister_object(bus.get(), krunner);
    if (m_idle_source != 0) g_source_remove(m_idle_source);
    g_main_loop_unref(m_loop);
    g_dbus_node_info_unref(node);
    g_dbus_connection_flush_sync(bus.get(), nullptr, nullptr);
    return m_status;
}

}  // namespace

int run_search_service(SearchServiceOptions options) {
    SearchService service(std::move(options));
    return service.run();
}

}  // namespace mirastel::search
