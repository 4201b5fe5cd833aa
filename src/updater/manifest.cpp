/*
 * Turns release information into a ReleaseManifest, or fails with a message about the first
 * problem met. read_manifest takes the same document twice: as text, which DuplicateFinder scans
 * for repeated members because a parsed tree keeps one value per name, and as the tree the values
 * are read from. It checks the types of the basic members first and converts values afterwards, in
 * a fixed order that decides which failure is reported. The read_ helpers fill the object passed
 * to them, which read_manifest drops when one of them fails.
 */
#include "updater/manifest.hpp"

#include <set>
#include <vector>

#include "updater/json_members.hpp"
#include "updater/url.hpp"

namespace mirastel::updater {
namespace {

using bridge::Json;

// Finds the first member given twice, in document order, among the manifest's own fields and
// among the fields of a platform entry. Other members may repeat freely.
class DuplicateFinder : public nlohmann::json_sax<Json> {
public:
    // Empty after the scan when nothing was repeated. It holds the name used for comparison, so a
    // repeated "name" is reported as `version`.
    std::optional<std::string> duplicate;

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool start_object(std::size_t) override {
        // The new object's kind follows from the frame around it, so it is worked out before the
        // push. In {"platforms":{"a":{"url":"x","url":"y"}}} the frames become manifest, platforms
        // and entry, and the second "url" is found in the last one.
        Kind kind = Kind::other;
        if (m_stack.empty())
            kind = Kind::manifest;
        else if (m_stack.back().kind == Kind::manifest && m_stack.back().key == "platforms")
            kind = Kind::platforms;
        else if (m_stack.back().kind == Kind::platforms)
            kind = Kind::entry;
        m_stack.push_back({kind, {}, {}});
        return true;
    }
    bool key(string_t& name) override {
        auto& frame = m_stack.back();
        frame.key = name;
        std::string field;
        if (frame.kind == Kind::manifest) {
            static const std::set<std::string, std::less<>> fields = {"version", "notes",     "pub_date", "platforms",
                                                                      "url",     "signature", "rollout",  "withdrawn",
                                                                      "serial",  "expires",   "size",     "sha256"};
            // "name" is another spelling of "version", so a manifest that gives both counts as
            // giving one field twice.
            field = name == "name" ? "version" : name;
            if (!fields.contains(field)) return true;
        } else if (frame.kind == Kind::entry) {
            if (name != "url" && name != "signature" && name != "size" && name != "sha256") return true;
            field = name;
        } else {
            // Platform names are not compared with each other, nor are members of nested objects
            // such as `rollout`.
            return true;
        }
        if (!frame.seen.insert(field).second) {
            duplicate = field;
            return false;  // stop at the first one
        }
        return true;
    }
    bool end_object() override {
        m_stack.pop_back();
        return value();
    }
    bool start_array(std::size_t) override {
        // Objects inside an array get the kind other through this frame, even under "platforms";
        // read_manifest refuses such an array later by its type.
        m_stack.push_back({Kind::other, {}, {}});
        return true;
    }
    bool end_array() override {
        m_stack.pop_back();
        return value();
    }
    // A syntax error ends the scan without setting `duplicate`, which is the one result
    // read_manifest looks at.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    enum class Kind { manifest, platforms, entry, other };
    struct Frame {
        Kind kind;
        std::string key;  // the member whose value comes next
        // Kept per object, so two platform entries may each have their own "url".
        std::set<std::string, std::less<>> seen;
    };
    // Runs after each complete value, be it a scalar or a container just closed, and marks the
    // enclosing member as finished. The closing of the outermost object leaves no frame, hence the
    // test for an empty stack.
    bool value() {
        if (!m_stack.empty()) m_stack.back().key.clear();
        return true;
    }
    std::vector<Frame> m_stack;
};

// Words a value for an error message: 5 gives "integer `5`", while text keeps its JSON quotes and
// escapes. Containers are named by kind alone, which keeps the message short.
std::string describe(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "integer `" + value.dump() + "`";
        case Json::value_t::number_float:
            return "floating point `" + value.dump() + "`";
        case Json::value_t::string:
            return "string " + value.dump();
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

std::unexpected<Error> invalid_type(const Json& value, const char* expected) {
    return fail("invalid type: " + describe(value) + ", expected " + expected);
}

// A member that may be absent or null; otherwise it must be a string.
Result<std::optional<std::string>> optional_string(const Json& object, const char* name) {
    const Json* it = find_member(object, name);
    if (!it || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return invalid_type(*it, "a string");
    return std::optional<std::string>(it->get<std::string>());
}

// `rollout`: null or a map with `percent` (a whole number up to 100) and `paused` (a boolean).
Result<void> read_rollout(const Json& raw, ReleaseManifest& manifest) {
    const Json* rollout = find_member(raw, "rollout");
    if (!rollout || rollout->is_null()) return {};
    if (!rollout->is_object()) return invalid_type(*rollout, "a rollout");
    if (const Json* percent = find_member(*rollout, "percent"); percent && !percent->is_null()) {
        // The whole-number test has to come first: get would throw on a string and would silently
        // cut a fraction down. 100 passes and 101 fails.
        if (!is_whole_number(*percent) || percent->get<std::uint64_t>() > 100)
            return fail("invalid value for `rollout`.`percent`: " + describe(*percent) +
                        ", expected a whole number from 0 to 100");
        manifest.rollout_percent = static_cast<unsigned>(percent->get<std::uint64_t>());
    }
    if (const Json* paused = find_member(*rollout, "paused"); paused && !paused->is_null()) {
        if (!paused->is_boolean()) return invalid_type(*paused, "a boolean");
        manifest.paused = paused->get<bool>();
    }
    return {};
}

// `withdrawn`: null or a list of versions.
Result<void> read_withdrawn(const Json& raw, ReleaseManifest& manifest) {
    const Json* withdrawn = find_member(raw, "withdrawn");
    if (!withdrawn || withdrawn->is_null()) return {};
    if (!withdrawn->is_array()) return invalid_type(*withdrawn, "a list of versions");
    // One unreadable entry fails the whole manifest, so a withdrawal is not dropped unnoticed.
    // Null stands for an absent list but is refused as an entry.
    for (const auto& entry : *withdrawn) {
        if (!entry.is_string()) return invalid_type(entry, "a version");
        auto version = semver::parse_lenient(entry.get<std::string>());
        if (!version) return fail("invalid value for `withdrawn`: " + version.error().message);
        manifest.withdrawn.push_back(std::move(*version));
    }
    return {};
}

// The most a JSON number holds exactly in every reader (2^53).
constexpr std::uint64_t kExactIntegerLimit = std::uint64_t{1} << 53;

// `serial`: absent, or a whole number from 1 below 2^53.
Result<void> read_serial(const Json& raw, ReleaseManifest& manifest) {
    const Json* serial = find_member(raw, "serial");
    // Absence is no failure at this point; read_signed_release is where a manifest without a
    // serial is turned down.
    if (!serial || serial->is_null()) return {};
    if (!is_whole_number(*serial) || serial->get<std::uint64_t>() == 0 ||
        serial->get<std::uint64_t>() >= kExactIntegerLimit)
        return fail("invalid value for `serial`: " + describe(*serial) + ", expected a whole number from 1 below 2^53");
    manifest.serial = serial->get<std::uint64_t>();
    return {};
}

// Checks the form of the date and stores it. Whether the date has passed is decided in
// fresh_enough, which is given the current time.
Result<void> read_expires(const Json& raw, ReleaseManifest& manifest) {
    auto expires = optional_string(raw, "expires");
    if (!expires) return std::unexpected(expires.error());
    if (!*expires) return {};
    auto date = rfc3339::parse(**expires);
    if (!date) return fail("invalid value for `expires`: " + date.error().message);
    manifest.expires = *date;
    return {};
}

// 64 digits are the 32 bytes of a SHA-256 digest at two digits each. Upper-case digits fail, so a
// digest has a single accepted spelling.
bool lower_hex_sha256(const std::string& text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// `size` and `sha256` of a package: absent, or a whole number and 64 lower-case hex digits.
Result<void> read_package_bounds(const Json& object, PlatformEntry& entry) {
    if (const Json* size = find_member(object, "size"); size && !size->is_null()) {
        if (!is_whole_number(*size) || size->get<std::uint64_t>() >= kExactIntegerLimit)
            return fail("invalid value for `size`: " + describe(*size) + ", expected a whole number of bytes");
        entry.size = size->get<std::uint64_t>();
    }
    auto digest = optional_string(object, "sha256");
    if (!digest) return std::unexpected(digest.error());
    if (*digest) {
        if (!lower_hex_sha256(**digest))
            return fail("invalid value for `sha256`: expected 64 lower-case hexadecimal digits");
        entry.sha256 = std::move(**digest);
    }
    return {};
}

}  // namespace

// Compares by version order rather than by text, so spellings that parse to equal versions match.
// An empty list withdraws nothing.
bool ReleaseManifest::withdraws(const semver::Version& candidate) const {
    for (const auto& pulled : withdrawn)
        if (semver::compare(pulled, candidate) == 0) return true;
    return false;
}

// `raw` and `text` must be the same document: repeats are looked for in `text`, every value comes
// from `raw`.
Result<ReleaseManifest> read_manifest(const Json& raw, std::string_view text) {
    DuplicateFinder finder;
    Json::sax_parse(text, &finder);
    if (finder.duplicate) return fail("duplicate field `" + *finder.duplicate + "`");

    if (!raw.is_object()) return invalid_type(raw, "a release manifest");

    // Collect the members with their types first, as the order of failures depends on it.
    const Json* version = nullptr;
    // At most one of the two names is present here, since the scan above refuses a manifest with
    // both.
    for (const char* name : {"version", "name"}) {
        if (const Json* it = find_member(raw, name)) version = it;
    }
    if (version && !version->is_string()) return invalid_type(*version, "a string");
    auto notes = optional_string(raw, "notes");
    if (!notes) return std::unexpected(notes.error());
    auto pub_date = optional_string(raw, "pub_date");
    if (!pub_date) return std::unexpected(pub_date.error());
    const Json* platforms = nullptr;
    // A null `platforms` counts as absent, and the top-level `url` and `signature` are then
    // required.
    if (const Json* it = find_member(raw, "platforms"); it && !it->is_null()) {
        if (!it->is_object()) return invalid_type(*it, "a map");
        for (const auto& [key, entry] : it->items()) {
            if (!entry.is_object()) return invalid_type(entry, "a platform entry");
            for (const char* field : {"url", "signature"}) {
                const Json* member = find_member(entry, field);
                // Null is refused here, although a null top-level `url` counts as absent. A
                // missing member passes for now and is reported in the second loop, so a wrong
                // type in any entry is reported before a missing `version`.
                if (member && !member->is_string()) return invalid_type(*member, "a string");
            }
        }
        platforms = it;
    }
    auto url = optional_string(raw, "url");
    if (!url) return std::unexpected(url.error());
    auto signature = optional_string(raw, "signature");
    if (!signature) return std::unexpected(signature.error());
    // Tested after the types: a manifest with no version and a numeric `notes` fails with the type
    // error.
    if (!version) return fail("missing field `version`");

    ReleaseManifest manifest;
    auto parsed = semver::parse_lenient(version->get<std::string>());
    if (!parsed) return std::unexpected(parsed.error());
    manifest.version = std::move(*parsed);
    manifest.notes = std::move(*notes);
    if (auto rollout = read_rollout(raw, manifest); !rollout) return std::unexpected(rollout.error());
    if (auto withdrawn = read_withdrawn(raw, manifest); !withdrawn) return std::unexpected(withdrawn.error());
    if (auto serial = read_serial(raw, manifest); !serial) return std::unexpected(serial.error());
    if (auto expires = read_expires(raw, manifest); !expires) return std::unexpected(expires.error());

    if (*pub_date) {
        auto date = rfc3339::parse(**pub_date);
        if (!date) return fail("invalid value for `pub_date`: " + date.error().message);
        manifest.pub_date = *date;
    }

    if (platforms) {
        // Made even when the map has no entries, so an empty `platforms` stays distinct from an
        // absent one.
        manifest.platforms.emplace();
        for (const auto& [key, entry] : platforms->items()) {
            const Json* entry_url = find_member(entry, "url");
            if (!entry_url) return fail("missing field `url`");
            const Json* entry_signature = find_member(entry, "signature");
            if (!entry_signature) return fail("missing field `signature`");
            // Every entry is read, not just the one for this computer, so a bad address for one
            // platform fails the manifest for all. The normalised text is what is stored.
            auto address = parse_url(entry_url->get<std::string>());
            if (!address) return std::unexpected(address.error());
            PlatformEntry read{address->text, entry_signature->get<std::string>()};
            if (auto bounds = read_package_bounds(entry, read); !bounds) return std::unexpected(bounds.error());
            (*manifest.platforms)[key] = std::move(read);
        }
        // With platforms given, the top-level `url` and `signature` have had their types checked
        // but are not used, and a top-level `size` or `sha256` is not looked at.
        return manifest;
    }

    if (!*url) return fail("the `url` field was not set on the updater response");
    if (!*signature) return fail("the `signature` field was not set on the updater response");
    auto address = parse_url(**url);
    if (!address) return std::unexpected(address.error());
    PlatformEntry single{address->text, **signature};
    if (auto bounds = read_package_bounds(raw, single); !bounds) return std::unexpected(bounds.error());
    manifest.single = std::move(single);
    return manifest;
}

}  // namespace mirastel::updater
