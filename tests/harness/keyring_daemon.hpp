#pragma once
// A real keyring for the tests: gnome-keyring-daemon with only its Secret Service component, on
// the tests' private session bus, its login keyring made and unlocked with a password given on
// standard input. Started by the test, stopped when it ends; its files live in a folder of its
// own, apart from the program's data directory.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "harness/temp_dir.hpp"

namespace mirastel::test {

// A stand-in for the desktop's password prompter (gcr's mock prompter, on the tests' session bus
// of this process): it answers the keyring's unlock prompts as the test tells it, each after the
// delay set. One at a time per process.
class KeyringPrompter {
public:
    KeyringPrompter();
    ~KeyringPrompter();
    KeyringPrompter(const KeyringPrompter&) = delete;
    KeyringPrompter& operator=(const KeyringPrompter&) = delete;

    // The bus name the daemon sends its prompts to.
    const std::string& bus_name() const { return m_bus_name; }
    // The next prompt is answered with `password`, or dismissed.
    void answer(const std::string& password);
    void dismiss();
    void set_delay(std::chrono::milliseconds delay);
    // True while an answer set above has not been asked for yet.
    bool expecting() const;

private:
    std::string m_bus_name;
};

class KeyringDaemon {
public:
    // The password of the daemon's login keyring.
    static constexpr const char* password = "mirastel-test-keyring";

    // Starts the daemon on `bus_address` and waits until it serves org.freedesktop.secrets. With a
    // `prompter`, the daemon asks it for passwords.
    explicit KeyringDaemon(const std::string& bus_address, const KeyringPrompter* prompter = nullptr);
    ~KeyringDaemon();
    KeyringDaemon(const KeyringDaemon&) = delete;
    KeyringDaemon& operator=(const KeyringDaemon&) = delete;

    // The secret of the item with `attributes` (pairs of names and values), read with the real
    // `secret-tool lookup`; none when there is no such item.
    std::optional<std::string> lookup(const std::vector<std::pair<std::string, std::string>>& attributes) const;
    // `secret-tool search --all` for `attributes`: the items' descriptions (label, schema,
    // attributes, secret), as the tool prints them.
    std::string search(const std::vector<std::pair<std::string, std::string>>& attributes) const;
    // How many items match `attributes`, locked or not (found without unlocking anything).
    std::size_t count(const std::vector<std::pair<std::string, std::string>>& attributes) const;
    // Locks the login keyring: the next use asks the prompter.
    void lock() const;
    // Stops the daemon (SIGSTOP) so that it answers nothing until resume().
    void pause();
    void resume();
    // Stores an item with `secret-tool store`.
    void store(const std::string& label, const std::vector<std::pair<std::string, std::string>>& attributes,
               const std::string& secret) const;

private:
    std::string run_tool(const std::vector<std::string>& arguments, const std::string& input, int* status) const;

    TempDir m_home{"mirastel-keyring"};
    std::string m_bus;
    pid_t m_pid = -1;
    bool m_paused = false;
};

// Every file below `dir` whose bytes contain `text`, as UTF-8 or as UTF-16.
std::vector<std::filesystem::path> files_containing(const std::filesystem::path& dir, const std::string& text);

}  // namespace mirastel::test
