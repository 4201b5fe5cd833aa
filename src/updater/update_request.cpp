#include "update_request.hpp"

namespace mirastel::updater {

RequestOptions update_request(const UpdaterSettings& settings, std::string accept, std::vector<Header> headers,
                              std::optional<std::chrono::milliseconds> timeout, std::optional<std::string> proxy) {
    RequestOptions request;
    request.headers = std::move(headers);
    request.accept = std::move(accept);
    request.timeout = timeout;
    request.proxy = std::move(proxy);
    request.insecure_transport = settings.insecure_transport;
    request.accept_invalid_certs = settings.accept_invalid_certs;
    request.accept_invalid_hostnames = settings.accept_invalid_hostnames;
    request.stall_timeout = settings.stall_timeout;
    return request;
}

}  // namespace mirastel::updater
