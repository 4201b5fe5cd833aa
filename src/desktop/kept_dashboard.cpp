#include "desktop/kept_dashboard.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "desktop_scripts.hpp"
#include "search/kept_dashboard.hpp"
#include "serial_worker.hpp"
#include "support/durable_file.hpp"
#include "support/json_nesting.hpp"
#include "support/json_text.hpp"
#include "support/raii.hpp"

namespace mirastel::desktop {
namespace {

using bridge::Call;
using bridge::Json;

// Deeper documents are not dashboards; the limit keeps the parser's recursion small.
constexpr std::size_t kDocumentDepthLimit = 64;

// --- Sign-outs -------------------------------------------------------------------------------
//
// Every window of a data directory may keep its dashboard, and a sign-out in one must hold for
// all: a window still showing the account (a keep on its way, a refresh with the token the
// service has not revoked yet) must not write it back. So the folder holds a record of
// sign-outs, `.sign-outs`: a generation that every sign-out advances, the generation of the last
// sign-out of every account ("everyone"), and that of recent sign-outs of one account (a token
// the service refused). A window's session is of the generation it began in; its keep is
// refused when its account was signed out at a later one. Writers take the folder's lock,
// `.lock`, for their whole step, and the record is replaced by a rename.

constexpr const char* kSignOutsFile = ".sign-outs";
constexpr const char* kLockFile = ".lock";
// Sign-outs of one account remembered; an older one is folded into "everyone", which refuses
// at least as much.
constexpr std::size_t kRememberedSignOuts = 64;
constexpr std::size_t kSignOutsSizeLimit = 64 * 1024;
// How long a step waits for another window's step (each is a few small file writes).
constexpr auto kLockPatience = std::chrono::seconds(5);

struct SignOuts {
    std::uint64_t generation = 0;
    std::uint64_t everyone = 0;
    std::map<std::string, std::uint64_t> accounts;  // kept file name -> generation of its sign-out

    bool signed_out_since(const std::string& name, std::uint64_t session) const {
        if (session > generation || everyone > session) return true;
        const auto it = accounts.find(name);
        return it != accounts.end() && it->second > session;
    }
};

bool generation_value(const Json& value, std::uint64_t& out) {
    if (value.is_number_unsigned()) {
        out = value.get<std::uint64_t>();
    } else if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        out = static_cast<std::uint64_t>(value.get<std::int64_t>());
    } else {
        return false;
    }
    return out < (std::uint64_t{1} << 53);  // exact in the page's numbers
}

// The record in `text`, or none when it is damaged.
std::optional<SignOuts> parse_sign_outs(std::string_view text) {
    const Json record = parse_json(text);
    if (!record.is_object()) return std::nullopt;
    SignOuts result;
    const auto generation = record.find("generation");
    const auto everyone = record.find("everyone");
    const auto accounts = record.find("accounts");
    if (generation == record.end() || !generation_value(*generation, result.generation)) return std::nullopt;
    if (everyone == record.end() || !generation_value(*everyone, result.everyone) ||
        result.everyone > result.generation)
        return std::nullopt;
    if (accounts == record.end() || !accounts->is_object() || accounts->size() > kRememberedSignOuts)
        return std::nullopt;
    for (const auto& [name, value] : accounts->items()) {
        std::uint64_t at = 0;
        if (!generation_value(value, at) || at > result.generation) return std::nullopt;
        result.accounts[name] = at;
    }
    return result;
}

std::string sign_outs_text(const SignOuts& sign_outs) {
    Json accounts = Json::object();
    for (const auto& [name, at] : sign_outs.accounts) accounts[name] = at;
    return Json{{"generation", sign_outs.generation}, {"everyone", sign_outs.everyone}, {"accounts", accounts}}.dump();
}

// Reads a small regular file of ours without following a link or waiting on a pipe; none when
// there is none. Anything else there is an error.
Result<std::optional<std::string>> read_small_file(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) {
        if (errno == ENOENT) return std::optional<std::string>();
        return fail_os(errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail_os(errno);
    if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kSignOutsSizeLimit))
        return fail("The record of sign-outs is not a small file");
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail_os(errno);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    return std::optional<std::string>(std::move(text));
}

// The dashboards folder, locked against the other windows' steps while it lives.
class FolderLock {
public:
    static Result<FolderLock> take(const std::filesystem::path& dir) {
        if (auto made = prepare_private_directory(dir); !made) return std::unexpected(made.error());
        auto fd = open_lock_file(dir / kLockFile);
        if (!fd) {
            // Only a regular file is the lock: a link or a pipe in its place is put away, once (a
            // real lock file is never removed, or two windows could hold two locks).
            if (errno != ELOOP && errno != ENXIO) return fail_os(errno);
            if (::unlink((dir / kLockFile).c_str()) != 0 && errno != ENOENT) return fail_os(errno);
            fd = open_lock_file(dir / kLockFile);
            if (!fd) return fail_os(errno);
        }
        const auto deadline = std::chrono::steady_clock::now() + kLockPatience;
        while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) return fail_os(errno);
            if (std::chrono::steady_clock::now() > deadline)
                return fail("The kept dashboards are busy in another window");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return FolderLock(std::move(fd));
    }

private:
    explicit FolderLock(UniqueFd fd) : m_fd(std::move(fd)) {}

    // The lock file, never through a link and never waiting on a pipe; ENXIO for anything but a
    // regular file.
    static UniqueFd open_lock_file(const std::filesystem::path& path) {
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
        if (!fd) return fd;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            errno = ENXIO;
            return UniqueFd();
        }
        return fd;
    }
    UniqueFd m_fd;  // closing it lets go of the lock
};

class SignOutRecord {
public:
    explicit SignOutRecord(std::filesystem::path dir) : m_dir(std::move(dir)) {}

    // The record as it is on disk. A damaged one is replaced by one that signs out everyone
    // (at a generation no session can hold: every window goes to the sign-in view), since
    // nobody can tell what it said. Under the lock.
    Result<SignOuts> load(bool& reset) {
        reset = false;
        auto text = read_small_file(m_dir / kSignOutsFile);
        if (text && !*text) return SignOuts{};
        if (text) {
            if (auto parsed = parse_sign_outs(**text)) return *parsed;
        }
        SignOuts everyone;
        everyone.generation = everyone.everyone = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
        if (::unlink((m_dir / kSignOutsFile).c_str()) != 0 && errno != ENOENT) return fail_os(errno);
        if (auto saved = save(everyone); !saved) return std::unexpected(saved.error());
        reset = true;
        return everyone;
    }

    // Replaces the record in one step: readers see the old one or the new one. Under the lock.
    Result<void> save(const SignOuts& sign_outs) {
        return replace_file_durably(m_dir, kSignOutsFile, sign_outs_text(sign_outs));
    }

private:
    std::filesystem::path m_dir;
};

// This window's session: the generation it began in, read when the window starts and taken anew
// when this window signs in or out itself, and the account it shows (the one it last kept or
// read). Worker only.
struct Session {
    std::uint64_t generation = 0;
    std::optional<std::string> account;  // kept file name
    bool told = false;                   // the page heard of a sign-out of this session
};

struct GroupState {
    // Shared with the queued tasks, which never hold the state itself: the state's worker is
    // joined where the group is dropped, never on the worker.
    std::shared_ptr<search::KeptDashboardStore> store;
    std::shared_ptr<SignOutRecord> sign_outs;
    std::shared_ptr<Session> session;
    std::filesystem::path dir;  // the dashboards folder
    std::shared_ptr<WaitingSearch> search;
    std::function<void()> on_signed_out;
    GObjectPtr<GFileMonitor> monitor;
    SerialWorker worker;
};

std::optional<std::string> text_argument(const Call& call, const char* name) {
    if (!call.args().is_object()) return std::nullopt;
    const auto it = call.args().find(name);
    if (it == call.args().end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The service and account every file operation names; nullopt when the call was rejected.
std::optional<std::pair<std::string, std::string>> copy_of(const Call& call, const char* operation) {
    auto service = text_argument(call, "service");
    auto account = text_argument(call, "account");
    if (!service || service->empty() || !account || !search::is_account_digest(*account)) {
        call.reject(bridge::invalid_arguments(
            operation, "`service` must be a non-empty text and `account` a SHA-256 digest in hexadecimal"));
        return std::nullopt;
    }
    return std::pair{std::move(*service), std::move(*account)};
}

void settle(const Call& call, const Result<void>& result) {
    if (result) {
        call.resolve();
    } else {
        call.reject(result.error().message);
    }
}

struct Folder {
    search::KeptDashboardStore& store;
    SignOutRecord& record;
    Session& session;

    // The sign-outs so far. When the record had to be replaced, as a sign-out of everyone, the
    // copies go as at any sign-out.
    Result<SignOuts> sign_outs() {
        bool reset = false;
        auto loaded = record.load(reset);
        if (loaded && reset) {
            if (auto removed = store.remove_all(); !removed) return std::unexpected(removed.error());
        }
        return loaded;
    }

    // A session begins: at the window's start, and at its own sign-in or sign-out.
    void begin_session(std::uint64_t generation, std::optional<std::string> account) {
        session = Session{generation, std::move(account), false};
    }
};

// Runs `work` on the worker under the folder's lock.
void on_worker(const std::shared_ptr<GroupState>& state, std::function<void(Result<Folder>)> work) {
    state->worker.post([store = state->store, sign_outs = state->sign_outs, session = state->session, dir = state->dir,
                        work = std::move(work)] {
        auto lock = FolderLock::take(dir);
        if (!lock) return work(std::unexpected(lock.error()));
        work(Folder{*store, *sign_outs, *session});
    });
}

// The same for a call, which a failure to take the lock rejects; without a data directory the
// call is refused.
void on_worker(const std::shared_ptr<GroupState>& state, const Call& call, std::function<void(Folder&)> work) {
    if (!state->store) return call.reject("There is no data directory to keep the dashboard in");
    on_worker(state, [call, work = std::move(work)](Result<Folder> folder) {
        if (!folder) return call.reject(folder.error().message);
        work(*folder);
    });
}

constexpr const char* kSignedOutSince = "The account was signed out after this dashboard was fetched";

void keep(const std::shared_ptr<GroupState>& state, const Call& call) {
    auto copy = copy_of(call, "keep");
    if (!copy) return;
    const auto fetched_at = call.args().find("fetchedAt");
    const auto document = call.args().find("document");
    if (fetched_at == call.args().end() || !fetched_at->is_number() || !std::isfinite(fetched_at->get<double>()) ||
        document == call.args().end() || !document->is_string())
        return call.reject(
            bridge::invalid_arguments(call.operation(), "`fetchedAt` must be a number and `document` a text"));
    on_worker(state, call, [call, copy = std::move(*copy), fetched_at = fetched_at->get<double>()](Folder& folder) {
        const auto& [service, account] = copy;
        const std::string name = search::kept_dashboard_file_name(service, account);
        // A copy that fails to be kept is deleted: an older one would go on being
        // served offline and to the desktop's search.
        const auto refuse = [&](const std::string& why) {
            auto removed = folder.store.remove(service, account);
            call.reject(removed ? why : removed.error().message);
        };
        auto sign_outs = folder.sign_outs();
        if (!sign_outs) return refuse(sign_outs.error().message);
        // The sign-out took the copies of its time; one there now is of a later session.
        if (sign_outs->signed_out_since(name, folder.session.generation)) {
            folder.session.told = true;
            return call.reject(kSignedOutSince);
        }
        folder.session.account = name;
        // The text stays in the call's arguments; it is checked and written as text, as
        // a tree of a large dashboard would take several times its size.
        const auto& text = call.args().at("document").get_ref<const std::string&>();
        if (json_nested_deeper_than(text, kDocumentDepthLimit))
            return refuse("The dashboard is nested too deeply to be kept");
        std::string well_formed = json_with_well_formed_text(text);
        if (!is_json_object_text(well_formed)) return refuse("The dashboard to keep is not a JSON object");
        auto kept = folder.store.keep_text(service, account, fetched_at, well_formed);
        well_formed = std::string();
        if (!kept) return refuse(kept.error().message);
        call.resolve();
    });
    // The text and the parsed document of a large dashboard take tens of megabytes, freed once
    // the task above is gone: they go back to the system rather than stay with the window.
    state->worker.post([] { malloc_trim(0); });
}

// Sign-out: every copy goes, and the sign-out is recorded for the other windows; of one account
// when the call names it (the service refused its token), of everyone otherwise.
void remove_all(const std::shared_ptr<GroupState>& state, const Call& call) {
    std::optional<std::pair<std::string, std::string>> one;
    if (call.args().is_object() && (call.args().contains("service") || call.args().contains("account"))) {
        one = copy_of(call, "remove_all");
        if (!one) return;
    }
    on_worker(state, call, [call, one = std::move(one)](Folder& folder) {
        auto sign_outs = folder.sign_outs();
        if (!sign_outs) return call.reject(sign_outs.error().message);
        const std::uint64_t at = ++sign_outs->generation;
        if (one) {
            sign_outs->accounts[search::kept_dashboard_file_name(one->first, one->second)] = at;
            while (sign_outs->accounts.size() > kRememberedSignOuts) {
                const auto oldest = std::min_element(sign_outs->accounts.begin(), sign_outs->accounts.end(),
                                                     [](const auto& a, const auto& b) { return a.second < b.second; });
                sign_outs->everyone = std::max(sign_outs->everyone, oldest->second);
                sign_outs->accounts.erase(oldest);
            }
        } else {
            sign_outs->everyone = at;
            sign_outs->accounts.clear();
        }
        // Recorded before the files go: a keep that comes between finds the sign-out.
        if (auto saved = folder.record.save(*sign_outs); !saved) return call.reject(saved.error().message);
        folder.begin_session(at, std::nullopt);
        settle(call, folder.store.remove_all());
    });
}

void read(const std::shared_ptr<GroupState>& state, const Call& call) {
    auto copy = copy_of(call, "read");
    if (!copy) return;
    on_worker(state, call, [call, copy = std::move(*copy)](Folder& folder) {
        auto kept = folder.store.read(copy.first, copy.second);
        if (!kept) return call.reject(kept.error().message);
        if (!*kept) return call.resolve(nullptr);
        folder.session.account = search::kept_dashboard_file_name(copy.first, copy.second);
        // As text: the page parses it, and the answer is one string for the main thread to send.
        call.resolve(Json{{"fetchedAt", (*kept)->fetched_at},
                          {"document", (*kept)->document.dump(-1, ' ', false, Json::error_handler_t::replace)}});
    });
}

void remove(const std::shared_ptr<GroupState>& state, const Call& call, bool others) {
    auto copy = copy_of(call, others ? "remove_others" : "remove");
    if (!copy) return;
    on_worker(state, call, [call, copy = std::move(*copy), others](Folder& folder) {
        if (!others) return settle(call, folder.store.remove(copy.first, copy.second));
        // Called when a token is signed in: this window's new session begins now.
        auto sign_outs = folder.sign_outs();
        if (!sign_outs) return call.reject(sign_outs.error().message);
        folder.begin_session(sign_outs->generation, search::kept_dashboard_file_name(copy.first, copy.second));
        settle(call, folder.store.remove_others(copy.first, copy.second));
    });
}

// Another window recorded a sign-out: the page hears of it once when it ends this window's session.
void check_session(const std::shared_ptr<GroupState>& state) {
    on_worker(state, [on_signed_out = state->on_signed_out](Result<Folder> folder) {
        if (!folder || folder->session.told || !folder->session.account) return;
        const auto sign_outs = folder->sign_outs();
        if (!sign_outs || !sign_outs->signed_out_since(*folder->session.account, folder->session.generation)) return;
        folder->session.told = true;
        if (on_signed_out) on_signed_out();
    });
}

void watch_sign_outs(const std::shared_ptr<GroupState>& state) {
    if (auto made = prepare_private_directory(state->dir); !made) return;
    GObjectPtr<GFile> file(g_file_new_for_path((state->dir / kSignOutsFile).c_str()));
    state->monitor = GObjectPtr<GFileMonitor>(g_file_monitor_file(file.get(), G_FILE_MONITOR_NONE, nullptr, nullptr));
    if (!state->monitor) return;
    g_signal_connect_data(
        state->monitor.get(), "changed",
        G_CALLBACK(+[](GFileMonitor*, GFile*, GFile*, GFileMonitorEvent event, gpointer data) {
            if (event == G_FILE_MONITOR_EVENT_ATTRIBUTE_CHANGED) return;
            if (const auto group = static_cast<std::weak_ptr<GroupState>*>(data)->lock()) check_session(group);
        }),
        new std::weak_ptr<GroupState>(state),
        +[](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<GroupState>*>(data); }, GConnectFlags{});
}

}  // namespace

void WaitingSearch::replace(std::string text) {
    m_text = std::move(text);
}

std::optional<std::string> WaitingSearch::take() {
    return std::exchange(m_text, std::nullopt);
}

bridge::OperationGroup kept_dashboard_group(std::optional<std::filesystem::path> data_dir,
                                            std::shared_ptr<WaitingSearch> search,
                                            std::function<void()> on_signed_out) {
    auto state = std::make_shared<GroupState>();
    state->session = std::make_shared<Session>();
    state->search = search ? std::move(search) : std::make_shared<WaitingSearch>(std::nullopt);
    state->on_signed_out = std::move(on_signed_out);
    if (data_dir) {
        state->dir = search::kept_dashboards_directory(*data_dir);
        state->sign_outs = std::make_shared<SignOutRecord>(state->dir);
        state->store = std::make_shared<search::KeptDashboardStore>(std::move(*data_dir));
        // The generation this window starts in, read before the page can ask for anything.
        on_worker(state, [](Result<Folder> folder) {
            if (!folder) return;
            if (const auto sign_outs = folder->sign_outs()) folder->begin_session(sign_outs->generation, std::nullopt);
        });
        watch_sign_outs(state);
    }
    bridge::OperationGroup group{
        .name = "dashboard", .operations = {}, .page_script = std::string(scripts::kept_dashboard_namespace)};
    group.operations["keep"] = [state](const Call& call) { keep(state, call); };
    group.operations["read"] = [state](const Call& call) { read(state, call); };
    group.operations["remove"] = [state](const Call& call) { remove(state, call, false); };
    group.operations["remove_others"] = [state](const Call& call) { remove(state, call, true); };
    group.operations["remove_all"] = [state](const Call& call) { remove_all(state, call); };
    group.operations["take_start_search"] = [state](const Call& call) {
        auto text = state->search->take();
        call.resolve(text ? Json(*text) : Json(nullptr));
    };
    return group;
}

}  // namespace mirastel::desktop
