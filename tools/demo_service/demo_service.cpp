#include "demo_service/demo_service.hpp"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

namespace mirastel::demo {
namespace {

using Json = nlohmann::ordered_json;
using Route = std::pair<std::string, std::string>;  // method, path

// --- Pictures -----------------------------------------------------------------------------------

std::uint32_t crc32(const std::string& data) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> entries{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1U) ? 0xEDB88320U ^ (c >> 1) : c >> 1;
            entries[n] = c;
        }
        return entries;
    }();
    std::uint32_t crc = 0xFFFFFFFFU;
    for (unsigned char byte : data) crc = table[(crc ^ byte) & 0xFFU] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFU;
}

std::uint32_t adler32(const std::string& data) {
    std::uint32_t a = 1;
    std::uint32_t b = 0;
    for (unsigned char byte : data) {
        a = (a + byte) % 65521U;
        b = (b + a) % 65521U;
    }
    return (b << 16) | a;
}

void put_u32(std::string& out, std::uint32_t value) {
    out += static_cast<char>((value >> 24) & 0xFFU);
    out += static_cast<char>((value >> 16) & 0xFFU);
    out += static_cast<char>((value >> 8) & 0xFFU);
    out += static_cast<char>(value & 0xFFU);
}

void put_chunk(std::string& out, const std::string& type, const std::string& data) {
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    const std::string body = type + data;
    out += body;
    put_u32(out, crc32(body));
}

// A zlib stream of stored (uncompressed) deflate blocks: valid, and small enough for icons.
std::string zlib_stored(const std::string& raw) {
    std::string out = "\x78\x01";
    std::size_t offset = 0;
    do {
        const std::size_t length = std::min<std::size_t>(raw.size() - offset, 65535);
        const bool last = offset + length == raw.size();
        out += static_cast<char>(last ? 1 : 0);
        out += static_cast<char>(length & 0xFFU);
        out += static_cast<char>((length >> 8) & 0xFFU);
        out += static_cast<char>(~length & 0xFFU);
        out += static_cast<char>((~length >> 8) & 0xFFU);
        out.append(raw, offset, length);
        offset += length;
    } while (offset < raw.size());
    put_u32(out, adler32(raw));
    return out;
}

std::uint32_t name_hash(const std::string& name) {
    std::uint32_t hash = 2166136261U;
    for (unsigned char c : name) hash = (hash ^ c) * 16777619U;
    return hash;
}

struct Colour {
    unsigned char red, green, blue;
};

Colour colour_for(const std::string& name) {
    static constexpr std::array<Colour, 8> palette{{{79, 70, 229},
                                                    {14, 165, 233},
                                                    {16, 185, 129},
                                                    {245, 158, 11},
                                                    {239, 68, 68},
                                                    {168, 85, 247},
                                                    {236, 72, 153},
                                                    {20, 184, 166}}};
    return palette[name_hash(name) % palette.size()];
}

std::string hex(Colour c) {
    static constexpr const char* digits = "0123456789abcdef";
    std::string out = "#";
    for (unsigned char v : {c.red, c.green, c.blue}) {
        out += digits[v >> 4];
        out += digits[v & 0x0F];
    }
    return out;
}

// A rounded tile in the name's colour with the name's first letter.
std::string make_svg(const std::string& name) {
    const Colour c = colour_for(name);
    std::string letter = name.empty() ? "?" : name.substr(0, 1);
    if (letter[0] >= 'a' && letter[0] <= 'z') letter[0] = static_cast<char>(letter[0] - 'a' + 'A');
    if (!((letter[0] >= 'A' && letter[0] <= 'Z') || (letter[0] >= '0' && letter[0] <= '9'))) letter = "?";
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"64\" viewBox=\"0 0 64 64\">"
           "<defs><linearGradient id=\"g\" x1=\"0\" y1=\"0\" x2=\"1\" y2=\"1\">"
           "<stop offset=\"0\" stop-color=\"" +
           hex(c) +
           "\"/>"
           "<stop offset=\"1\" stop-color=\"" +
           hex(c) +
           "\" stop-opacity=\"0.7\"/>"
           "</linearGradient></defs>"
           "<rect width=\"64\" height=\"64\" rx=\"14\" fill=\"url(#g)\"/>"
           "<text x=\"32\" y=\"43\" font-family=\"sans-serif\" font-size=\"30\" font-weight=\"700\" "
           "text-anchor=\"middle\" fill=\"#ffffff\">" +
           letter + "</text></svg>";
}

// --- The demo dashboard -------------------------------------------------------------------------

struct BookmarkRow {
    const char* title;
    const char* url;
    const char* description;
    const char* image;  // nullptr: no picture, the page draws the initial letter
};

Json bookmarks(std::initializer_list<BookmarkRow> rows) {
    Json list = Json::array();
    for (const BookmarkRow& row : rows) {
        Json entry{{"title", row.title}, {"url", row.url}};
        if (row.description[0] != '\0') entry["description"] = row.description;
        if (row.image != nullptr) entry["image"] = row.image;
        list.push_back(std::move(entry));
    }
    return list;
}

}  // namespace

std::string make_png(int width, int height, unsigned char red, unsigned char green, unsigned char blue) {
    // A vertical gradient from the colour to a lighter shade, with a white ring in the middle.
    std::string raw;
    raw.reserve(static_cast<std::size_t>(height) * (static_cast<std::size_t>(width) * 3 + 1));
    const double centre_x = (width - 1) / 2.0;
    const double centre_y = (height - 1) / 2.0;
    const double outer = std::min(width, height) * 0.3;
    const double inner = outer * 0.55;
    for (int y = 0; y < height; ++y) {
        raw += '\0';  // filter type: none
        const double lift = 0.35 * y / std::max(1, height - 1);
        for (int x = 0; x < width; ++x) {
            const double distance = std::hypot(x - centre_x, y - centre_y);
            const bool ring = distance <= outer && distance >= inner;
            for (unsigned char v : {red, green, blue}) {
                const double shade = ring ? 255.0 : v + (255.0 - v) * lift;
                raw += static_cast<char>(static_cast<unsigned char>(shade));
            }
        }
    }
    std::string header;
    put_u32(header, static_cast<std::uint32_t>(width));
    put_u32(header, static_cast<std::uint32_t>(height));
    header += "\x08\x02";            // 8 bits per sample, colour type RGB
    header += std::string(3, '\0');  // deflate, adaptive filtering, no interlace

    std::string png = "\x89PNG\r\n\x1a\n";
    put_chunk(png, "IHDR", header);
    put_chunk(png, "IDAT", zlib_stored(raw));
    put_chunk(png, "IEND", "");
    return png;
}

Json DemoService::profile() {
    return Json{{"id", "usr_7Qm2kd"},
                {"name", "Alex Moreau"},
                {"email", "alex.moreau@northwind.example"},
                {"tenant", {{"id", "ten_northwind"}, {"name", "Northwind Studio"}}}};
}

Json DemoService::default_dashboard() {
    Json categories = Json::array();
    categories.push_back(
        {{"title", "Everyday tools"},
         {"bookmarks",
          bookmarks({
              {"Mail", "https://mail.northwind.example/", "Team inbox and shared mailboxes", "/images/mail.svg"},
              {"Calendar", "https://calendar.northwind.example/", "Meetings, rooms and the office holiday calendar",
               "/images/calendar.png"},
              {"Drive", "https://drive.northwind.example/", "Shared folders and documents", "/images/drive.svg"},
              {"Chat", "https://chat.northwind.example/", "", "/images/chat.svg"},
              {"Video calls", "https://meet.northwind.example/", "Start or join a call", nullptr},
              {"Password manager", "https://vault.northwind.example/", "Team vaults for shared logins",
               "/images/vault.svg"},
              {"Time tracking and project hours for client billing and internal reporting",
               "https://time.northwind.example/track",
               "Log your hours every Friday before 4 pm so that invoices can go out on Monday "
               "morning without anyone chasing timesheets",
               "/images/time.png"},
              {"Expenses", "https://expenses.northwind.example/", "Receipts and mileage", "/images/expenses.svg"},
              {"HR portal", "https://people.northwind.example/", "Leave, payslips, benefits",
               "/images/broken-logo.png"},
              {"IT help desk", "https://help.northwind.example/", "Open a ticket", nullptr},
              {"Room booking", "https://rooms.northwind.example/", "Book a desk or a room", "/images/rooms.svg"},
              {"Company wiki", "https://wiki.northwind.example/", "Handbook, policies and how we work",
               "/images/wiki.png"},
          })}});
    categories.push_back(
        {{"title", "Engineering"},
         {"bookmarks",
          bookmarks({
              {"Source code", "https://git.northwind.example/", "Repositories and merge requests", "/images/git.svg"},
              {"CI pipelines", "https://ci.northwind.example/", "Builds, tests and deployments", "/images/ci.png"},
              {"Issue tracker", "https://issues.northwind.example/", "Sprints and the backlog", "/images/issues.svg"},
              {"Error monitoring", "https://errors.northwind.example/", "Crash reports", "/images/errors.svg"},
              {"Metrics", "https://metrics.northwind.example/d/overview", "Service dashboards", nullptr},
              {"Status page", "https://status.northwind.example/", "", "/images/status.svg"},
              {"API reference (v3, including the deprecated v2 endpoints kept for mobile)",
               "https://developer.northwind.example/reference/v3",
               "Every endpoint of the public API with request and response examples, rate limits "
               "and the migration guide from v2",
               "/images/api.png"},
              {"Design system", "https://design.northwind.example/components",
               "Components, tokens and usage guidelines", "/images/design-system.svg"},
              {"Feature flags", "https://flags.northwind.example/", "Roll-outs and experiments", "/images/flags.svg"},
              {"Release calendar", "https://releases.northwind.example/", "Freeze dates", nullptr},
              {"On-call schedule", "https://oncall.northwind.example/", "Who is on call", "/images/oncall.svg"},
              {"Architecture decisions", "https://wiki.northwind.example/adr", "Why things are the way they are",
               "/images/adr.png"},
          })}});
    categories.push_back(
        {{"title", "Design & research"},
         {"bookmarks",
          bookmarks({
              {"Design files", "https://files.northwind.example/design", "Current projects", "/images/files.svg"},
              {"Prototype library", "https://proto.northwind.example/", "Clickable prototypes", "/images/proto.png"},
              {"User research repository", "https://research.northwind.example/",
               "Interview notes, recordings and insights from every study since 2021", "/images/research.svg"},
              {"Icon set", "https://icons.northwind.example/", "", "/images/icons.svg"},
              {"Brand guidelines", "https://brand.northwind.example/", "Logos, colours, voice", nullptr},
              {"Stock photos", "https://photos.northwind.example/", "Licensed images", "/images/photos.png"},
              {"Accessibility checklist", "https://wiki.northwind.example/a11y", "Before every release",
               "/images/a11y.svg"},
              {"Usability test scripts", "https://research.northwind.example/scripts",
               "Templates for moderated sessions", "/images/scripts.svg"},
              {"Survey tool", "https://survey.northwind.example/", "Customer surveys", "/images/survey.png"},
              {"Moodboards", "https://boards.northwind.example/", "Inspiration", nullptr},
              {"Fonts", "https://fonts.northwind.example/", "Licensed type families", "/images/fonts.svg"},
              {"Design critique sign-up", "https://crit.northwind.example/", "Thursdays at 2 pm", "/images/crit.svg"},
          })}});
    categories.push_back(
        {{"title", "Sales & customers"},
         {"bookmarks",
          bookmarks({
              {"CRM", "https://crm.northwind.example/", "Accounts, leads and deals", "/images/crm.svg"},
              {"Support inbox", "https://support.northwind.example/", "Customer tickets", "/images/support.png"},
              {"Quotes", "https://quotes.northwind.example/", "Draft and send quotes", "/images/quotes.svg"},
              {"Contracts", "https://contracts.northwind.example/", "Signed agreements", nullptr},
              {"Invoices", "https://billing.northwind.example/invoices", "Billing and dunning", "/images/invoices.svg"},
              {"Customer health", "https://health.northwind.example/", "Churn signals", "/images/health.png"},
              {"Price list", "https://wiki.northwind.example/pricing", "Current prices", "/images/pricing.svg"},
              {"Case studies", "https://northwind.example/customers", "Published stories", "/images/cases.svg"},
              {"Partner portal", "https://partners.northwind.example/", "", nullptr},
              {"Sales playbook", "https://wiki.northwind.example/playbook",
               "Discovery questions, objection handling and the demo script for the spring "
               "campaign",
               "/images/playbook.png"},
              {"Webinars", "https://events.northwind.example/webinars", "Upcoming sessions", "/images/webinars.svg"},
          })}});
    categories.push_back({{"title", "Archive"}, {"bookmarks", Json::array()}});

    return Json{{"tenant", {{"id", "ten_northwind"}, {"name", "Northwind Studio"}}},
                {"categories", std::move(categories)}};
}

// --- The service --------------------------------------------------------------------------------

struct DemoService::Impl {
    httplib::Server server;
    std::thread thread;
    int port = 0;

    mutable std::mutex mutex;
    std::string token = demo_token;
    Json dashboard = default_dashboard();
    std::map<Route, DemoAnswer> answers;
    std::map<Route, std::chrono::milliseconds> delays;
    std::set<Route> held;
    std::condition_variable released;
    bool stopping = false;
    std::vector<DemoRequest> log;

    // Applies the test settings of a route: the hold, the delay, then a fixed answer if one is
    // set. Returns true when the fixed answer was sent.
    bool apply_settings(const httplib::Request& request, httplib::Response& response) {
        std::chrono::milliseconds wait{0};
        std::optional<DemoAnswer> answer;
        {
            std::unique_lock lock(mutex);
            const Route route{request.method, request.path};
            released.wait(lock, [&] { return stopping || !held.contains(route); });
            if (auto it = delays.find(route); it != delays.end()) wait = it->second;
            if (auto it = answers.find(route); it != answers.end()) answer = it->second;
        }
        if (wait.count() > 0) std::this_thread::sleep_for(wait);
        if (!answer) return false;
        response.status = answer->status;
        response.set_content(answer->body, answer->content_type);
        return true;
    }

    bool authorised(const httplib::Request& request) const {
        std::lock_guard lock(mutex);
        return request.get_header_value("Authorization") == "Bearer " + token;
    }

    static void refuse(httplib::Response& response) {
        response.status = 401;
        response.set_content(R"({"error":"invalid_token","message":"The access token is not valid."})",
                             "application/json");
    }

    void install_routes() {
        server.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
            std::lock_guard lock(mutex);
            log.push_back({request.method, request.path, request.get_header_value("Authorization"),
                           request.get_header_value("Origin")});
            return httplib::Server::HandlerResponse::Unhandled;
        });

        // Only the app-local origin may read the answers; other pages get no CORS headers.
        server.set_post_routing_handler([](const httplib::Request& request, httplib::Response& response) {
            if (request.get_header_value("Origin") != app_origin) return;
            response.set_header("Access-Control-Allow-Origin", app_origin);
            response.set_header("Vary", "Origin");
            if (request.method == "OPTIONS") {
                response.set_header("Access-Control-Allow-Methods", "GET, DELETE");
                response.set_header("Access-Control-Allow-Headers", "Authorization");
                response.set_header("Access-Control-Max-Age", "600");
            }
        });

        server.Options(".*", [](const httplib::Request&, httplib::Response& response) { response.status = 204; });

        server.Get("/api/me", [this](const httplib::Request& request, httplib::Response& response) {
            if (apply_settings(request, response)) return;
            if (!authorised(request)) return refuse(response);
            response.set_content(profile().dump(), "application/json");
        });

        server.Get("/api/dashboard", [this](const httplib::Request& request, httplib::Response& response) {
            if (apply_settings(request, response)) return;
            if (!authorised(request)) return refuse(response);
            std::string body;
            {
                std::lock_guard lock(mutex);
                body = dashboard.dump();
            }
            response.set_content(body, "application/json");
        });

        // Revoking is acknowledged without a body. The demo token stays valid so that the
        // person trying the program can sign in again with the token the demo printed.
        server.Delete("/api/auth/token", [this](const httplib::Request& request, httplib::Response& response) {
            if (apply_settings(request, response)) return;
            if (!authorised(request)) return refuse(response);
            response.status = 204;
        });

        server.Get(R"(/images/([A-Za-z0-9_-]+)\.(svg|png))",
                   [this](const httplib::Request& request, httplib::Response& response) {
                       if (apply_settings(request, response)) return;
                       const std::string name = request.matches[1];
                       const std::string kind = request.matches[2];
                       if (name.starts_with("broken")) {
                           response.status = 404;
                           response.set_content("Not found", "text/plain");
                       } else if (kind == "svg") {
                           response.set_content(make_svg(name), "image/svg+xml");
                       } else {
                           const Colour c = colour_for(name);
                           response.set_content(make_png(64, 64, c.red, c.green, c.blue), "image/png");
                       }
                   });
    }
};

DemoService::DemoService(int port) : m_impl(std::make_unique<Impl>()) {
    // Idle keep-alive connections hold a worker each, and stopping waits for them to time out.
    m_impl->server.set_keep_alive_timeout(1);
    m_impl->install_routes();
    // Only SO_REUSEADDR, so that a restart may take the port while connections of the last run
    // are still closing. The library's default is SO_REUSEPORT, with which a second service on a
    // port in use shares it without a word.
    m_impl->server.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    errno = 0;
    if (port == 0) {
        m_impl->port = m_impl->server.bind_to_any_port("127.0.0.1");
    } else if (m_impl->server.bind_to_port("127.0.0.1", port)) {
        m_impl->port = port;
    } else {
        m_impl->port = -1;
    }
    if (m_impl->port <= 0) {
        const int reason = errno;
        std::string text = "The demo service could not listen on 127.0.0.1:" + std::to_string(port);
        if (reason == EADDRINUSE)
            text += ": the port is already in use (is another demo service running?). Stop it, or give another port.";
        else if (reason != 0)
            text += ": " + std::string(std::strerror(reason)) + ".";
        throw std::runtime_error(text);
    }
    m_impl->thread = std::thread([impl = m_impl.get()] { impl->server.listen_after_bind(); });
    while (!m_impl->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

DemoService::~DemoService() {
    stop();
}

void DemoService::stop() {
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->stopping = true;
    }
    m_impl->released.notify_all();
    m_impl->server.stop();
    if (m_impl->thread.joinable()) m_impl->thread.join();
}

int DemoService::port() const {
    return m_impl->port;
}

std::string DemoService::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port());
}

void DemoService::set_token(std::string token) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->token = std::move(token);
}

void DemoService::set_dashboard(Json dashboard) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->dashboard = std::move(dashboard);
}

void DemoService::answer_with(const std::string& method, const std::string& path, DemoAnswer answer) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->answers[{method, path}] = std::move(answer);
}

void DemoService::delay(const std::string& method, const std::string& path, std::chrono::milliseconds delay) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->delays[{method, path}] = delay;
}

void DemoService::hold(const std::string& method, const std::string& path) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->held.insert({method, path});
}

void DemoService::release(const std::string& method, const std::string& path) {
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->held.erase({method, path});
    }
    m_impl->released.notify_all();
}

void DemoService::reset_answers() {
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->answers.clear();
        m_impl->delays.clear();
        m_impl->held.clear();
    }
    m_impl->released.notify_all();
}

std::vector<DemoRequest> DemoService::requests() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->log;
}

std::vector<DemoRequest> DemoService::requests_to(const std::string& method, const std::string& path) const {
    std::lock_guard lock(m_impl->mutex);
    std::vector<DemoRequest> matching;
    for (const DemoRequest& request : m_impl->log)
        if (request.method == method && request.path == path) matching.push_back(request);
    return matching;
}

void DemoService::clear_requests() {
    std::lock_guard lock(m_impl->mutex);
    m_impl->log.clear();
}

}  // namespace mirastel::demo
