// Start-up side by side: the program, a bare GTK 3 + WebKitGTK 4.1 program serving the same page
// files over a custom scheme, and Chromium --app on the same files over loopback HTTP. For each:
// exec -> page load finished, exec -> first paint of the sign-in view, and the memory (PSS) of the
// whole process tree once the view has settled. Runs are interleaved; medians with their spread
// and the ratios of the medians are printed from the same run.
// Usage: startup_bench [--runs N] [--settle-ms MS] [--no-chromium] [--also PROGRAM]...
//        (under xvfb-run). --also adds another build of the program, to compare two builds.

#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

#include "measure.hpp"

using namespace mirastel::bench;
using namespace std::chrono_literals;

namespace {

struct Options : RunOptions {
    bool chromium = true;
    std::vector<std::string> others;  // further builds of the program, to compare with this one
};

Options parse(int argc, char** argv) {
    Options options;
    options.runs = 9;
    parse_arguments(
        argc, argv, options,
        [&](const std::string& arg, const char* next) {
            if (arg == "--no-chromium") {
                options.chromium = false;
                return 1;
            }
            if (arg != "--also" || !next) return 0;
            options.others.push_back(next);
            return 2;
        },
        "Usage: startup_bench [--runs N] [--settle-ms MS] [--no-chromium] [--also PROGRAM]...");
    return options;
}

// The page files over loopback HTTP for the browser. Its copy of index.html gains one line that
// reports the load event back, the browser's counterpart of the engine's "load finished".
class PageSite {
public:
    PageSite() {
        auto index = mirastel::test::read_file(std::string(MIRASTEL_WEB_DIR) + "/index.html");
        const std::string report =
            "<script>addEventListener('load', () => fetch('/__loaded', {method: 'POST'}));</script>\n";
        index.insert(index.rfind("</body>"), report);
        m_server.Get("/start.html", [index](const httplib::Request&, httplib::Response& response) {
            response.set_content(index, "text/html");
        });
        m_server.Post("/__loaded", [this](const httplib::Request&, httplib::Response& response) {
            m_loaded_ns.store(now_ns());
            response.status = 204;
        });
        m_server.set_mount_point("/", MIRASTEL_WEB_DIR);
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~PageSite() {
        m_server.stop();
        m_thread.join();
    }
    // The page with its report. The other files come from web/ as they are.
    std::string address() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/start.html"; }
    void reset() { m_loaded_ns.store(0); }
    std::int64_t loaded_ns() const { return m_loaded_ns.load(); }

private:
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    std::atomic<std::int64_t> m_loaded_ns{0};
};

struct Contender {
    std::string name;
    Launch launch;
    bool via_site = false;  // the browser: load reported by the site, not by the probe
    std::vector<double> start_ms, load_ms, paint_ms, pss_mib;
};

bool measure(Contender& contender, PageSite& site, SignInPaintWatch& watch, const Options& options) {
    site.reset();
    Started started(contender.launch);
    std::optional<std::int64_t> loaded, painted;
    const bool settled = poll_until([&] { return loaded && painted; },
                                    [&] {
                                        started.read_events(3ms);
                                        if (!loaded) {
                                            if (contender.via_site && site.loaded_ns()) loaded = site.loaded_ns();
                                            if (const auto event = started.event("load-finished"))
                                                loaded = event->at_ns;
                                        }
                                        if (!painted && watch.painted()) painted = now_ns();
                                    },
                                    30s);
    if (!settled) {
        std::cerr << contender.name << ": no " << (loaded ? "sign-in view" : "load") << " within 30 s\n";
        return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(options.settle_ms));
    if (const auto started_load = started.event("load-started"))
        contender.start_ms.push_back(ms_between(started.exec_ns(), started_load->at_ns));
    contender.load_ms.push_back(ms_between(started.exec_ns(), *loaded));
    contender.paint_ms.push_back(ms_between(started.exec_ns(), *painted));
    contender.pss_mib.push_back(static_cast<double>(pss_kib_of_tree(started.pid())) / 1024.0);
    return true;
}

std::string ratio(double a, double b) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2fx", a / b);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    PageSite site;
    SessionBus bus;
    SignInPaintWatch watch;

    std::vector<Contender> contenders;
    contenders.push_back({"program", {{MIRASTEL_PROGRAM}, {}, MIRASTEL_PROBE, ""}, false, {}, {}, {}, {}});
    contenders.push_back({"bare", {{MIRASTEL_BARE, MIRASTEL_WEB_DIR}, {}, MIRASTEL_PROBE, ""}, false, {}, {}, {}, {}});
    for (std::size_t i = 0; i < options.others.size(); ++i)
        contenders.push_back(
            {"also-" + std::to_string(i + 1), {{options.others[i]}, {}, MIRASTEL_PROBE, ""}, false, {}, {}, {}, {}});
    if (options.chromium) {
        // A new empty profile per run (the private HOME), no sandbox as root, no GPU under Xvfb,
        // and nothing in the background that would reach the network.
        contenders.push_back(
            {"chromium",
             {{"chromium", "--app=" + site.address(), "--no-sandbox", "--disable-gpu", "--disable-quic",
               "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync",
               "--window-size=1100,760", "--user-data-dir={HOME}/profile"},
              {},
              "",
              ""},
             true,
             {},
             {},
             {},
             {}});
    }

    for (int run = 0; run < options.runs; ++run) {
        // Interleaved, and each round starts with a different contender.
        for (std::size_t k = 0; k < contenders.size(); ++k) {
            auto& contender = contenders[(k + static_cast<std::size_t>(run)) % contenders.size()];
            if (!measure(contender, site, watch, options)) return 1;
        }
    }

    std::printf("start-up, %d interleaved runs each, median [min-max]\n", options.runs);
    std::printf("%-10s %26s %26s %26s %26s\n", "", "exec -> load started ms", "exec -> load finished ms",
                "exec -> sign-in painted ms", "PSS of the tree MiB");
    for (const auto& c : contenders)
        std::printf("%-10s %26s %26s %26s %26s\n", c.name.c_str(), format(spread_of(c.start_ms)).c_str(),
                    format(spread_of(c.load_ms)).c_str(), format(spread_of(c.paint_ms)).c_str(),
                    format(spread_of(c.pss_mib)).c_str());
    const auto& program = contenders[0];
    for (std::size_t i = 1; i < contenders.size(); ++i) {
        const auto& other = contenders[i];
        std::printf("program / %-8s load %s, paint %s, PSS %s\n", other.name.c_str(),
                    ratio(spread_of(program.load_ms).median, spread_of(other.load_ms).median).c_str(),
                    ratio(spread_of(program.paint_ms).median, spread_of(other.paint_ms).median).c_str(),
                    ratio(spread_of(program.pss_mib).median, spread_of(other.pss_mib).median).c_str());
    }
    // The same ratios taken round by round: the two runs of a round follow each other, so what
    // slows the machine for a while slows both, and the ratio's spread shows how sure it is.
    for (std::size_t i = 1; i < contenders.size(); ++i) {
        const auto& other = contenders[i];
        const auto per_round = [&](const std::vector<double>& mine, const std::vector<double>& theirs) {
            std::vector<double> ratios;
            for (std::size_t run = 0; run < mine.size() && run < theirs.size(); ++run)
                ratios.push_back(mine[run] / theirs[run]);
            return format(spread_of(ratios), 2);
        };
        std::printf("program / %-8s per round, median [min-max]: load %s, paint %s\n", other.name.c_str(),
                    per_round(program.load_ms, other.load_ms).c_str(),
                    per_round(program.paint_ms, other.paint_ms).c_str());
    }
    return 0;
}
