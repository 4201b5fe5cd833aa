#include "commands.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <iostream>

#include "transaction.hpp"

namespace mirastel::release {

namespace fs = std::filesystem;

int refuse(const std::string& message) {
    std::cerr << "release: " << message << "\n";
    return 1;
}

WorkFolder::WorkFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/mirastel-release.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a private folder in " + pattern);
    m_path = pattern;
}

WorkFolder::~WorkFolder() {
    std::error_code error;
    fs::remove_all(m_path, error);
}

Result<void> recover_interrupted(FileSystem& files, const fs::path& site) {
    auto recovered = recover(files, site);
    if (!recovered) return std::unexpected(recovered.error());
    if (!recovered->empty()) std::cerr << "release: " << *recovered << "\n";
    return {};
}

int apply_or_report(Transaction& transaction, const std::string& nothing_done) {
    if (auto applied = transaction.apply(); !applied) {
        refuse(applied.error().message);
        if (applied.error().message.find("these are left") == std::string::npos) refuse(nothing_done);
        return 1;
    }
    if (auto finished = transaction.finish(); !finished)
        std::cerr << "release: done, but its staging folder could not be removed: " << finished.error().message
                  << " (the next run removes it)\n";
    return 0;
}

}  // namespace mirastel::release
