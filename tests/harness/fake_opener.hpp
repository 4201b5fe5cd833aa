#pragma once
// A stand-in for the system's opener: an xdg-open on a private PATH that appends its argument
// to a file, so that a test sees exactly which addresses the program handed to the system.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "harness/temp_dir.hpp"

namespace mirastel::test {

class FakeOpener {
public:
    FakeOpener() {
        const auto program = m_dir / "bin" / "xdg-open";
        write_file(program, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record().string() + "'\n");
        ::chmod(program.c_str(), 0755);
    }
    std::string search_path() const {
        const char* path = std::getenv("PATH");
        return (m_dir / "bin").string() + ":" + (path ? path : "/usr/bin:/bin");
    }
    std::filesystem::path record() const { return m_dir / "opened"; }
    std::vector<std::string> opened() const {
        if (!std::filesystem::exists(record())) return {};
        std::istringstream in(read_file(record()));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    TempDir m_dir{"mirastel-click"};
};

}  // namespace mirastel::test
