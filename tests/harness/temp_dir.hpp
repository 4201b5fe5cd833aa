#pragma once
// A private temporary directory for one test, removed with everything in it at the end.

#include <filesystem>
#include <string>

namespace mirastel::test {

class TempDir {
public:
    explicit TempDir(const std::string& prefix = "mirastel-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

// Writes `contents` to `path`, creating parent directories.
void write_file(const std::filesystem::path& path, const std::string& contents);
std::string read_file(const std::filesystem::path& path);

}  // namespace mirastel::test
