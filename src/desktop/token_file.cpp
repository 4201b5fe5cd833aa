#include "desktop/token_file.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "desktop_scripts.hpp"
#include "serial_worker.hpp"
#include "support/durable_file.hpp"
#include "support/json.hpp"
#include "support/raii.hpp"

namespace mirastel::desktop {
namespace {

using bridge::Call;

constexpr std::size_t kServiceDigestLength = 32;
// Far above the largest record the limits allow, even with every character escaped.
constexpr off_t kFileSizeLimit = 64 * 1024;

std::string file_name(std::string_view service) {
    GCharPtr hex(g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(service.data()),
                                             service.size()));
    return std::string(hex.get(), kServiceDigestLength);
}

bool acceptable(std::string_view text, std::size_t limit) {
    return !text.empty() && text.size() <= limit && g_utf8_validate_len(text.data(), text.size(), nullptr);
}

Result<void> check_service(std::string_view service) {
    if (!acceptable(service, kTokenFileServiceLimit))
        return fail("The service address must be UTF-8 text of 1 to " + std::to_string(kTokenFileServiceLimit) +
                    " bytes");
    return {};
}

enum class Read { ok, absent, unusable };

// The file's bytes when it is a regular file of a plausible size; a link is never followed.
Read read_small_file(const std::filesystem::path& path, std::string& text, Error& error) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return Read::absent;
        if (errno == ELOOP) return Read::unusable;
        error = Error{os_error_text(errno)};
        return Read::unusable;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        error = Error{os_error_text(errno)};
        return Read::unusable;
    }
    if (!S_ISREG(info.st_mode) || info.st_size > kFileSizeLimit) return Read::unusable;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            error = Error{os_error_text(errno)};
            return Read::unusable;
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > static_cast<std::size_t>(kFileSizeLimit)) return Read::unusable;
    }
    return Read::ok;
}

std::optional<std::string> token_of(std::string_view text, std::string_view service) {
    const Json record = parse_json(text);
    if (record.is_discarded() || !record.is_object()) return std::nullopt;
    const auto named = record.find("service");
    const auto token = record.find("token");
    if (named == record.end() || !named->is_string() || named->get<std::string>() != service) return std::nullopt;
    if (token == record.end() || !token->is_string()) return std::nullopt;
    auto value = token->get<std::string>();
    if (!acceptable(value, kTokenFileTokenLimit)) return std::nullopt;
    return value;
}

std::optional<std::string> text_argument(const Call& call, const char* name) {
    if (!call.args().is_object()) return std::nullopt;
    const auto it = call.args().find(name);
    if (it == call.args().end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

struct GroupState {
    // Shared with the queued tasks, which never hold the state itself: the worker is joined
    // where the group is dropped, never on the worker.
    std::shared_ptr<TokenFileStore> store;
    SerialWorker worker;
};

void settle(const Call& call, const Result<void>& result) {
    if (result) {
        call.resolve();
    } else {
        call.reject(result.error().message);
    }
}

// Checks the service argument and runs `work` with the store on the worker.
void on_worker(const std::shared_ptr<GroupState>& state, const Call& call, const char* operation,
               std::function<void(const TokenFileStore&, const std::string&)> work) {
    auto service = text_argument(call, "service");
    if (!service) return call.reject(bridge::invalid_arguments(operation, "`service` must be a text"));
    if (!state->store) return call.reject("There is no data directory to keep the token in");
    state->worker.post(
        [store = state->store, service = std::move(*service), work = std::move(work)] { work(*store, service); });
}

}  // namespace

std::filesystem::path token_files_directory(const std::filesystem::path& data_dir) {
    return data_dir / "tokens";
}

Result<std::optional<std::string>> TokenFileStore::read(std::string_view service) const {
    if (auto checked = check_service(service); !checked) return std::unexpected(checked.error());
    const auto dir = token_files_directory(m_data_dir);
    const std::string name = file_name(service);
    std::string text;
    Error error;
    const Read outcome = read_small_file(dir / name, text, error);
    if (outcome == Read::absent) return std::optional<std::string>();
    if (!error.message.empty()) return std::unexpected(error);
    auto token = outcome == Read::ok ? token_of(text, service) : std::nullopt;
    if (!token) {
        // Damaged, foreign or not a file at all: it can never sign anyone in, and the next
        // write replaces it.
        if (auto removed = remove_file_durably(dir, name); !removed && !std::filesystem::is_directory(dir / name))
            return std::unexpected(removed.error());
    }
    return token;
}

Result<void> TokenFileStore::write(std::string_view service, std::string_view token) const {
    if (auto checked = check_service(service); !checked) return checked;
    if (!acceptable(token, kTokenFileTokenLimit))
        return fail("The token must be UTF-8 text of 1 to " + std::to_string(kTokenFileTokenLimit) + " bytes");
    const auto dir = token_files_directory(m_data_dir);
    if (auto made = prepare_private_directory(dir); !made) return made;
    const Json record{{"service", std::string(service)}, {"token", std::string(token)}};
    return replace_file_durably(dir, file_name(service), record.dump());
}

Result<void> TokenFileStore::remove(std::string_view service) const {
    if (auto checked = check_service(service); !checked) return checked;
    return remove_file_durably(token_files_directory(m_data_dir), file_name(service));
}

bridge::OperationGroup token_file_group(std::optional<std::filesystem::path> data_dir) {
    auto state = std::make_shared<GroupState>();
    if (data_dir) state->store = std::make_shared<TokenFileStore>(std::move(*data_dir));
    bridge::OperationGroup group{
        .name = "token_file", .operations = {}, .page_script = std::string(scripts::token_file_namespace)};
    group.operations["read"] = [state](const Call& call) {
        on_worker(state, call, "read", [call](const TokenFileStore& store, const std::string& service) {
            auto token = store.read(service);
            if (!token) return call.reject(token.error().message);
            call.resolve(*token ? Json(**token) : Json(nullptr));
        });
    };
    group.operations["write"] = [state](const Call& call) {
        auto token = text_argument(call, "token");
        if (!token) return call.reject(bridge::invalid_arguments(call.operation(), "`token` must be a text"));
        on_worker(state, call, "write",
                  [call, token = std::move(*token)](const TokenFileStore& store, const std::string& service) {
                      settle(call, store.write(service, token));
                  });
    };
    group.operations["remove"] = [state](const Call& call) {
        on_worker(state, call, "remove", [call](const TokenFileStore& store, const std::string& service) {
            settle(call, store.remove(service));
        });
    };
    return group;
}

}  // namespace mirastel::desktop
