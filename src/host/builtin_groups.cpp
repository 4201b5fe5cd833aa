#include "host/builtin_groups.hpp"

#include "host/dispatcher.hpp"
#include "host_scripts.hpp"
#include "support/error.hpp"

namespace mirastel::host {
namespace {

using bridge::Call;
using bridge::Json;

std::string invalid_arguments(const Call& call, const std::string& why) {
    return bridge::invalid_arguments(call.operation(), why);
}

Result<std::string> text_argument(const Call& call, const char* name) {
    const auto it = call.args().find(name);
    if (it == call.args().end() || !it->is_string())
        return fail(invalid_arguments(call, std::string("`") + name + "` must be a text"));
    return it->get<std::string>();
}

Result<std::uint64_t> id_argument(const Call& call, const char* name) {
    const auto it = call.args().find(name);
    if (it == call.args().end() || !it->is_number_integer() || *it < 0)
        return fail(invalid_arguments(call, std::string("`") + name + "` must be a whole number"));
    return it->get<std::uint64_t>();
}

Result<std::string> event_argument(const Call& call) {
    auto event = text_argument(call, "event");
    if (event && !EventHub::valid_event_name(*event))
        return fail(invalid_arguments(call, "event names hold only letters, digits and the characters - / : _"));
    return event;
}

Result<bridge::Channel> handler_argument(const Call& call) {
    auto channel = call.channel("handler");
    if (!channel.connected()) return fail(invalid_arguments(call, "`handler` must be a callback"));
    return channel;
}

Json payload_argument(const Call& call) {
    const auto it = call.args().find("payload");
    return it == call.args().end() ? Json(nullptr) : *it;
}

// Registers a listener for `prefix` + the event argument; `app` keeps its own listeners apart
// from the page's events.
void listen(const std::shared_ptr<EventHub>& events, const Call& call, const std::string& prefix) {
    const auto event = event_argument(call);
    if (!event) return call.reject(event.error().message);
    auto handler = handler_argument(call);
    if (!handler) return call.reject(handler.error().message);
    call.resolve(events->listen(call.caller(), prefix + *event, std::move(*handler)));
}

void unlisten(const std::shared_ptr<EventHub>& events, const Call& call, const std::string& prefix,
              const char* id_name) {
    const auto event = event_argument(call);
    if (!event) return call.reject(event.error().message);
    const auto id = id_argument(call, id_name);
    if (!id) return call.reject(id.error().message);
    // Removing a listener that is already gone is not an error: the page's wish holds.
    events->unlisten(call.caller(), prefix + *event, *id);
    call.resolve();
}

}  // namespace

bridge::OperationGroup make_app_group(AppInfo info, BundleTypeQuery bundle_type, std::shared_ptr<EventHub> events) {
    bridge::OperationGroup group{.name = "app", .operations = {}, .page_script = std::string(scripts::app_namespace)};
    auto& ops = group.operations;
    ops["version"] = [v = info.version](const Call& call) { call.resolve(v); };
    ops["name"] = [v = info.name](const Call& call) { call.resolve(v); };
    ops["identifier"] = [v = info.identifier](const Call& call) { call.resolve(v); };
    ops["host_version"] = [v = info.host_version](const Call& call) { call.resolve(v); };
    ops["supports_multiple_windows"] = [v = info.supports_multiple_windows](const Call& call) { call.resolve(v); };
    // Never rejects: an unknown installation kind is null.
    ops["bundle_type"] = [query = std::move(bundle_type)](const Call& call) {
        Json kind = query ? query() : Json(nullptr);
        call.resolve(kind.is_string() ? kind : Json(nullptr));
    };
    ops["register_listener"] = [events](const Call& call) { listen(events, call, "app:"); };
    ops["remove_listener"] = [events](const Call& call) { unlisten(events, call, "app:", "id"); };
    return group;
}

namespace {

bridge::OperationGroup make_event_group(std::shared_ptr<EventHub> events) {
    bridge::OperationGroup group{
        .name = "event", .operations = {}, .page_script = std::string(scripts::event_namespace)};
    auto& ops = group.operations;
    ops["listen"] = [events](const Call& call) { listen(events, call, ""); };
    ops["unlisten"] = [events](const Call& call) { unlisten(events, call, "", "eventId"); };
    ops["emit"] = [events](const Call& call) {
        const auto event = event_argument(call);
        if (!event) return call.reject(event.error().message);
        events->emit(*event, payload_argument(call));
        call.resolve();
    };
    ops["emit_to"] = [events](const Call& call) {
        const auto event = event_argument(call);
        if (!event) return call.reject(event.error().message);
        // The target is a window label, given as a text or as a record with a `label`.
        const auto target = call.args().find("target");
        std::string label;
        if (target != call.args().end() && target->is_string()) {
            label = target->get<std::string>();
        } else if (target != call.args().end() && target->is_object() && target->contains("label") &&
                   (*target)["label"].is_string()) {
            label = (*target)["label"].get<std::string>();
        } else {
            return call.reject(invalid_arguments(call, "`target` must name a window"));
        }
        events->emit(*event, payload_argument(call), label);
        call.resolve();
    };
    return group;
}

bridge::OperationGroup make_resources_group() {
    bridge::OperationGroup group{
        .name = "resources", .operations = {}, .page_script = std::string(scripts::resources_namespace)};
    group.operations["close"] = [](const Call& call) {
        const auto rid = id_argument(call, "rid");
        if (!rid) return call.reject(rid.error().message);
        if (!call.resources().close(*rid)) return call.reject(bridge::ResourceTable::invalid_text(*rid));
        call.resolve();
    };
    return group;
}

bridge::OperationGroup make_empty_group(std::string name) {
    return bridge::OperationGroup{.name = std::move(name), .operations = {}, .page_script = {}};
}

}  // namespace

std::vector<bridge::OperationGroup> make_builtin_groups(AppInfo info, BundleTypeQuery bundle_type,
                                                        std::shared_ptr<EventHub> events) {
    std::vector<bridge::OperationGroup> groups;
    groups.push_back(make_empty_group("path"));
    groups.push_back(make_event_group(events));
    groups.push_back(make_empty_group("window"));
    groups.push_back(make_empty_group("webview"));
    groups.push_back(make_app_group(std::move(info), std::move(bundle_type), events));
    groups.push_back(make_resources_group());
    groups.push_back(make_empty_group("image"));
    groups.push_back(make_empty_group("menu"));
    return groups;
}

}  // namespace mirastel::host
