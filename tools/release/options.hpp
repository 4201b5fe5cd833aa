#pragma once
// The command line of the release tool.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace mirastel::release {

enum class Command { publish, rollout, pause, resume, withdraw, refresh, help };

struct Options {
    Command command = Command::publish;
    std::vector<std::filesystem::path> keys;  // --key, in order
    std::filesystem::path site;
    std::optional<std::filesystem::path> pubkey;
    std::string base_url = "https://mirastel.com";
    std::optional<std::string> notes;
    std::optional<std::string> version;  // --version
    std::vector<std::string> repo_keys;
    bool no_repositories = false;
    std::optional<unsigned> rollout;
    std::string channel;  // "", "stable" or "beta"
    std::string operand;  // DIST_DIR, or the VERSION a change names
    int valid_days = 30;  // how long the manifests written hold
};

// A usage error (exit status 2) or a refusal (exit status 1) of the command line.
struct OptionError {
    bool usage = false;
    std::string message;
};

std::expected<Options, OptionError> parse_options(const std::vector<std::string>& args);

// What --help and a usage error print.
std::string usage_text();

// A base URL without its trailing "/"; refused unless an https:// address with a host.
Result<std::string> check_base_url(std::string url);

}  // namespace mirastel::release
