#pragma once
// Sets an environment variable for a scope and puts the old value back afterwards.

#include <optional>
#include <string>

namespace mirastel::test {

// Sets `name` to `value` (or removes it, for nullopt) and restores the old value at the end.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

}  // namespace mirastel::test
