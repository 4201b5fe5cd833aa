// The desktop-search service at N bookmarks (default 50,000): the first answer to
// GetInitialResultSet when the service is not running (the bus starts it), the first
// GetResultMetas after it (which makes the table of ids), round trips on the running service,
// and the service's resident memory after answering. Each run starts a private session bus that
// starts the service from the build tree's .service file.
//
//   search_bench [--runs 9] [--bookmarks 50000] [--calls 200]

#include <gio/gio.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "harness/activation_bus.hpp"
#include "harness/temp_dir.hpp"
#include "measure.hpp"
#include "search/kept_dashboard.hpp"
#include "search/search_service.hpp"

namespace {

using namespace mirastel;
using Clock = std::chrono::steady_clock;

Json dashboard(int bookmarks) {
    const int per_category = 100;
    Json categories = Json::array();
    for (int i = 0; i < bookmarks; ++i) {
        if (i % per_category == 0)
            categories.push_back(
                {{"title", "Category " + std::to_string(i / per_category)}, {"bookmarks", Json::array()}});
        categories.back()["bookmarks"].push_back(
            {{"title", "Bookmark " + std::to_string(i) + (i % 7 ? " reports" : " payroll")},
             {"url", "https://example.org/" + std::to_string(i)},
             {"description", "A bookmark of the benchmark, number " + std::to_string(i)}});
    }
    return {{"tenant", {{"name", "Bench"}}}, {"categories", categories}};
}

double rss_mib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
    return 0;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 9;
    int bookmarks = 50000;
    int calls = 200;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--bookmarks") == 0) bookmarks = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--calls") == 0) calls = std::atoi(argv[i + 1]);
    }
    test::TempDir home("mirastel-search-bench");
    search::KeptDashboardStore store(home / "data/com.mirastel.desktop");
    std::filesystem::create_directories(home / "data/com.mirastel.desktop");
    if (!store.keep("https://app.example.org", std::string(64, 'a'), 0, dashboard(bookmarks))) {
        std::fprintf(stderr, "could not write the kept dashboard\n");
        return 1;
    }
    const auto call = [](test::ActivationBus& bus, const char* word) {
        GVariantBuilder terms;
        g_variant_builder_init(&terms, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&terms, "s", word);
        return bus.call(search::kSearchBusName, search::kGnomeObjectPath, "org.gnome.Shell.SearchProvider2",
                        "GetInitialResultSet", g_variant_new("(as)", &terms));
    };
    const auto metas = [](test::ActivationBus& bus, GVariant* ids) {
        return bus.call(search::kSearchBusName, search::kGnomeObjectPath, "org.gnome.Shell.SearchProvider2",
                        "GetResultMetas", g_variant_new("(@as)", ids));
    };
    std::vector<double> first, first_metas, warm, warm_metas, rss;
    for (int run = 0; run < runs; ++run) {
        test::ActivationBus bus({{"XDG_DATA_HOME", (home / "data").string()}, {"HOME", home.path().string()}});
        const auto start = Clock::now();
        const auto ids = call(bus, "payroll");
        if (!ids) {
            std::fprintf(stderr, "the service did not answer\n");
            return 1;
        }
        first.push_back(ms_since(start));
        // At once, as the shell asks for what it shows.
        GVariantPtr id_list(g_variant_get_child_value(ids.get(), 0));
        const auto metas_start = Clock::now();
        if (!metas(bus, id_list.get())) {
            std::fprintf(stderr, "the service did not describe its results\n");
            return 1;
        }
        first_metas.push_back(ms_since(metas_start));
        const char* words[] = {"payroll", "rep", "bookmark 42", "nothing"};
        for (int i = 0; i < calls; ++i) {
            const auto at = Clock::now();
            call(bus, words[i % 4]);
            warm.push_back(ms_since(at));
            const auto metas_at = Clock::now();
            metas(bus, id_list.get());
            warm_metas.push_back(ms_since(metas_at));
        }
        rss.push_back(rss_mib(bus.owner_pid(search::kSearchBusName)));
    }
    std::printf("desktop search at %d bookmarks, %d runs (median [min-max])\n", bookmarks, runs);
    std::printf("  first answer after activation  %s ms   (target <= 100 ms)\n",
                bench::format(bench::spread_of(first), 1).c_str());
    std::printf("  first GetResultMetas after it  %s ms\n", bench::format(bench::spread_of(first_metas), 1).c_str());
    std::printf("  warm GetInitialResultSet       %s ms   (target <= 2 ms)\n",
                bench::format(bench::spread_of(warm), 2).c_str());
    std::printf("  warm GetResultMetas (10 ids)   %s ms\n", bench::format(bench::spread_of(warm_metas), 2).c_str());
    std::printf("  service RSS                    %s MiB  (target <= 32 MiB)\n",
                bench::format(bench::spread_of(rss), 1).c_str());
    return 0;
}
