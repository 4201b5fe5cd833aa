#pragma once
// Stand-ins for the desktop's opener programs: small shell scripts in a private bin directory
// that record their arguments, one per line, to "<name>.args" beside them.

#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "harness/temp_dir.hpp"

namespace mirastel::test {

class FakePrograms {
public:
    FakePrograms() { std::filesystem::create_directories(bin()); }

    std::filesystem::path bin() const { return m_dir / "bin"; }
    std::string search_path() const { return bin().string(); }

    // A program that records its arguments, then runs `then` (e.g. "exit 0").
    void add(const std::string& name, const std::string& then) {
        const auto path = bin() / name;
        write_file(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + args_path(name).string() + "'\n" + then + "\n");
        ::chmod(path.c_str(), 0755);
    }

    std::filesystem::path args_path(const std::string& name) const { return m_dir / (name + ".args"); }
    bool ran(const std::string& name) const { return std::filesystem::exists(args_path(name)); }

    std::vector<std::string> arguments(const std::string& name) const {
        if (!ran(name)) return {};
        std::istringstream in(read_file(args_path(name)));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    const std::filesystem::path& dir() const { return m_dir.path(); }

private:
    TempDir m_dir{"mirastel-opener"};
};

}  // namespace mirastel::test
