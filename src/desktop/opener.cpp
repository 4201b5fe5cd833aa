#include "desktop/opener.hpp"

#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "desktop_scripts.hpp"

namespace mirastel::desktop {
namespace {

struct OpenerState {
    host::PermissionGrant grant;
    OpenerSettings settings;
};

// Reads an optional text argument; absent and null both count as absent.
Result<std::optional<std::string>> optional_text(const bridge::Json& args, const char* name) {
    if (!args.is_object()) return std::optional<std::string>();
    const auto it = args.find(name);
    if (it == args.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return fail(std::string("The argument ") + name + " must be a text");
    return std::optional<std::string>(it->get<std::string>());
}

Result<std::string> required_text(const bridge::Json& args, const char* name) {
    auto value = optional_text(args, name);
    if (!value) return std::unexpected(value.error());
    if (!*value) return fail(std::string("The argument ") + name + " is missing");
    return std::move(**value);
}

Result<std::vector<std::string>> text_list(const bridge::Json& args, const char* name) {
    const auto it = args.is_object() ? args.find(name) : args.end();
    if (it == args.end() || it->is_null()) return fail(std::string("The argument ") + name + " is missing");
    if (it->is_string()) return std::vector<std::string>{it->get<std::string>()};
    if (!it->is_array()) return fail(std::string("The argument ") + name + " must be a list of texts");
    std::vector<std::string> texts;
    for (const auto& item : *it) {
        if (!item.is_string()) return fail(std::string("The argument ") + name + " must be a list of texts");
        texts.push_back(item.get<std::string>());
    }
    return texts;
}

void settle(const bridge::Call& call, const Result<void>& result) {
    if (result) {
        call.resolve();
    } else {
        call.reject(result.error().message);
    }
}

// Runs `work` on a worker thread of its own; the call is settled from there.
void on_worker(const bridge::Call& call, std::function<Result<void>()> work) {
    try {
        std::thread([call, work = std::move(work)] { settle(call, work()); }).detach();
    } catch (const std::system_error& error) {
        call.reject(error.code().message());
    }
}

void open_url(const std::shared_ptr<const OpenerState>& state, const bridge::Call& call) {
    const auto url = required_text(call.args(), "url");
    if (!url) return call.reject(url.error().message);
    auto with = optional_text(call.args(), "with");
    if (!with) return call.reject(with.error().message);
    if (*with == "inAppBrowser") with->reset();
    if (auto allowed = check_url_scope(state->grant, *url, *with); !allowed)
        return call.reject(allowed.error().message);
    on_worker(call, [state, url = *url, with = *with]() -> Result<void> {
        if (with) return launch::open_with_program(url, *with, state->settings.launch);
        return launch::open_with_launchers(url, state->settings.launch);
    });
}

// The grant carries no scope for local paths, so no path may be opened.
void open_path(const bridge::Call& call) {
    const auto path = required_text(call.args(), "path");
    if (!path) return call.reject(path.error().message);
    const auto with = optional_text(call.args(), "with");
    if (!with) return call.reject(with.error().message);
    call.reject("Not allowed to open path " + *path + (*with ? " with " + **with : std::string()));
}

void reveal_item_in_dir(const std::shared_ptr<const OpenerState>& state, const bridge::Call& call) {
    auto paths = text_list(call.args(), "paths");
    if (!paths) return call.reject(paths.error().message);
    on_worker(call,
              [state, paths = std::move(*paths)] { return reveal_items_in_dir(paths, state->settings.bus_address); });
}

}  // namespace

Result<void> check_url_scope(const host::PermissionGrant& grant, std::string_view url,
                             const std::optional<std::string>& with) {
    return launch::check_url_scope(grant.open_url_allow, grant.open_url_deny, url, with);
}

bridge::OperationGroup opener_group(const host::PermissionGrant& grant, OpenerSettings settings) {
    auto state = std::make_shared<const OpenerState>(OpenerState{grant, std::move(settings)});
    bridge::OperationGroup group;
    group.name = "opener";
    group.operations.emplace("open_url", [state](const bridge::Call& call) { open_url(state, call); });
    group.operations.emplace("open_path", [](const bridge::Call& call) { open_path(call); });
    group.operations.emplace("reveal_item_in_dir",
                             [state](const bridge::Call& call) { reveal_item_in_dir(state, call); });
    group.page_script = std::string(scripts::opener_namespace) + std::string(scripts::opener_click);
    return group;
}

}  // namespace mirastel::desktop
