#pragma once
// A small stand-in for the Mirastel web service on loopback, run by the demo program beside it,
// the real-engine tests and the dashboard benchmark. It speaks the service's HTTP API
// (GET /api/me, GET /api/dashboard, DELETE /api/auth/token) with a bearer check against one
// accepted token, allows cross-origin calls from the app-local origin, and serves the bookmark
// pictures of its dashboard itself under /images/.
//
// Thread safety: every public member may be called from any thread while the service runs; the
// service answers requests on threads of its own.

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mirastel::demo {

// One request as the service saw it (preflights included).
struct DemoRequest {
    std::string method;
    std::string path;
    std::string authorization;  // empty when the header was absent
    std::string origin;         // empty when the header was absent
};

// A fixed answer that replaces the normal behaviour of one route.
struct DemoAnswer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
};

class DemoService {
public:
    static constexpr const char* demo_token = "mst_demo_4f7c1e9a2b6d8053";
    static constexpr const char* app_origin = "mirastel://localhost";

    // Starts listening on 127.0.0.1. Port 0 picks a free port. Throws std::runtime_error when
    // the port cannot be bound.
    explicit DemoService(int port = 0);
    ~DemoService();
    DemoService(const DemoService&) = delete;
    DemoService& operator=(const DemoService&) = delete;

    int port() const;
    // "http://127.0.0.1:" + port, without a trailing slash.
    std::string base_url() const;

    // Stops answering and closes the port; afterwards the address is unreachable.
    void stop();

    // The only token the bearer check accepts (demo_token unless changed).
    void set_token(std::string token);
    // The document GET /api/dashboard answers with (default_dashboard() unless changed).
    void set_dashboard(nlohmann::ordered_json dashboard);
    // Answers `method` `path` with `answer` instead of the normal behaviour, bearer check
    // included. CORS headers are still added.
    void answer_with(const std::string& method, const std::string& path, DemoAnswer answer);
    // Holds every answer to `method` `path` back for `delay` before sending it.
    void delay(const std::string& method, const std::string& path, std::chrono::milliseconds delay);
    // Holds every answer to `method` `path` back until release() (or reset_answers(), or stop()):
    // the request has arrived and is logged, its answer is not sent. For an answer that comes
    // late by as much as a test needs.
    void hold(const std::string& method, const std::string& path);
    void release(const std::string& method, const std::string& path);
    // Forgets answer_with, delay and hold settings.
    void reset_answers();

    std::vector<DemoRequest> requests() const;
    // The requests of one method and path, in arrival order.
    std::vector<DemoRequest> requests_to(const std::string& method, const std::string& path) const;
    void clear_requests();

    // A realistic dashboard: a tenant, several categories with about a dozen bookmarks each,
    // pictures served under /images/ (one of which does not exist), long titles and
    // descriptions, and one empty category.
    static nlohmann::ordered_json default_dashboard();
    static nlohmann::ordered_json profile();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// A PNG file of `width` x `height` pixels: a gradient of the colour (red, green, blue) with a
// white ring in the middle, so that scaling and cropping are visible.
std::string make_png(int width, int height, unsigned char red, unsigned char green, unsigned char blue);

}  // namespace mirastel::demo
