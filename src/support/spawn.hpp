#pragma once
// Owners for the descriptions posix_spawn takes, and the argument vectors it reads, so that
// every return path of a spawning function releases them.

#include <spawn.h>

#include <string>
#include <vector>

namespace mirastel {

class SpawnFileActions {
public:
    SpawnFileActions() : m_error(posix_spawn_file_actions_init(&m_value)) {}
    ~SpawnFileActions() {
        if (m_error == 0) posix_spawn_file_actions_destroy(&m_value);
    }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;

    int error() const { return m_error; }  // of the initialisation: 0 or an errno value
    posix_spawn_file_actions_t* get() { return &m_value; }

private:
    posix_spawn_file_actions_t m_value{};
    int m_error;
};

class SpawnAttributes {
public:
    SpawnAttributes() : m_error(posix_spawnattr_init(&m_value)) {}
    ~SpawnAttributes() {
        if (m_error == 0) posix_spawnattr_destroy(&m_value);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    int error() const { return m_error; }  // of the initialisation: 0 or an errno value
    posix_spawnattr_t* get() { return &m_value; }

private:
    posix_spawnattr_t m_value{};
    int m_error;
};

// Pointers to the strings' characters, ending with a null pointer, as argv and envp are.
// The strings must outlive the result.
inline std::vector<char*> null_terminated_pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    result.reserve(strings.size() + 1);
    for (auto& s : strings) result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

}  // namespace mirastel
