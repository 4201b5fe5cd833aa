#pragma once
// A real keyring for the tests: gnome-keyring-daemon with only its Secret Service component, on
// the tests' private session bus, its login keyring made and unlocked with a password given on
// standard input. Started by the test, stopped when it ends; its files live in a folder of its
// own, apart from the program's data directory.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "harness/temp_dir.hpp"

namespace mirastel::test {

class KeyringDaemon {
public:
    // Starts the daemon on `bus_address` and waits until it serves org.freedesktop.secrets.
    explicit KeyringDaemon(const std::string& bus_address);
    ~KeyringDaemon();
    KeyringDaemon(const KeyringDaemon&) = delete;
    KeyringDaemon& operator=(const KeyringDaemon&) = delete;

    // The secret of the item with `attributes` (pairs of names and values), read with the real
    // `secret-tool lookup`; none when there is no such item.
    std::optional<std::string> lookup(const std::vector<std::pair<std::string, std::string>>& attributes) const;
    // `secret-tool search --all` for `attributes`: the items' descriptions (label, schema,
    // attributes, secret), as the tool prints them.
    std::string search(const std::vector<std::pair<std::string, std::string>>& attributes) const;
    // Stores an item with `secret-tool store`.
    void store(const std::string& label, const std::vector<std::pair<std::string, std::string>>& attributes,
               const std::string& secret) const;

private:
    std::string run_tool(const std::vector<std::string>& arguments, const std::string& input, int* status) const;

    TempDir m_home{"mirastel-keyring"};
    std::string m_bus;
    pid_t m_pid = -1;
};

// Every file below `dir` whose bytes contain `text`, as UTF-8 or as UTF-16.
std::vector<std::filesystem::path> files_containing(const std::filesystem::path& dir, const std::string& text);

}  // namespace mirastel::test
