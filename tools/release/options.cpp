/*
 * Turns the argument list into Options, or into an OptionError that says whether main prints the
 * usage text. One pass collects the options, keeping the numbers as text; the checks after it
 * validate them and settle which command is meant. That order matters because --rollout serves
 * both a new release and a published one, which can be told apart once the keys and the operand
 * are known. The base URL is not checked here: publish calls check_base_url itself.
 */
#include "options.hpp"

#include <sys/stat.h>

namespace mirastel::release {
namespace {

// For a command line of the wrong shape: main prints the message, if there is one, then the usage
// text, and exits with 2.
std::unexpected<OptionError> usage(std::string message = {}) {
    return std::unexpected(OptionError{true, std::move(message)});
}
// For a value that is understood but not accepted: main prints the message alone and exits with 1.
std::unexpected<OptionError> refuse(std::string message) {
    return std::unexpected(OptionError{false, std::move(message)});
}

bool is_directory(const std::string& path) {
    // stat follows links, so a link to a folder counts as one; a path that does not exist gives
    // false.
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

std::string usage_text() {
    return "scripts/release.sh --key SECRET_KEY_FILE --site SITE_DIR [--pubkey PUBLIC_KEY_FILE]\n"
           "                   [--base-url https://mirastel.com] [--notes TEXT] [--version V]\n"
           "                   [--rollout N] [--channel beta|stable] [--valid-days DAYS]\n"
           "                   [--repo-key KEY [--repo-key KEY] | --no-repositories] DIST_DIR\n"
           "scripts/release.sh --key SECRET_KEY_FILE --site SITE_DIR [--pubkey PUBLIC_KEY_FILE]\n"
           "                   --rollout N|--pause|--resume|--withdraw VERSION\n"
           "                   [--base-url https://mirastel.com] [--valid-days DAYS]\n"
           "scripts/release.sh refresh --site SITE_DIR [--key SECRET_KEY_FILE [--pubkey PUBLIC_KEY_FILE]]\n"
           "                   [--repo-key KEY [--repo-key KEY]] [--valid-days DAYS]\n"
           "--key may be given more than once (a key overlap): the manifests carry a signature of each,\n"
           "the packages one of the first.\n";
}

Result<std::string> check_base_url(std::string url) {
    while (url.ends_with('/')) url.pop_back();
    if (url.starts_with("http://"))
        return fail("the base URL must be an https:// address, got " + url +
                    ": packages announced over plain HTTP can be changed on the way");
    constexpr std::string_view scheme = "https://";
    if (!url.starts_with(scheme) || url.size() == scheme.size() || url[scheme.size()] == '/' ||
        url.find_first_of(" \t\r\n\"") != std::string::npos)
        return fail("the base URL must be an absolute https:// address, got " + url);
    return url;
}

std::expected<Options, OptionError> parse_options(const std::vector<std::string>& args) {
    Options options;
    std::size_t i = 0;
    // refresh is a word and counts in first place alone; later on it would be taken as the
    // operand.
    if (!args.empty() && args[0] == "refresh") {
        options.command = Command::refresh;
        i = 1;
    }
    bool change_given = false;
    std::optional<std::string> rollout_text;
    std::optional<std::string> valid_days_text;
    // Gives the argument after position at, or none at the end of the list.
    const auto value = [&](std::size_t at) -> std::optional<std::string> {
        if (at + 1 >= args.size()) return std::nullopt;
        return args[at + 1];
    };
    for (; i < args.size(); ++i) {
        const auto& arg = args[i];
        const auto next = value(i);
        const auto takes_value = [&](auto&& set) -> bool {
            // An empty value counts as missing, except for --notes, where empty notes are allowed.
            if (!next || (next->empty() && arg != "--notes")) return false;
            set(*next);
            // Steps over the value, so that the loop's own increment lands on the next option.
            ++i;
            return true;
        };
        bool ok = true;
        if (arg == "--key") {
            ok = takes_value([&](const std::string& v) { options.keys.emplace_back(v); });
        } else if (arg == "--site") {
            ok = takes_value([&](const std::string& v) { options.site = v; });
        } else if (arg == "--pubkey") {
            ok = takes_value([&](const std::string& v) { options.pubkey = v; });
        } else if (arg == "--base-url") {
            ok = takes_value([&](const std::string& v) { options.base_url = v; });
        } else if (arg == "--notes") {
            ok = takes_value([&](const std::string& v) { options.notes = v; });
        } else if (arg == "--version") {
            ok = takes_value([&](const std::string& v) { options.version = v; });
        } else if (arg == "--repo-key") {
            ok = takes_value([&](const std::string& v) { options.repo_keys.push_back(v); });
        } else if (arg == "--no-repositories") {
            options.no_repositories = true;
        } else if (arg == "--rollout") {
            ok = takes_value([&](const std::string& v) { rollout_text = v; });
        } else if (arg == "--valid-days") {
            ok = takes_value([&](const std::string& v) { valid_days_text = v; });
        } else if (arg == "--channel") {
            ok = takes_value([&](const std::string& v) { options.channel = v; });
        } else if (arg == "--pause" || arg == "--resume" || arg == "--withdraw") {
            // One change to a run, and none together with refresh.
            if (change_given || options.command == Command::refresh) return usage();
            change_given = true;
            options.command = arg == "--pause"    ? Command::pause
                              : arg == "--resume" ? Command::resume
                                                  : Command::withdraw;
            // The version follows the option directly, as in --pause 1.2.0, and lands in the same
            // operand that a bare argument fills.
            ok = takes_value([&](const std::string& v) { options.operand = v; });
        } else if (arg == "-h" || arg == "--help") {
            // Help wins over whatever follows it, and the checks after the loop are skipped.
            options.command = Command::help;
            return options;
        } else if (arg.starts_with("-")) {
            return usage("unknown option " + arg);
        } else {
            if (!options.operand.empty()) return usage();
            options.operand = arg;
        }
        if (!ok) return usage();
    }

    if (rollout_text) {
        const auto& text = *rollout_text;
        // The tests run in this order so that stoul sees one to three digits and can neither throw
        // nor overflow: 0, 25 and 100 pass, while 101, -5 and 1000 are refused.
        if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos ||
            std::stoul(text) > 100)
            return refuse("--rollout takes a whole number from 0 to 100, got " + text);
        options.rollout = static_cast<unsigned>(std::stoul(text));
    }
    if (valid_days_text) {
        const auto& text = *valid_days_text;
        if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(text) < 1 || std::stoi(text) > 366)
            return refuse("--valid-days takes a whole number of days from 1 to 366, got " + text);
        options.valid_days = std::stoi(text);
    }
    if (options.channel != "" && options.channel != "stable" && options.channel != "beta")
        return refuse("--channel is beta or stable, got " + options.channel);

    if (options.command == Command::refresh) {
        // A refresh needs something to sign with, an update key or a repository key, and takes no
        // operand.
        if (options.site.empty() || (options.repo_keys.empty() && options.keys.empty()) || !options.operand.empty())
            return usage();
        return options;
    }
    // --rollout N VERSION changes a published release; --rollout N DIST_DIR stages a new one.
    if (!change_given && options.rollout && !options.operand.empty() &&
        (options.keys.empty() || !is_directory(options.operand))) {
        // With a key, "--rollout 25 dist" stays a publish when dist is a folder, while "--rollout
        // 25 1.2.0" becomes a change. Without a key it counts as a change even for a folder, so
        // the message about the missing key is the one shown.
        options.command = Command::rollout;
        change_given = true;
    }
    if (options.site.empty() || options.operand.empty()) return usage();
    // Every manifest the tool writes is signed.
    if (options.keys.empty())
        return change_given ? refuse(
                                  "a change of a published release needs --key SECRET_KEY_FILE: the manifests it "
                                  "writes are signed with the update keys")
                            : usage();
    return options;
}

}  // namespace mirastel::release
