// The dashboard at N bookmarks: the program, signed in to a loopback service whose dashboard holds
// N bookmarks (pictures on a fifth of them), against the same program on its sign-in view. For
// each N: exec -> all cards in the document; from the moment the dashboard document has arrived,
// the time until the first screenful is built and laid out, the time until every card is, and
// the longest time between two frames meanwhile; the median and worst search keystroke while two
// words are typed and erased again (filter + forced layout); and the memory (PSS) of the whole
// process tree. Beside each live start, an offline start: the same program with the same
// dashboard kept from an earlier start and the service unreachable, timed from exec to its first
// screenful, as is the live start. Runs are interleaved; medians with their spread.
// Usage: dashboard_bench [--runs N] [--settle-ms MS] [--bookmarks N,N,...] [--also PROGRAM]...
//        (under xvfb-run). --also adds another build of the program at every N, to compare two
//        builds in the same interleaving.

#include <openssl/evp.h>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "demo_service/demo_service.hpp"
#include "measure.hpp"

using namespace mirastel::bench;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

struct Options : RunOptions {
    std::vector<int> sizes{100, 1000, 5000};
    std::vector<std::string> others;
};

Options parse(int argc, char** argv) {
    Options options;
    options.runs = 5;
    parse_arguments(
        argc, argv, options,
        [&](const std::string& arg, const char* next) {
            if (!next) return 0;
            if (arg == "--also") {
                options.others.emplace_back(next);
                return 2;
            }
            if (arg != "--bookmarks") return 0;
            options.sizes.clear();
            std::istringstream list(next);
            for (std::string item; std::getline(list, item, ',');) options.sizes.push_back(std::stoi(item));
            return 2;
        },
        "Usage: dashboard_bench [--runs N] [--settle-ms MS] [--bookmarks N,N,...] [--also PROGRAM]...");
    return options;
}

// The words typed into the search box, each letter by letter, then erased letter by letter. The
// second narrows the dashboard as a person does: each of its first letters hides a large share of
// the cards still displayed (at 5,000 bookmarks "h" leaves 68% of them, "hi" 53%, "hir" 31%).
constexpr const char* typed_words[] = {"roadmap", "hiring"};

// A team's dashboard of `count` bookmarks in about sqrt(count) categories, with titles and
// descriptions drawn from a fixed vocabulary (so that the typed word matches some of them) and
// pictures on every fifth bookmark.
Json dashboard_of(int count) {
    static const char* words[] = {"team",    "roadmap", "design",   "release", "budget",  "customer", "handbook",
                                  "metrics", "sprint",  "vendor",   "travel",  "support", "security", "hiring",
                                  "archive", "notes",   "planning", "reports", "wiki",    "calendar", "status"};
    constexpr std::size_t vocabulary = sizeof words / sizeof *words;
    const int categories = std::max(1, static_cast<int>(std::lround(std::sqrt(count))));
    Json result{{"tenant", {{"name", "Benchmark Team"}}}, {"categories", Json::array()}};
    unsigned state = 12345;
    auto next = [&state] { return (state = state * 1103515245U + 12345U) >> 8; };
    for (int c = 0; c < categories; ++c) {
        Json category{{"title", std::string("Category ") + words[c % vocabulary] + " " + std::to_string(c)},
                      {"bookmarks", Json::array()}};
        const int first = count * c / categories, last = count * (c + 1) / categories;
        for (int i = first; i < last; ++i) {
            std::string title =
                std::string(words[next() % vocabulary]) + " " + words[next() % vocabulary] + " " + std::to_string(i);
            title[0] = static_cast<char>(std::toupper(title[0]));
            std::string description;
            for (unsigned w = 0, n = 4 + next() % 4; w < n; ++w)
                description += std::string(w ? " " : "") + words[next() % vocabulary];
            Json bookmark{{"title", title},
                          {"url", "https://bookmarks.example/" + std::to_string(i)},
                          {"description", description}};
            if (i % 5 == 0) bookmark["image"] = "/images/b" + std::to_string(i) + (i % 10 ? ".png" : ".svg");
            category["bookmarks"].push_back(bookmark);
        }
        result["categories"].push_back(category);
    }
    return result;
}

std::string sha256_hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    char byte[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(byte, sizeof byte, "%02x", digest[i]);
        hex += byte;
    }
    return hex;
}

// The page's kept copy of `dashboard` for `base_url` and the demo token: key and record.
std::pair<std::string, std::string> kept_copy(const std::string& base_url, const Json& dashboard) {
    return {"mirastel.dashboard:" + base_url + "#" + sha256_hex(mirastel::demo::DemoService::demo_token),
            Json{{"format", 1}, {"fetchedAt", 1797239520000.0}, {"document", dashboard}}.dump()};
}

// Runs in the page at document start: signs in (with a kept copy of the dashboard when `copy` is
// given), then measures once the grid holds every card. Without a copy the first screenful is
// timed from the arrival of the dashboard document, with one from the start of the page.
std::string measuring_script(const std::string& base_url, int count,
                             const std::optional<std::pair<std::string, std::string>>& copy = std::nullopt) {
    std::string script = R"JS(
localStorage.setItem("mirastel.config", JSON.stringify({ baseUrl: BASE_URL, token: TOKEN }));
if (COPY_KEY) localStorage.setItem(COPY_KEY, COPY_RECORD);
(() => {
  const post = (text) => window.webkit.messageHandlers.probe.postMessage(text);
  const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
  // The sign-in run reports too, so that both runs carry the cost of the probe's messages (the
  // program's process reads them with its own script engine).
  if (EXPECTED === 0) {
    document.addEventListener("DOMContentLoaded", () => post("signed out"));
    return;
  }
  document.addEventListener("DOMContentLoaded", () => {
    const grid = document.getElementById("grid");
    const cards = grid.getElementsByClassName("bookmark");
    let arrival = 0;
    let frames = null;
    const observer = new MutationObserver(async () => {
      if (!frames) {
        // The first cards are in: the first screenful, laid out.
        const built = performance.now();
        document.body.offsetHeight;
        const laidOut = performance.now();
        arrival = COPY_KEY ? 0 : performance.getEntriesByType("resource").find((e) => e.name.endsWith("/api/dashboard")).responseEnd;
        post("first " + (laidOut - arrival).toFixed(3) + " " + (built - arrival).toFixed(3));
        // The longest time between two frames until every card is in.
        frames = { last: performance.now(), longest: 0, running: true };
        const tick = (now) => {
          frames.longest = Math.max(frames.longest, now - frames.last);
          frames.last = now;
          if (frames.running) requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
      }
      if (cards.length < EXPECTED) return;
      observer.disconnect();
      const built = performance.now();
      document.body.offsetHeight;
      const laidOut = performance.now();
      await frame();
      frames.running = false;
      post("cards " + (laidOut - arrival).toFixed(3) + " " + (built - arrival).toFixed(3) + " " + frames.longest.toFixed(3));
      await frame();
      await frame();
      const box = document.getElementById("search");
      const values = [];
      for (const word of WORDS) {
        for (let i = 1; i <= word.length; ++i) values.push(word.slice(0, i));
        for (let i = word.length - 1; i >= 0; --i) values.push(word.slice(0, i));
      }
      const times = [];
      for (const value of values) {
        box.value = value;
        const start = performance.now();
        box.dispatchEvent(new Event("input"));
        document.body.offsetHeight;
        times.push(performance.now() - start);
        await frame();
      }
      times.sort((a, b) => a - b);
      const median = times.length % 2 ? times[(times.length - 1) / 2]
                                       : (times[times.length / 2 - 1] + times[times.length / 2]) / 2;
      post("keys " + median.toFixed(3) + " " + times[times.length - 1].toFixed(3));
      await frame();
      post("done");
    });
    observer.observe(grid, { childList: true, subtree: true });
  });
})();
)JS";
    auto put = [&script](const std::string& name, const std::string& value) {
        for (auto at = script.find(name); at != std::string::npos; at = script.find(name, at + value.size()))
            script.replace(at, name.size(), value);
    };
    put("BASE_URL", Json(base_url).dump());
    put("TOKEN", Json(count ? mirastel::demo::DemoService::demo_token : "").dump());
    put("EXPECTED", std::to_string(count));
    put("WORDS", Json(std::vector<std::string>(std::begin(typed_words), std::end(typed_words))).dump());
    put("COPY_KEY", copy ? Json(copy->first).dump() : "null");
    put("COPY_RECORD", copy ? Json(copy->second).dump() : "null");
    return script;
}

struct Size {
    int bookmarks = 0;  // 0: the sign-in view, signed out
    std::string program = MIRASTEL_PROGRAM;
    std::string label;  // "also-<i>" for another build
    std::vector<double> cards_ms, first_ms, render_ms, frame_ms, key_median_ms, key_worst_ms, pss_mib;
    std::vector<double> live_start_ms, offline_start_ms;  // exec -> first screenful
};

double number_after(const std::string& text, std::size_t index) {
    std::istringstream words(text);
    std::string word;
    for (std::size_t i = 0; i <= index; ++i) words >> word;
    return std::stod(word);
}

// The program started offline: the service at `dead_url` is not listening, and the page has the
// dashboard kept from an earlier start. Exec -> its first screenful from the copy.
bool measure_offline(Size& size, const std::string& dead_url) {
    Launch launch{{size.program},
                  {},
                  MIRASTEL_PROBE,
                  measuring_script(dead_url, size.bookmarks, kept_copy(dead_url, dashboard_of(size.bookmarks)))};
    Started started(launch);
    if (!poll_until([&] { return started.event("first ").has_value(); }, [&] { started.read_events(3ms); }, 120s)) {
        std::cerr << size.bookmarks << " bookmarks offline: no first screen within 120 s\n";
        return false;
    }
    size.offline_start_ms.push_back(ms_between(started.exec_ns(), started.event("first ")->at_ns));
    return true;
}

bool measure(Size& size, mirastel::demo::DemoService& service, SignInPaintWatch& watch, const Options& options,
             const std::string& dead_url) {
    if (size.bookmarks && !measure_offline(size, dead_url)) return false;
    service.set_dashboard(dashboard_of(size.bookmarks));
    Launch launch{{size.program}, {}, MIRASTEL_PROBE, measuring_script(service.base_url(), size.bookmarks)};
    Started started(launch);
    bool painted = false;
    const bool settled = poll_until([&] { return size.bookmarks ? started.event("done").has_value() : painted; },
                                    [&] {
                                        started.read_events(3ms);
                                        if (!size.bookmarks && !painted) painted = watch.painted();
                                    },
                                    120s);
    if (!settled) {
        std::cerr << size.bookmarks << " bookmarks: the page did not finish within 120 s\n";
        return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(options.settle_ms));
    if (size.bookmarks) {
        const auto first = *started.event("first ");
        const auto cards = *started.event("cards ");
        const auto keys = *started.event("keys ");
        size.cards_ms.push_back(ms_between(started.exec_ns(), cards.at_ns));
        size.live_start_ms.push_back(ms_between(started.exec_ns(), first.at_ns));
        size.first_ms.push_back(number_after(first.text, 1));
        size.render_ms.push_back(number_after(cards.text, 1));
        size.frame_ms.push_back(number_after(cards.text, 3));
        size.key_median_ms.push_back(number_after(keys.text, 1));
        size.key_worst_ms.push_back(number_after(keys.text, 2));
    }
    size.pss_mib.push_back(static_cast<double>(pss_kib_of_tree(started.pid())) / 1024.0);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    mirastel::demo::DemoService service;
    // An address where nothing listens, for the offline starts.
    mirastel::demo::DemoService stopped;
    const std::string dead_url = stopped.base_url();
    stopped.stop();
    SessionBus bus;
    SignInPaintWatch watch;
    std::vector<Size> sizes(options.sizes.size() + 1);
    for (std::size_t i = 0; i < options.sizes.size(); ++i) sizes[i + 1].bookmarks = options.sizes[i];
    for (std::size_t o = 0; o < options.others.size(); ++o)
        for (int bookmarks : options.sizes) {
            Size other;
            other.bookmarks = bookmarks;
            other.program = options.others[o];
            other.label = "also-" + std::to_string(o + 1) + " " + std::to_string(bookmarks);
            sizes.push_back(std::move(other));
        }

    for (int run = 0; run < options.runs; ++run)
        for (std::size_t k = 0; k < sizes.size(); ++k)
            if (!measure(sizes[(k + static_cast<std::size_t>(run)) % sizes.size()], service, watch, options, dead_url))
                return 1;

    const double sign_in = spread_of(sizes[0].pss_mib).median;
    std::printf("dashboard, %d interleaved runs each, median [min-max]; typed words %s\n", options.runs,
                Json(std::vector<std::string>(std::begin(typed_words), std::end(typed_words))).dump().c_str());
    std::printf("%-12s %20s %20s %20s %20s %20s %20s %20s %20s %20s %10s\n", "bookmarks", "exec -> all cards ms",
                "first screen ms", "all cards ms", "longest frame ms", "keystroke median ms", "keystroke worst ms",
                "live start ms", "offline start ms", "PSS MiB", "PSS - sign-in");
    for (const auto& s : sizes) {
        char delta[32];
        std::snprintf(delta, sizeof delta, "%+.1f", spread_of(s.pss_mib).median - sign_in);
        std::printf("%-12s %20s %20s %20s %20s %20s %20s %20s %20s %20s %10s\n",
                    !s.label.empty() ? s.label.c_str()
                    : s.bookmarks    ? std::to_string(s.bookmarks).c_str()
                                     : "sign-in",
                    format(spread_of(s.cards_ms), 0).c_str(), format(spread_of(s.first_ms), 0).c_str(),
                    format(spread_of(s.render_ms), 0).c_str(), format(spread_of(s.frame_ms), 0).c_str(),
                    format(spread_of(s.key_median_ms), 1).c_str(), format(spread_of(s.key_worst_ms), 0).c_str(),
                    format(spread_of(s.live_start_ms), 0).c_str(), format(spread_of(s.offline_start_ms), 0).c_str(),
                    format(spread_of(s.pss_mib)).c_str(), s.bookmarks ? delta : "");
    }
    return 0;
}
