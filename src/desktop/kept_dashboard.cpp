#include "desktop/kept_dashboard.hpp"

#include <functional>
#include <memory>

#include "desktop_scripts.hpp"
#include "search/kept_dashboard.hpp"
#include "serial_worker.hpp"
#include "support/json_nesting.hpp"

namespace mirastel::desktop {
namespace {

using bridge::Call;
using bridge::Json;

// Deeper documents are not dashboards; the limit keeps the parser's recursion small.
constexpr std::size_t kDocumentDepthLimit = 64;

struct GroupState {
    // Shared with the queued tasks, which never hold the state itself: the state's worker is
    // joined where the group is dropped, never on the worker.
    std::shared_ptr<search::KeptDashboardStore> store;
    std::optional<std::string> start_search;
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
        call.reject(std::string("invalid arguments for command ") + operation +
                    ": `service` must be a non-empty text and `account` a SHA-256 digest in hexadecimal");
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

// Runs `work` with the store on the worker; without a data directory the call is refused.
void on_worker(const std::shared_ptr<GroupState>& state, const Call& call,
               std::function<void(search::KeptDashboardStore&)> work) {
    if (!state->store) return call.reject("There is no data directory to keep the dashboard in");
    state->worker.post([store = state->store, work = std::move(work)] { work(*store); });
}

void keep(const std::shared_ptr<GroupState>& state, const Call& call) {
    auto copy = copy_of(call, "keep");
    if (!copy) return;
    const auto fetched_at = call.args().find("fetchedAt");
    auto document = text_argument(call, "document");
    if (fetched_at == call.args().end() || !fetched_at->is_number() || !document)
        return call.reject("invalid arguments for command keep: `fetchedAt` must be a number and `document` a text");
    on_worker(state, call,
              [call, copy = std::move(*copy), fetched_at = fetched_at->get<double>(),
               document = std::move(*document)](search::KeptDashboardStore& store) {
                  if (json_nested_deeper_than(document, kDocumentDepthLimit))
                      return call.reject("The dashboard is nested too deeply to be kept");
                  const Json parsed = Json::parse(document, nullptr, false);
                  if (parsed.is_discarded() || !parsed.is_object())
                      return call.reject("The dashboard to keep is not a JSON object");
                  settle(call, store.keep(copy.first, copy.second, fetched_at, parsed));
              });
}

void read(const std::shared_ptr<GroupState>& state, const Call& call) {
    auto copy = copy_of(call, "read");
    if (!copy) return;
    on_worker(state, call, [call, copy = std::move(*copy)](search::KeptDashboardStore& store) {
        auto kept = store.read(copy.first, copy.second);
        if (!kept) return call.reject(kept.error().message);
        if (!*kept) return call.resolve(nullptr);
        // As text: the page parses it, and the answer is one string for the main thread to send.
        call.resolve(Json{{"fetchedAt", (*kept)->fetched_at},
                          {"document", (*kept)->document.dump(-1, ' ', false, Json::error_handler_t::replace)}});
    });
}

void remove(const std::shared_ptr<GroupState>& state, const Call& call, bool others) {
    auto copy = copy_of(call, others ? "remove_others" : "remove");
    if (!copy) return;
    on_worker(state, call, [call, copy = std::move(*copy), others](search::KeptDashboardStore& store) {
        settle(call, others ? store.remove_others(copy.first, copy.second) : store.remove(copy.first, copy.second));
    });
}

}  // namespace

bridge::OperationGroup kept_dashboard_group(std::optional<std::filesystem::path> data_dir,
                                            std::optional<std::string> start_search) {
    auto state = std::make_shared<GroupState>();
    if (data_dir) state->store = std::make_shared<search::KeptDashboardStore>(std::move(*data_dir));
    state->start_search = std::move(start_search);
    bridge::OperationGroup group{
        .name = "dashboard", .operations = {}, .page_script = std::string(scripts::kept_dashboard_namespace)};
    group.operations["keep"] = [state](const Call& call) { keep(state, call); };
    group.operations["read"] = [state](const Call& call) { read(state, call); };
    group.operations["remove"] = [state](const Call& call) { remove(state, call, false); };
    group.operations["remove_others"] = [state](const Call& call) { remove(state, call, true); };
    group.operations["remove_all"] = [state](const Call& call) {
        on_worker(state, call, [call](search::KeptDashboardStore& store) { settle(call, store.remove_all()); });
    };
    group.operations["take_start_search"] = [state](const Call& call) {
        auto text = std::exchange(state->start_search, std::nullopt);
        call.resolve(text ? Json(*text) : Json(nullptr));
    };
    return group;
}

}  // namespace mirastel::desktop
