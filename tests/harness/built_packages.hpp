#pragma once
// What the package tests share: the settings scripts/test.sh hands them, and the .deb in a folder
// of built packages.

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>

namespace mirastel::test {

inline std::string environment_value(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) throw std::runtime_error(std::string(name) + " must be set (see scripts/test.sh)");
    return value;
}

inline std::filesystem::path deb_in(const std::filesystem::path& dir) {
    const std::regex name(R"(mirastel_[0-9][^_]*_amd64\.deb)");
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (std::regex_match(entry.path().filename().string(), name)) return entry.path();
    throw std::runtime_error("no .deb package in " + dir.string());
}

}  // namespace mirastel::test
