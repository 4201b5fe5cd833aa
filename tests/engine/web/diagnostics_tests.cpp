// MIRASTEL_LOG=debug in the real engine: the page's console messages and the updater's steps
// reach standard error, and neither the access token nor the bridge key ever does.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "app/product.hpp"
#include "harness/temp_dir.hpp"
#include "web_page.hpp"

namespace mirastel::test::web {
namespace {

using Json = bridge::Json;
using namespace std::chrono_literals;

// Sends this process's standard error into a file while it lives.
class CapturedStderr {
public:
    CapturedStderr() {
        std::fflush(stderr);
        m_saved = ::dup(STDERR_FILENO);
        std::FILE* file = std::fopen(m_file.c_str(), "w");
        ::dup2(::fileno(file), STDERR_FILENO);
        std::fclose(file);
    }
    ~CapturedStderr() { restore(); }
    std::string text() {
        std::fflush(stderr);
        return read_file(m_file);
    }
    void restore() {
        if (m_saved < 0) return;
        std::fflush(stderr);
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        m_saved = -1;
    }

private:
    TempDir m_dir{"mirastel-stderr"};
    std::filesystem::path m_file = m_dir / "stderr";
    int m_saved = -1;
};

EngineOptions debug_options(const std::string& stored, bool debug) {
    EngineOptions options = page_options(stored);
    if (debug) options.environment["MIRASTEL_LOG"] = "debug";
    // An update site on a closed loopback port: the check fails at once, without a network.
    auto config = app::assemble_product_config();
    EXPECT_TRUE(config.has_value());
    Json settings = config->updater_settings;
    settings["endpoints"] = Json::array({"https://127.0.0.1:1/download/latest/update-{{target}}-{{arch}}.json"});
    options.updater_settings = settings;
    return options;
}

class Diagnostics : public WebPageTest {
protected:
    // Opens the page signed in, lets it and the updater write what they write, and returns
    // standard error.
    std::string run(bool debug) {
        CapturedStderr captured;
        page = std::make_unique<EngineHarness>(debug_options(signed_in_record(), debug));
        EXPECT_TRUE(wait_for_view());
        const std::string key = page->bridge_key();
        page->eval(
            "console.log('probe: stored', localStorage.getItem('mirastel.config'));"
            "console.warn('probe: key', " +
            js(key) +
            ");"
            "console.error('probe: header', 'Authorization: Bearer ' + " +
            js(DemoService::demo_token) +
            ");"
            "console.info('probe: object', { nested: { token: " +
            js(DemoService::demo_token) + " } });");
        EXPECT_TRUE(page->eval_error("await __HOST__.updater.check();", 20s).has_value());
        page->eval("setTimeout(() => { throw new Error('probe: uncaught'); }, 0);");
        page->spin(300ms);
        std::string text = captured.text();
        captured.restore();
        EXPECT_EQ(text.find(DemoService::demo_token), std::string::npos) << text;
        EXPECT_EQ(text.find(key), std::string::npos) << text;
        return text;
    }
};

TEST_F(Diagnostics, DebugLogWritesThePageAndTheUpdaterButNoSecret) {
    const std::string text = run(true);
    for (const std::string part : {
             "mirastel: page: log: probe: stored",
             "mirastel: page: warn: probe: key [hidden]",
             "mirastel: page: error: probe: header Authorization: Bearer [token]",
             "mirastel: page: info: probe: object",
             "probe: uncaught",
             "mirastel: updater: asking https://127.0.0.1:1/download/latest/update-",
             "mirastel: updater: check failed: ",
         })
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    EXPECT_EQ(text.find("mst_"), std::string::npos) << text;
}

TEST_F(Diagnostics, NothingIsWrittenWithoutTheSetting) {
    const std::string text = run(false);
    EXPECT_EQ(text.find("mirastel: "), std::string::npos) << text;
}

}  // namespace
}  // namespace mirastel::test::web
