#include "support/debug_log.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace mirastel {
namespace {

struct Secrets {
    std::mutex mutex;
    std::vector<std::string> texts;
};

Secrets& secrets() {
    static Secrets instance;
    return instance;
}

void replace_all(std::string& text, const std::string& secret) {
    if (secret.empty()) return;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
        text.replace(at, secret.size(), "[hidden]");
        at += 8;
    }
}

}  // namespace

bool debug_log_enabled() {
    const char* value = std::getenv("MIRASTEL_LOG");
    return value && std::string_view(value) == "debug";
}

void hide_in_debug_log(std::string secret) {
    auto& s = secrets();
    std::lock_guard lock(s.mutex);
    s.texts.push_back(std::move(secret));
}

void debug_log(std::string_view area, std::string_view message) {
    if (!debug_log_enabled()) return;
    std::string line = "mirastel: ";
    line.append(area).append(": ").append(message);
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    auto& s = secrets();
    std::lock_guard lock(s.mutex);
    for (const auto& secret : s.texts) replace_all(line, secret);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace mirastel
