#pragma once
// The one per-user directory where the web view keeps the page's data.

#include <filesystem>
#include <optional>
#include <string>

#include "support/error.hpp"

namespace mirastel {

// The data directory for `identifier`: XDG_DATA_HOME when it is absolute, else the home
// directory + ".local/share"; the home directory is HOME when set and not empty, else the user
// database's entry. None when neither gives a base.
std::optional<std::filesystem::path> data_directory(const std::string& identifier);

// Creates `dir` with its missing parents. The directory itself gets mode 0700: it holds the
// access token, which other accounts must not read.
Result<void> prepare_data_directory(const std::filesystem::path& dir);

}  // namespace mirastel
