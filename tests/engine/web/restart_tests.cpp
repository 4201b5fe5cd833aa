// Signed in once, signed in at the next start: the stored settings outlive the program.

#include <gtest/gtest.h>

#include "web_page.hpp"

namespace mirastel::test::web {
namespace {

using namespace std::chrono_literals;

class Restart : public WebPageTest {
protected:
    TempDir home{"mirastel-restart"};

    void start() {
        auto options = page_options();
        options.home = home.path();
        page = std::make_unique<EngineHarness>(options);
        ASSERT_TRUE(wait_for_view()) << "neither view was shown";
    }
};

TEST_F(Restart, StaysSignedInAcrossRestarts) {
    start();
    ASSERT_TRUE(shown("login"));
    page->eval("document.getElementById('token').value = " + js(DemoService::demo_token) +
               ";"
               "document.querySelector('details.advanced').open = true;"
               "document.getElementById('baseUrl').value = " +
               js(service.base_url() + "/") +
               ";"
               "document.getElementById('login-form').requestSubmit();");
    ASSERT_TRUE(page->wait_for_js("!document.getElementById('dashboard').classList.contains('hidden')"));
    page->spin(1500ms);  // local storage reaches the disk shortly after a change
    page.reset();

    start();
    EXPECT_TRUE(shown("dashboard"));
    EXPECT_FALSE(shown("login"));
    EXPECT_EQ(stored(), settings_record(service.base_url(), DemoService::demo_token));
    // Without a keyring the host keeps the token in its file: local storage has the address only.
    EXPECT_EQ(stored_record(), bridge::Json({{"baseUrl", service.base_url()}}).dump());
    EXPECT_EQ(page->eval("return document.getElementById('baseUrl').value;"), service.base_url());
}

}  // namespace
}  // namespace mirastel::test::web
