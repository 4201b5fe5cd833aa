// Hands one bus call and one kept file to the desktop-search service's own answers, as the bus
// would deliver the call: built with libdbus, marshalled and read back. The input:
//
//   <method name>
//   <one argument text a line>        a line "@repeat N TEXT" stands for N lines of TEXT;
//   ...                               "@id N" for the result id of the index's bookmark N,
//                                     "@digest N" for its id without its position
//   <an empty line>
//   <the kept file, as it is on disk>
//
// The texts fill the method's arguments in order: the list of a list argument takes every line
// left, a text argument one line. What the service answers must stay bounded and well formed,
// and an address it would open must be one the link opener accepts; anything else aborts.

#include <dbus/dbus.h>
#include <glib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "launch/url_scope.hpp"
#include "search/kept_dashboard.hpp"
#include "search/search_service.hpp"
#include "support/raii.hpp"

namespace {

using namespace mirastel;
using search::MessagePtr;

// Every answer is far below this, and every text in it below the second; one that is not grew
// with what the caller sent or the kept file holds.
constexpr int kAnswerSizeLimit = 256 << 10;
constexpr std::size_t kAnswerTextBytes = 4096;
// More lines than a bus message can hold are not made.
constexpr std::size_t kLineLimit = 8'000'000;

struct Method {
    const char* name;
    bool krunner;
    const char* signature;  // s: one line; a: every line left; u: zero
};

constexpr Method kMethods[] = {
    {"GetInitialResultSet", false, "a"},
    {"GetSubsearchResultSet", false, "aa"},
    {"GetResultMetas", false, "a"},
    {"ActivateResult", false, "sau"},
    {"LaunchSearch", false, "au"},
    {"Actions", true, ""},
    {"Match", true, "s"},
    {"Run", true, "ss"},
    {"Teardown", true, ""},
};

// A line as the call carries it: "@id N" becomes the result id of the index's bookmark N,
// "@digest N" its id without the position.
std::string expanded(std::string_view line, search::SearchAnswers& answers) {
    const bool digest = line.starts_with("@digest ");
    if (!line.starts_with("@id ") && !digest) return std::string(line);
    const std::size_t n = std::strtoul(std::string(line.substr(line.find(' ') + 1)).c_str(), nullptr, 10);
    const auto& index = answers.index();
    if (n >= index.size()) return std::string(line);
    return digest ? search::id_text(index.id_of(n)) : index.result_id(n);
}

std::vector<std::string> argument_lines(std::string_view text, search::SearchAnswers& answers) {
    std::vector<std::string> lines;
    while (!text.empty() && lines.size() < kLineLimit) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        GCharPtr valid(g_utf8_make_valid(line.data(), static_cast<gssize>(line.size())));
        const std::string_view made(valid.get());
        if (made.starts_with("@repeat ")) {
            const auto rest = made.substr(8);
            const auto space = rest.find(' ');
            const std::size_t count = std::strtoul(std::string(rest.substr(0, space)).c_str(), nullptr, 10);
            const auto repeated =
                expanded(space == std::string_view::npos ? std::string_view() : rest.substr(space + 1), answers);
            for (std::size_t i = 0; i < count && lines.size() < kLineLimit; ++i) lines.push_back(repeated);
        } else {
            lines.push_back(expanded(made, answers));
        }
    }
    return lines;
}

// Whether every text in the values at `iter` is within kAnswerTextBytes.
bool texts_bounded(DBusMessageIter* iter) {
    for (; dbus_message_iter_get_arg_type(iter) != DBUS_TYPE_INVALID; dbus_message_iter_next(iter)) {
        const int type = dbus_message_iter_get_arg_type(iter);
        if (type == DBUS_TYPE_STRING) {
            const char* text = nullptr;
            dbus_message_iter_get_basic(iter, &text);
            if (std::string_view(text).size() > kAnswerTextBytes) return false;
        } else if (dbus_type_is_container(type)) {
            DBusMessageIter inner;
            dbus_message_iter_recurse(iter, &inner);
            if (!texts_bounded(&inner)) return false;
        }
    }
    return true;
}

MessagePtr call_of(const Method& method, const std::vector<std::string>& lines) {
    MessagePtr call(dbus_message_new_method_call(
        search::kSearchBusName, method.krunner ? search::kKRunnerObjectPath : search::kGnomeObjectPath,
        method.krunner ? search::kKRunnerInterface : search::kGnomeInterface, method.name));
    DBusMessageIter args;
    dbus_message_iter_init_append(call.get(), &args);
    std::size_t next = 0;
    for (const char* kind = method.signature; *kind; ++kind) {
        if (*kind == 's') {
            const char* text = next < lines.size() ? lines[next++].c_str() : "";
            dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &text);
        } else if (*kind == 'a') {
            DBusMessageIter list;
            dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING_AS_STRING, &list);
            // The first of two lists gets nothing: the second is the one that is read.
            if (kind[1] != 'a') {
                for (; next < lines.size(); ++next) {
                    const char* text = lines[next].c_str();
                    dbus_message_iter_append_basic(&list, DBUS_TYPE_STRING, &text);
                }
            }
            dbus_message_iter_close_container(&args, &list);
        } else {
            const dbus_uint32_t zero = 0;
            dbus_message_iter_append_basic(&args, DBUS_TYPE_UINT32, &zero);
        }
    }
    dbus_message_set_serial(call.get(), 1);
    // As the bus delivers it: the bytes of the message, read back.
    char* bytes = nullptr;
    int length = 0;
    if (!dbus_message_marshal(call.get(), &bytes, &length)) std::abort();
    DBusError error;
    dbus_error_init(&error);
    MessagePtr delivered(dbus_message_demarshal(bytes, length, &error));
    dbus_free(bytes);
    if (!delivered) std::abort();
    return delivered;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string input = fuzz::read_input(argc, argv);
    const auto header_end = input.find("\n\n");
    const std::string_view head = std::string_view(input).substr(0, header_end);
    const std::string kept = header_end == std::string::npos ? std::string() : input.substr(header_end + 2);
    const auto name_end = head.find('\n');
    const auto name = head.substr(0, name_end);
    const auto arguments = name_end == std::string_view::npos ? std::string_view() : head.substr(name_end + 1);

    std::string dir_template = (std::filesystem::temp_directory_path() / "mirastel-fuzz-search-XXXXXX").string();
    if (!::mkdtemp(dir_template.data())) return 2;
    const std::filesystem::path data_dir = dir_template;
    const auto dashboards = search::kept_dashboards_directory(data_dir);
    std::filesystem::create_directory(dashboards);
    std::filesystem::permissions(dashboards, std::filesystem::perms::owner_all);
    const std::string file = search::kept_dashboard_file_name("https://fuzz.example", std::string(64, 'a'));
    std::ofstream(dashboards / file, std::ios::binary) << kept;
    std::ofstream(search::current_pointer_file(data_dir), std::ios::binary) << file << "\n";

    search::SearchServiceOptions options;
    options.data_dir = data_dir;
    options.program = "/nonexistent/mirastel";
    search::SearchAnswers answers(std::move(options));
    const Method* method = nullptr;
    for (const auto& known : kMethods) {
        if (name == known.name) method = &known;
    }
    if (method) {
        const auto call = call_of(*method, argument_lines(arguments, answers));
        const auto answer = answers.answer(call.get());
        if (answer.reply) {
            char* bytes = nullptr;
            int length = 0;
            if (!dbus_message_marshal(answer.reply.get(), &bytes, &length) || length > kAnswerSizeLimit) std::abort();
            dbus_free(bytes);
            DBusMessageIter values;
            if (dbus_message_iter_init(answer.reply.get(), &values) && !texts_bounded(&values)) std::abort();
        }
        if (const auto* open = std::get_if<search::OpenAddress>(&answer.errand)) {
            if (!launch::check_url_scope(launch::default_url_scope(), {}, open->url, std::nullopt)) std::abort();
        }
        if (const auto* start = std::get_if<search::StartProgram>(&answer.errand)) {
            if (start->text.size() > search::kLaunchTextBytes) std::abort();
        }
        if (!answer.reply && std::holds_alternative<std::monostate>(answer.errand)) std::abort();
    }
    std::filesystem::remove_all(data_dir);
    return 0;
}
