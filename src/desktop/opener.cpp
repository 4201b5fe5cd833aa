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

// The refusal of an argument that is missing or of the wrong type.
std::unexpected<Error> refused(const bridge::Call& call, const char* name, const char* expected) {
    return fail(bridge::invalid_arguments(call.operation(), std::string("`") + name + "` must be " + expected));
}

// Reads an optional text argument; absent and null both count as absent.
Result<std::optional<std::string>> optional_text(const bridge::Call& call, const char* name) {
    const auto& args = call.args();
    if (!args.is_object()) return std::optional<std::string>();
    const auto it = args.find(name);
    if (it == args.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return refused(call, name, "a text");
    return std::optional<std::string>(it->get<std::string>());
}

Result<std::string> required_text(const bridge::Call& call, const char* name) {
    auto value = optional_text(call, name);
    if (!value) return std::unexpected(value.error());
    if (!*value) return refused(call, name, "a text");
    return std::move(**value);
}

// One text or a list of texts.
Result<std::vector<std::string>> text_list(const bridge::Call& call, const char* name) {
    const auto& args = call.args();
    const auto it = args.is_object() ? args.find(name) : args.end();
    if (it == args.end() || it->is_null()) return refused(call, name, "a text or a list of texts");
    if (it->is_string()) return std::vector<std::string>{it->get<std::string>()};
    if (!it->is_array()) return refused(call, name, "a text or a list of texts");
    std::vector<std::string> texts;
    for (const auto& item : *it) {
        if (!item.is_string()) return refused(call, name, "a text or a list of texts");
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
    const auto url = required_text(call, "url");
    if (!url) return call.reject(url.error().message);
    auto with = optional_text(call, "with");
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
    const auto path = required_text(call, "path");
    if (!path) return call.reject(path.error().message);
    const auto with = optional_text(call, "with");
    if (!with) return call.reject(with.error().message);
    call.reject("Not allowed to open path " + *path + (*with ? " with " + **with : std::string()));
}

void reveal_item_in_dir(const std::shared_ptr<const OpenerState>& state, const bridge::Call& call) {
    auto paths = text_list(call, "paths");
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
