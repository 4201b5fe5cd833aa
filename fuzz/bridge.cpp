// Hands bridge calls to the dispatcher as the transport does, without the engine. Each line of
// the input is one call from the program's own page, in order:
//   <operation identifier> TAB <arguments as JSON text>
// A line without a TAB is an identifier with no arguments. The calls go to the built-in groups
// with the product's permission list; answers and channel messages are written out as the
// transport would write them for the page.

#include <glib.h>

#include <memory>
#include <string>
#include <string_view>

#include "app/product.hpp"
#include "fuzz_input.hpp"
#include "host/app_scheme.hpp"
#include "host/builtin_groups.hpp"
#include "host/core_script.hpp"
#include "host/dispatcher.hpp"

int main(int argc, char** argv) {
    using namespace mirastel;
    using bridge::Json;
    const std::string input = fuzz::read_input(argc, argv);

    auto config = app::assemble_product_config();
    if (!config) return 2;
    constexpr const char* key = "fuzz-run-key";
    host::Dispatcher dispatcher(key, host::PermissionList(config->permissions));
    auto events = std::make_shared<host::EventHub>();
    for (auto& group : host::make_builtin_groups(
             {"Mirastel", "0.2.0", "com.mirastel.desktop", "0.2.0", true}, [] { return Json("appimage"); }, events))
        dispatcher.add_group(std::move(group));
    auto resources = std::make_shared<bridge::ResourceTable>();

    const auto channels = [](const Json& argument) {
        const auto id = host::channel_id(argument);
        if (!id) return bridge::Channel();
        return bridge::Channel(
            [id = *id](std::uint64_t index, Json message) { (void)host::channel_message_script(id, index, message); },
            [id = *id](std::uint64_t count) { (void)host::channel_end_script(id, count); });
    };

    std::string_view rest = input;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const auto line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        const auto tab = line.find('\t');

        host::IncomingCall call;
        call.operation = std::string(line.substr(0, tab));
        call.key = key;
        call.origin = host::kAppOrigin;
        call.body = tab == std::string_view::npos ? std::string() : std::string(line.substr(tab + 1));
        call.caller = bridge::Caller{"main", 1};
        dispatcher.dispatch(std::move(call), resources, channels, [](bridge::Outcome outcome) {
            if (outcome.ok) (void)outcome.value.dump(-1, ' ', false, Json::error_handler_t::replace);
        });
        // Answers that an operation hands to the main thread arrive here.
        while (g_main_context_iteration(nullptr, false)) {
        }
    }
    return 0;
}
