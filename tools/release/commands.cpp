#include "commands.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <iostream>

#include "encoding.hpp"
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

Result<std::uint64_t> put_channel_manifest(FileSystem& files, Transaction& transaction, const std::string& channel,
                                           Json manifest, std::uint64_t previous_serial,
                                           const std::vector<UpdateKey>& keys, int valid_days, const fs::path& work) {
    if (previous_serial >= kMaxSerial) return fail(channel + "/'s manifest has the largest serial there is");
    const auto serial = previous_serial + 1;
    const auto now = std::time(nullptr);
    stamp(manifest, serial, utc_text(now, valid_days));
    const auto text = manifest_text(manifest);
    const auto read = read_back(text);
    if (!read) return fail("the manifest for " + channel + "/ does not read back: " + read.error().message);
    auto signature = sign_text(keys, text, kManifestName, work);
    if (!signature) return std::unexpected(signature.error());
    const auto target = Site::manifest_target(channel);
    auto signature_path = transaction.put(target + ".minisig", true);
    if (!signature_path) return std::unexpected(signature_path.error());
    if (auto written = files.write_file(*signature_path, *signature); !written) return std::unexpected(written.error());
    auto path = transaction.put(target, true);
    if (!path) return std::unexpected(path.error());
    if (auto written = files.write_file(*path, text); !written) return std::unexpected(written.error());
    return serial;
}

void complete_package_sizes(Json& manifest, FileSystem& files, const fs::path& folder) {
    const auto platforms = manifest.find("platforms");
    if (platforms == manifest.end() || !platforms->is_object()) return;
    for (auto& [key, entry] : platforms->items()) {
        if (!entry.is_object() || (entry.contains("size") && entry.contains("sha256"))) continue;
        const auto url = entry.value("url", std::string());
        const auto name = url.substr(url.rfind('/') + 1);
        if (name.empty() || name.find("..") != std::string::npos) continue;
        auto bytes = files.read_file(folder / name);
        if (!bytes) continue;
        entry["size"] = bytes->size();
        entry["sha256"] = sha256_hex(*bytes);
    }
}

}  // namespace mirastel::release
