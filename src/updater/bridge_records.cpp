#include "bridge_records.hpp"

#include "updater/json_members.hpp"
#include "updater/url.hpp"

namespace mirastel::updater {

using bridge::Json;

namespace {

Json started_event(std::optional<std::uint64_t> content_length) {
    Json data = Json::object();
    // An unknown length is sent as an explicit null, so the member is present either way. A known
    // length of 0 is still sent as 0, because the test asks whether there is a value, not whether
    // it is nonzero.
    data["contentLength"] = content_length ? Json(*content_length) : Json(nullptr);
    Json event = Json::object();
    event["event"] = "Started";
    event["data"] = std::move(data);
    return event;
}

Json progress_event(std::size_t chunk_length) {
    Json data = Json::object();
    data["chunkLength"] = chunk_length;
    Json event = Json::object();
    event["event"] = "Progress";
    event["data"] = std::move(data);
    return event;
}

Json finished_event() {
    Json event = Json::object();
    event["event"] = "Finished";
    return event;
}

// The refusal of an argument that is missing or of the wrong type.
std::unexpected<Error> refused(const bridge::Call& call, const char* name, const char* expected) {
    return fail(bridge::invalid_arguments(call.operation(), std::string("`") + name + "` must be " + expected));
}

// Checks a list of [name, value] pairs ("invalid HTTP header name", "failed to parse header value").
Result<std::vector<Header>> read_headers(const bridge::Call& call, const Json& pairs) {
    std::vector<Header> headers;
    if (pairs.is_null()) return headers;
    if (!pairs.is_array()) return refused(call, "headers", "a list of [name, value] pairs");
    for (const auto& pair : pairs) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
            return refused(call, "headers", "a list of [name, value] pairs");
        auto name = pair[0].get<std::string>();
        auto value = pair[1].get<std::string>();
        if (!valid_header_name(name)) return fail("invalid HTTP header name");
        if (!valid_header_value(value)) return fail("failed to parse header value");
        headers.emplace_back(std::move(name), std::move(value));
    }
    return headers;
}

}  // namespace

Result<CheckOptions> read_check_options(const bridge::Call& call) {
    const Json& args = call.args();
    CheckOptions options;
    if (args.is_null()) return options;
    if (!args.is_object())
        return fail(bridge::invalid_arguments(call.operation(), "expected a record of named arguments"));
    const auto member = [&](const char* name) -> const Json* {
        const Json* it = find_member(args, name);
        return !it || it->is_null() ? nullptr : it;
    };
    if (const Json* headers = member("headers")) {
        auto read = read_headers(call, *headers);
        if (!read) return std::unexpected(read.error());
        options.headers = std::move(*read);
    }
    if (const Json* timeout = member("timeout")) {
        if (!is_whole_number(*timeout)) return refused(call, "timeout", "a whole number of milliseconds");
        options.timeout = std::chrono::milliseconds(timeout->get<std::uint64_t>());
    }
    if (const Json* proxy = member("proxy")) {
        if (!proxy->is_string()) return refused(call, "proxy", "an address");
        auto url = parse_url(proxy->get<std::string>());
        if (!url) return std::unexpected(url.error());
        options.proxy = url->text;
    }
    if (const Json* target = member("target")) {
        if (!target->is_string()) return refused(call, "target", "a text");
        options.target = target->get<std::string>();
    }
    if (const Json* manual = member("manual")) {
        if (!manual->is_boolean()) return refused(call, "manual", "true or false");
        options.manual = manual->get<bool>();
    }
    return options;
}

Result<DownloadOptions> read_download_options(const bridge::Call& call) {
    const Json& args = call.args();
    DownloadOptions options;
    if (!args.is_object()) return options;
    if (const Json* it = find_member(args, "headers"); it && !it->is_null()) {
        auto headers = read_headers(call, *it);
        if (!headers) return std::unexpected(headers.error());
        options.headers = std::move(*headers);
    }
    if (const Json* it = find_member(args, "timeout"); it && !it->is_null()) {
        if (!is_whole_number(*it)) return refused(call, "timeout", "a whole number of milliseconds");
        options.timeout = std::chrono::milliseconds(it->get<std::uint64_t>());
    }
    return options;
}

Json check_result(std::uint64_t rid, const UpdateRecord& record) {
    Json result = Json::object();
    result["rid"] = rid;
    result["currentVersion"] = record.current_version;
    result["version"] = record.version;
    result["date"] = record.date ? Json(*record.date) : Json(nullptr);
    result["body"] = record.body ? Json(*record.body) : Json(nullptr);
    result["rawJson"] = record.raw_json;
    // Written only when true, so the page finds the member missing rather than false.
    if (record.replaces_withdrawn) result["replacesWithdrawn"] = true;
    return result;
}

DownloadProgress progress_events(const bridge::Channel& channel) {
    return DownloadProgress{
        .started =
            [&channel](std::optional<std::uint64_t> content_length) { channel.send(started_event(content_length)); },
        .received = [&channel](std::size_t chunk_length) { channel.send(progress_event(chunk_length)); },
        .finished = [&channel] { channel.send(finished_event()); },
    };
}

}  // namespace mirastel::updater
