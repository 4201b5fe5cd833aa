#include <gtest/gtest.h>

#include <optional>

#include "app/product.hpp"
#include "desktop/opener.hpp"
#include "fake_programs.hpp"
#include "harness/call_driver.hpp"

namespace mirastel::desktop {
namespace {

using bridge::Json;
using test::call_operation;
using test::FakePrograms;

// Takes the permissions out of the assembled product configuration, so a change to the product's
// rules shows up in these tests. If the configuration cannot be assembled, the exception fails the
// calling test with the reason.
host::PermissionGrant product_grant() {
    auto config = app::assemble_product_config();
    if (!config) throw std::runtime_error(config.error().message);
    return config->permissions;
}

struct UrlCase {
    Json args;
    std::optional<std::string> refusal;  // none: handed to xdg-open
};

// open_url through the group with the product's permission: what is refused, with which text,
// and what reaches the launcher.
TEST(OpenUrl, ProductScope) {
    const UrlCase cases[] = {
        {{{"url", "https://a.example/path?q=1#f"}}, std::nullopt},
        {{{"url", "http://a.example"}}, std::nullopt},
        {{{"url", "mailto:me@a.example"}}, std::nullopt},
        {{{"url", "tel:+49301234567"}}, std::nullopt},
        {{{"url", "https://a.example/"}, {"with", "inAppBrowser"}}, std::nullopt},
        {{{"url", "https://a.example/"}, {"with", nullptr}}, std::nullopt},
        {{{"url", "ftp://a.example/file"}}, "Not allowed to open url ftp://a.example/file"},
        {{{"url", "file:///etc/passwd"}}, "Not allowed to open url file:///etc/passwd"},
        {{{"url", "HTTPS://A.EXAMPLE/"}}, "Not allowed to open url HTTPS://A.EXAMPLE/"},
        {{{"url", "https:/a.example/"}}, "Not allowed to open url https:/a.example/"},
        {{{"url", " https://a.example/"}}, "Not allowed to open url  https://a.example/"},
        {{{"url", "javascript:alert(1)"}}, "Not allowed to open url javascript:alert(1)"},
        // A host that browsers and GLib read differently is refused within the patterns too.
        {{{"url", "https://evil.example.org\\@good.example.org/"}},
         "Not allowed to open url https://evil.example.org\\@good.example.org/"},
        {{{"url", "https://good.example.org%2F.evil.example.org/"}},
         "Not allowed to open url https://good.example.org%2F.evil.example.org/"},
        {{{"url", "https://user@xn--bcher-kva.example:8443/a\\b"}}, std::nullopt},
        {{{"url", ""}}, "Not allowed to open url "},
        {{{"url", "https://a.example/"}, {"with", "firefox"}},
         "Not allowed to open url https://a.example/ with firefox"},
        {{{"url", "ftp://a.example/"}, {"with", "firefox"}}, "Not allowed to open url ftp://a.example/ with firefox"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        FakePrograms programs;
        programs.add("xdg-open", "exit 0");
        programs.add("firefox", "exit 0");
        const auto group = opener_group(product_grant(), {{programs.search_path(), false}, {}});

        const auto outcome = call_operation(group, "open_url", c.args).outcome;

        if (c.refusal) {
            EXPECT_FALSE(outcome.ok);
            EXPECT_EQ(outcome.error, *c.refusal);
            EXPECT_FALSE(programs.ran("xdg-open"));
        } else {
            EXPECT_TRUE(outcome.ok) << outcome.error;
            EXPECT_EQ(outcome.value, nullptr);
            EXPECT_EQ(programs.arguments("xdg-open"), std::vector<std::string>{c.args["url"].get<std::string>()});
        }
        EXPECT_FALSE(programs.ran("firefox"));
    }
}

TEST(OpenUrl, LaunchFailureRejectsWithItsText) {
    FakePrograms programs;  // nothing installed
    const auto group = opener_group(product_grant(), {{programs.search_path(), false}, {}});
    const auto outcome = call_operation(group, "open_url", {{"url", "https://a.example/"}}).outcome;
    EXPECT_FALSE(outcome.ok);
    // The address passes the scope, so the text is the system's own for ENOENT, which is 2 on
    // Linux, and not a "Not allowed" text.
    EXPECT_EQ(outcome.error, "No such file or directory (os error 2)");
}

TEST(OpenUrl, BadArgumentsAreRejected) {
    const auto group = opener_group(product_grant(), {{"/nonexistent", false}, {}});
    struct Case {
        const char* operation;
        Json args;
        const char* message;
    };
    const Case cases[] = {
        {"open_url", Json::object(), "invalid arguments for command open_url: `url` must be a text"},
        {"open_url", {{"url", 42}}, "invalid arguments for command open_url: `url` must be a text"},
        {"open_url", {{"url", nullptr}}, "invalid arguments for command open_url: `url` must be a text"},
        {"open_url",
         {{"url", "https://a.example/"}, {"with", true}},
         "invalid arguments for command open_url: `with` must be a text"},
        {"open_url", Json::array(), "invalid arguments for command open_url: `url` must be a text"},
        {"open_path", {{"path", 7}}, "invalid arguments for command open_path: `path` must be a text"},
        {"reveal_item_in_dir", Json::object(),
         "invalid arguments for command reveal_item_in_dir: `paths` must be a text or a list of texts"},
        {"reveal_item_in_dir",
         {{"paths", Json::array({"/a", 1})}},
         "invalid arguments for command reveal_item_in_dir: `paths` must be a text or a list of texts"},
    };
    for (const auto& c : cases) {
        const auto outcome = call_operation(group, c.operation, c.args).outcome;
        EXPECT_FALSE(outcome.ok) << c.operation << " " << c.args.dump();
        EXPECT_EQ(outcome.error, c.message) << c.operation << " " << c.args.dump();
    }
}

// Glob matching on the whole address, deny before allow, and the program an entry accepts.
TEST(UrlScope, DenyAllowAndPrograms) {
    host::PermissionGrant grant;
    grant.open_url_allow = {
        {"https://*", ""}, {"https://docs.example/*", "firefox"}, {"http://host?.example/[a-c]*", ""}};
    grant.open_url_deny = {{"https://blocked.example/*", ""}, {"*evil*", "firefox"}};
    struct Case {
        const char* url;
        std::optional<std::string> with;
        bool allowed;
    } const cases[] = {
        {"https://a.example/", std::nullopt, true},
        {"https://a.example/deep/path/with/slashes", std::nullopt, true},  // "*" crosses "/"
        {"https://blocked.example/x", std::nullopt, false},
        {"https://blocked.example/x", "firefox", false},  // not denied for firefox, not allowed either
        {"https://docs.example/guide", "firefox", true},
        {"https://docs.example/evil", "firefox", false},  // denied for firefox
        {"https://docs.example/guide", "chromium", false},
        {"https://a.example/", "firefox", false},
        {"http://host1.example/apple", std::nullopt, true},
        {"http://host12.example/apple", std::nullopt, false},
        {"http://host1.example/zebra", std::nullopt, false},
        {"https://.hidden.example/", std::nullopt, true},  // no special leading "."
    };
    for (const auto& c : cases) {
        const auto result = check_url_scope(grant, c.url, c.with);
        EXPECT_EQ(result.has_value(), c.allowed) << c.url << " with " << c.with.value_or("(none)");
        if (!result) {
            // The program is added to the text if the call named one, in the same form as through
            // the group.
            EXPECT_EQ(result.error().message,
                      std::string("Not allowed to open url ") + c.url + (c.with ? " with " + *c.with : std::string()));
        }
    }
}

TEST(OpenUrl, ProgramNamedByAnEntryGetsTheAddress) {
    host::PermissionGrant grant;
    // Unlike the product's grant, this one accepts firefox, so the named program takes the place
    // of xdg-open.
    grant.open_url_allow = {{"https://*", "firefox"}};
    FakePrograms programs;
    programs.add("firefox", "exit 0");
    programs.add("xdg-open", "exit 0");
    const auto group = opener_group(grant, {{programs.search_path(), false}, {}});

    const auto outcome =
        call_operation(group, "open_url", {{"url", "https://a.example/"}, {"with", "firefox"}}).outcome;

    EXPECT_TRUE(outcome.ok) << outcome.error;
    EXPECT_EQ(programs.arguments("firefox"), std::vector<std::string>{"https://a.example/"});
    EXPECT_FALSE(programs.ran("xdg-open"));
}

// The grant holds no scope for local paths: nothing is opened.
TEST(OpenPath, RefusedWithoutScope) {
    FakePrograms programs;
    // Installed so that the last check means something: xdg-open could have run, and did not.
    programs.add("xdg-open", "exit 0");
    const auto group = opener_group(product_grant(), {{programs.search_path(), false}, {}});
    auto outcome = call_operation(group, "open_path", {{"path", "/etc/hosts"}}).outcome;
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error, "Not allowed to open path /etc/hosts");
    // Naming a program does not get around the missing scope; it just adds its name to the text.
    outcome = call_operation(group, "open_path", {{"path", "/etc/hosts"}, {"with", "gedit"}}).outcome;
    EXPECT_EQ(outcome.error, "Not allowed to open path /etc/hosts with gedit");
    EXPECT_FALSE(programs.ran("xdg-open"));
}

}  // namespace
}  // namespace mirastel::desktop
