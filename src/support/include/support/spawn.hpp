#pragma once
// Owners for the descriptions posix_spawn takes, and the argument vectors it reads, so that
// every return path of a spawning function releases them; and the environment that programs
// the process starts inherit.

#include <spawn.h>

#include <string>
#include <vector>

namespace mirastel {

// One description, initialised on construction and destroyed with the owner.
template <class T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnDescription {
public:
    SpawnDescription() : m_error(Init(&m_value)) {}
    ~SpawnDescription() {
        if (m_error == 0) Destroy(&m_value);
    }
    SpawnDescription(const SpawnDescription&) = delete;
    SpawnDescription& operator=(const SpawnDescription&) = delete;

    int error() const { return m_error; }  // of the initialisation: 0 or an errno value
    T* get() { return &m_value; }

private:
    T m_value{};
    int m_error;
};

using SpawnFileActions =
    SpawnDescription<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;
using SpawnAttributes = SpawnDescription<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// Makes the child start with no signal blocked and SIGPIPE at its default action, whatever this
// process blocks or ignores; returns the posix_spawn flags that this needs, to be or-ed with
// any others before posix_spawnattr_setflags.
short reset_child_signals(SpawnAttributes& attributes);

// Pointers to the strings' characters, ending with a null pointer, as argv and envp are.
// The strings must outlive the result.
inline std::vector<char*> null_terminated_pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    result.reserve(strings.size() + 1);
    for (auto& s : strings) result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

// Sets `name` to `value` in the process's environment, for the process itself and for the
// helper processes its libraries start, unless the variable is set already (a person's own
// setting wins). Programs started with started_program_environment() do not inherit it. Call
// while the process has a single thread: the environment has no lock.
void set_own_environment_default(const char* name, const char* value);

// The environment of a program the process starts on a person's behalf (a browser, the updated
// program): the process's own without what set_own_environment_default added, and with `extra`
// ("NAME=value") replacing any variable of the same name.
std::vector<std::string> started_program_environment(const std::vector<std::string>& extra = {});

}  // namespace mirastel
