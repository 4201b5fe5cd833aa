// The dashboard at N bookmarks: the program, signed in to a loopback service whose dashboard holds
// N bookmarks (pictures on a fifth of them), against the floor: the bare web view program drawing
// the first 40 cards of the same document with the same style sheet and a dozen lines of script.
// For each N: exec -> the first 40 cards shown, for both; from the arrival of the dashboard
// document, the time until the page stops adding cards and the longest time between two frames
// meanwhile; the median and worst search keystroke while two words are typed and erased again
// (filter + forced layout); a search for the last bookmark (its time, and whether its card is
// then on screen); and the memory (PSS) of the whole process tree, beside the program's own on its
// sign-in view. Beside each live start, an offline start: the program with the same dashboard
// kept from an earlier start and the service unreachable, timed from exec to its first screenful.
// Runs are interleaved; medians with their spread, and the floor ratios round by round.
// Usage: dashboard_bench [--runs N] [--settle-ms MS] [--bookmarks N,N,...] [--also PROGRAM]...
//        (under xvfb-run). --also adds another build of the program at every N, to compare two
//        builds in the same interleaving.

#include <openssl/evp.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "demo_service/demo_service.hpp"
#include "measure.hpp"
#include "search/kept_dashboard.hpp"

using namespace mirastel::bench;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

struct Options : RunOptions {
    std::vector<int> sizes{5000, 50000};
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

// Keeps `dashboard` in `home` as the program keeps the last dashboard it showed for `base_url`
// and the demo token.
void keep_copy(const std::filesystem::path& home, const std::string& base_url, const Json& dashboard) {
    const auto data_dir = home / "data/com.mirastel.desktop";
    std::filesystem::create_directories(data_dir);
    mirastel::search::KeptDashboardStore store(data_dir);
    if (!store.keep(base_url, sha256_hex(mirastel::demo::DemoService::demo_token), 1797239520000.0, dashboard))
        throw std::runtime_error("could not keep the dashboard for the offline start");
}

// How many cards count as the first screenful: about what the window shows of a large dashboard.
constexpr int first_cards = 40;

// Runs in the page at document start, in the program and in the floor alike: signs in, reports "shown" once the first
// cards are in the document, laid out and painted, and in the program then measures the search. `last_title` is the
// title of the dashboard's last bookmark.
std::string measuring_script(const std::string& base_url, int count, const std::string& last_title = "") {
    std::string script = R"JS(
localStorage.setItem("mirastel.config", JSON.stringify({ baseUrl: BASE_URL, token: TOKEN }));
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
    const arrivalOf = () => {
      const entry = performance.getEntriesByType("resource").find((e) => e.name.endsWith("/api/dashboard"));
      return entry ? entry.responseEnd : 0;
    };
    let seen = false;
    const observer = new MutationObserver(async () => {
      if (seen || cards.length < Math.min(FIRST_CARDS, EXPECTED)) return;
      seen = true;
      observer.disconnect();
      // In the document and laid out; painted once the frame after it begins.
      document.body.offsetHeight;
      await frame();
      await frame();
      // Also from the arrival of the dashboard document: the page's own part of it.
      post("shown " + (performance.now() - arrivalOf()).toFixed(3));
      if (FLOOR) return;
      // Until the page stops adding cards (none for half a second of frames), and the longest
      // time between two frames meanwhile.
      let last = performance.now(), longest = 0, count = cards.length, still = 0;
      while (still < 30) {
        await frame();
        const now = performance.now();
        longest = Math.max(longest, now - last);
        last = now;
        still = cards.length === count ? still + 1 : 0;
        count = cards.length;
      }
      post("settled " + (last - arrivalOf()).toFixed(3) + " " + longest.toFixed(3) + " " + count);
      const box = document.getElementById("search");
      const values = [];
      for (const word of WORDS) {
        for (let i = 1; i <= word.length; ++i) values.push(word.slice(0, i));
        for (let i = word.length - 1; i >= 0; --i) values.push(word.slice(0, i));
      }
      const search = (value) => {
        box.value = value;
        const start = performance.now();
        box.dispatchEvent(new Event("input"));
        document.body.offsetHeight;
        return performance.now() - start;
      };
      const times = [];
      for (const value of values) {
        times.push(search(value));
        await frame();
      }
      times.sort((a, b) => a - b);
      const median = times.length % 2 ? times[(times.length - 1) / 2]
                                       : (times[times.length / 2 - 1] + times[times.length / 2]) / 2;
      post("keys " + median.toFixed(3) + " " + times[times.length - 1].toFixed(3));
      // The last bookmark, looked for by its title: its card is in the grid and on screen.
      const took = search(LAST_TITLE.toLowerCase());
      await frame();
      const card = Array.from(cards).find((c) => c.querySelector(".title")?.textContent === LAST_TITLE);
      const where = card && card.offsetParent !== null ? card.getBoundingClientRect() : null;
      const onScreen = where !== null && where.bottom > 0 && where.top < innerHeight;
      post("last " + took.toFixed(3) + " " + (onScreen ? 1 : 0));
      search("");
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
    put("FIRST_CARDS", std::to_string(first_cards));
    put("FLOOR", base_url.empty() ? "true" : "false");
    put("LAST_TITLE", Json(last_title).dump());
    put("WORDS", Json(std::vector<std::string>(std::begin(typed_words), std::end(typed_words))).dump());
    return script;
}

// The floor's page: the page's style sheet, and a script that fetches the dashboard document from
// the service as the program does and builds its first cards as the program does (the same
// elements and classes), nothing else. Pictures come from the service, as the program's do.
class FloorPage {
public:
    explicit FloorPage(const std::string& base_url) {
        namespace fs = std::filesystem;
        fs::copy_file(fs::path(MIRASTEL_WEB_DIR) / "styles.css", m_dir.path() / "styles.css");
        mirastel::test::write_file(m_dir.path() / "index.html", R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="UTF-8">
  <meta name="viewport" content="width=device-width, initial-scale=1.0">
  <title>Mirastel</title>
  <link rel="stylesheet" href="styles.css">
</head>
<body>
  <section id="dashboard">
    <header class="topbar">
      <div class="brand"><span id="tenantName">Mirastel</span></div>
      <input id="search" type="search" placeholder="Search…" autocomplete="off">
    </header>
    <main id="grid"></main>
  </section>
  <script type="module" src="floor.js"></script>
</body>
</html>
)HTML");
        std::string script =
            R"JS(const answer = await fetch(BASE_URL + "/api/dashboard", { headers: { Authorization: "Bearer " + TOKEN } });
const data = await answer.json();
document.getElementById("tenantName").textContent = data.tenant.name;
const sections = document.createDocumentFragment();
let left = FIRST_CARDS;
for (const category of data.categories) {
  if (left === 0) break;
  const section = document.createElement("section");
  section.className = "category";
  const heading = document.createElement("h2");
  heading.textContent = category.title;
  const cards = document.createElement("div");
  cards.className = "cards";
  for (const bookmark of category.bookmarks.slice(0, left)) {
    const card = document.createElement("a");
    card.className = "bookmark";
    card.href = bookmark.url;
    card.target = "_blank";
    card.rel = "noopener";
    card.dataset.search = (bookmark.title + " " + bookmark.description).toLowerCase();
    card.title = bookmark.title + "\n" + bookmark.description;
    const tile = document.createElement("div");
    tile.className = "favicon";
    if (bookmark.image) {
      const picture = document.createElement("img");
      picture.alt = "";
      picture.src = BASE_URL + bookmark.image;
      tile.append(picture);
    } else {
      tile.textContent = bookmark.title[0].toUpperCase();
    }
    const meta = document.createElement("div");
    meta.className = "meta";
    const title = document.createElement("div");
    title.className = "title";
    title.textContent = bookmark.title;
    const description = document.createElement("div");
    description.className = "desc";
    description.textContent = bookmark.description;
    meta.append(title, description);
    card.append(tile, meta);
    cards.append(card);
    left--;
  }
  section.append(heading, cards);
  sections.append(section);
}
document.getElementById("grid").append(sections);
)JS";
        for (const auto& [name, value] :
             {std::pair<std::string, std::string>{"FIRST_CARDS", std::to_string(first_cards)},
              {"BASE_URL", Json(base_url).dump()},
              {"TOKEN", Json(mirastel::demo::DemoService::demo_token).dump()}})
            for (auto at = script.find(name); at != std::string::npos; at = script.find(name, at + value.size()))
                script.replace(at, name.size(), value);
        mirastel::test::write_file(m_dir.path() / "floor.js", script);
    }
    std::string directory() const { return m_dir.path().string(); }

private:
    mirastel::test::TempDir m_dir{"mirastel-floor"};
};

struct Size {
    int bookmarks = 0;  // 0: the sign-in view, signed out
    bool floor = false;
    std::string program = MIRASTEL_PROGRAM;
    std::string label;                     // "also-<i>" for another build
    std::vector<double> shown_ms;          // exec -> the first cards shown
    std::vector<double> arrival_shown_ms;  // the dashboard document's arrival -> the first cards shown
    std::vector<double> settled_ms, frame_ms, settled_cards, key_median_ms, key_worst_ms, last_ms, last_shown;
    std::vector<double> pss_mib, offline_start_ms;
};

double number_after(const std::string& text, std::size_t index) {
    std::istringstream words(text);
    std::string word;
    for (std::size_t i = 0; i <= index; ++i) words >> word;
    return std::stod(word);
}

// The last bookmark of dashboard_of(count), as the program shows its title.
std::string last_title_of(const Json& dashboard) {
    for (auto category = dashboard["categories"].rbegin(); category != dashboard["categories"].rend(); ++category)
        if (!(*category)["bookmarks"].empty()) return (*category)["bookmarks"].back()["title"].get<std::string>();
    return "";
}

// The program started offline: the service at `dead_url` is not listening, and the page has the
// dashboard kept from an earlier start. Exec -> its first cards shown from the copy.
bool measure_offline(Size& size, const Json& dashboard, const std::string& dead_url) {
    Launch launch{
        {size.program}, {}, MIRASTEL_PROBE, measuring_script(dead_url, size.bookmarks, last_title_of(dashboard))};
    Started started(launch, [&](const std::filesystem::path& home) { keep_copy(home, dead_url, dashboard); });
    if (!poll_until([&] { return started.event("shown").has_value(); }, [&] { started.read_events(3ms); }, 120s)) {
        std::cerr << size.bookmarks << " bookmarks offline: no first screen within 120 s\n";
        return false;
    }
    size.offline_start_ms.push_back(ms_between(started.exec_ns(), started.event("shown")->at_ns));
    return true;
}

bool measure(Size& size, mirastel::demo::DemoService& service, SignInPaintWatch& watch, const Options& options,
             const std::string& dead_url) {
    const Json dashboard = dashboard_of(size.bookmarks);
    service.set_dashboard(dashboard);
    std::optional<FloorPage> floor;
    Launch launch;
    launch.probe_library = MIRASTEL_PROBE;
    if (size.floor) {
        floor.emplace(service.base_url());
        // Drawn as the program draws: no GPU compositing, no OpenGL in the toolkit, no DMA-BUF
        // buffers for the view (the program's own defaults for itself).
        launch.argv = {MIRASTEL_BARE, "--cpu-drawing", "--scheme", "mirastel", floor->directory()};
        launch.env = {{"GDK_GL", "disable"}, {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}};
        launch.probe_script = measuring_script("", size.bookmarks);
    } else {
        if (size.bookmarks && !measure_offline(size, dashboard, dead_url)) return false;
        launch.argv = {size.program};
        launch.probe_script = measuring_script(service.base_url(), size.bookmarks, last_title_of(dashboard));
    }
    Started started(launch);
    bool painted = false;
    const char* end = size.floor ? "shown" : "done";
    const bool settled = poll_until([&] { return size.bookmarks ? started.event(end).has_value() : painted; },
                                    [&] {
                                        started.read_events(3ms);
                                        if (!size.bookmarks && !painted) painted = watch.painted();
                                    },
                                    120s);
    if (!settled) {
        std::cerr << size.bookmarks << " bookmarks" << (size.floor ? " (floor)" : "")
                  << ": the page did not finish within 120 s\n";
        return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(options.settle_ms));
    if (size.bookmarks) {
        const auto shown = *started.event("shown");
        size.shown_ms.push_back(ms_between(started.exec_ns(), shown.at_ns));
        size.arrival_shown_ms.push_back(number_after(shown.text, 1));
    }
    if (size.bookmarks && !size.floor) {
        const auto settled_event = *started.event("settled ");
        const auto keys = *started.event("keys ");
        const auto last = *started.event("last ");
        size.settled_ms.push_back(number_after(settled_event.text, 1));
        size.frame_ms.push_back(number_after(settled_event.text, 2));
        size.settled_cards.push_back(number_after(settled_event.text, 3));
        size.key_median_ms.push_back(number_after(keys.text, 1));
        size.key_worst_ms.push_back(number_after(keys.text, 2));
        size.last_ms.push_back(number_after(last.text, 1));
        size.last_shown.push_back(number_after(last.text, 2));
    }
    size.pss_mib.push_back(static_cast<double>(pss_kib_of_tree(started.pid())) / 1024.0);
    return true;
}

// Ratios of `mine` to `theirs` run by run, as median [min-max].
std::string per_round(const std::vector<double>& mine, const std::vector<double>& theirs) {
    std::vector<double> ratios;
    for (std::size_t run = 0; run < mine.size() && run < theirs.size(); ++run)
        ratios.push_back(mine[run] / theirs[run]);
    return format(spread_of(ratios), 2);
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
    // The sign-in view, then for each N the program and its floor, then the other builds.
    std::vector<Size> sizes(1);
    for (int bookmarks : options.sizes) {
        Size program, floor;
        program.bookmarks = floor.bookmarks = bookmarks;
        floor.floor = true;
        sizes.push_back(program);
        sizes.push_back(floor);
    }
    for (std::size_t o = 0; o < options.others.size(); ++o)
        for (int bookmarks : options.sizes) {
            Size other;
            other.bookmarks = bookmarks;
            other.program = options.others[o];
            other.label = "also-" + std::to_string(o + 1) + " " + std::to_string(bookmarks);
            sizes.push_back(std::move(other));
        }

    // A first round that is not counted: the first start of each program loads its files from the
    // disk, and the first on the session bus has the accessibility bus started.
    {
        std::vector<Size> warm_up = sizes;
        for (auto& size : warm_up)
            if (!measure(size, service, watch, options, dead_url)) return 1;
    }
    for (int run = 0; run < options.runs; ++run)
        for (std::size_t k = 0; k < sizes.size(); ++k)
            if (!measure(sizes[(k + static_cast<std::size_t>(run)) % sizes.size()], service, watch, options, dead_url))
                return 1;

    const double sign_in = spread_of(sizes[0].pss_mib).median;
    std::printf("dashboard, %d interleaved runs each, median [min-max]; typed words %s; first screenful %d cards\n",
                options.runs,
                Json(std::vector<std::string>(std::begin(typed_words), std::end(typed_words))).dump().c_str(),
                first_cards);
    std::printf("%-14s %20s %20s %20s %18s %14s %20s %20s %18s %6s %20s %20s %10s\n", "bookmarks", "exec -> shown ms",
                "arrival -> shown ms", "settled ms", "longest frame ms", "cards built", "keystroke median ms",
                "keystroke worst ms", "last found ms", "shown", "offline start ms", "PSS MiB", "- sign-in");
    for (const auto& s : sizes) {
        char delta[32];
        std::snprintf(delta, sizeof delta, "%+.1f", spread_of(s.pss_mib).median - sign_in);
        const std::string name = !s.label.empty() ? s.label
                                 : s.bookmarks    ? std::to_string(s.bookmarks) + (s.floor ? " floor" : "")
                                                  : "sign-in";
        int shown = 0;
        for (double value : s.last_shown) shown += value > 0;
        const std::string shown_text =
            s.last_shown.empty() ? "-" : std::to_string(shown) + "/" + std::to_string(s.last_shown.size());
        std::printf("%-14s %20s %20s %20s %18s %14s %20s %20s %18s %6s %20s %20s %10s\n", name.c_str(),
                    format(spread_of(s.shown_ms), 0).c_str(), format(spread_of(s.arrival_shown_ms), 0).c_str(),
                    format(spread_of(s.settled_ms), 0).c_str(), format(spread_of(s.frame_ms), 0).c_str(),
                    format(spread_of(s.settled_cards), 0).c_str(), format(spread_of(s.key_median_ms), 1).c_str(),
                    format(spread_of(s.key_worst_ms), 0).c_str(), format(spread_of(s.last_ms), 1).c_str(),
                    shown_text.c_str(), format(spread_of(s.offline_start_ms), 0).c_str(),
                    format(spread_of(s.pss_mib)).c_str(), s.bookmarks && !s.floor ? delta : "");
    }
    // The program against its floor: the ratio of the medians, and the ratio taken round by round
    // (the two runs of a round follow each other, so what slows the machine for a while slows both).
    for (std::size_t i = 1; i + 1 < sizes.size(); ++i) {
        const auto& program = sizes[i];
        const auto& floor = sizes[i + 1];
        if (!floor.floor || program.floor || !program.label.empty()) continue;
        std::printf("%d: exec -> shown, program / floor %.2fx; per round %s; arrival -> shown per round %s\n",
                    program.bookmarks, spread_of(program.shown_ms).median / spread_of(floor.shown_ms).median,
                    per_round(program.shown_ms, floor.shown_ms).c_str(),
                    per_round(program.arrival_shown_ms, floor.arrival_shown_ms).c_str());
    }
    return 0;
}
