#pragma once
// Shared pieces of the page tests: the page in the real engine talking to the loopback demo
// service over plain HTTP.

#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "demo_service/demo_service.hpp"
#include "desktop/token_file.hpp"
#include "harness/engine_harness.hpp"

namespace mirastel::test::web {

using demo::DemoAnswer;
using demo::DemoRequest;
using demo::DemoService;

inline constexpr const char* storage_key = "mirastel.config";
inline constexpr const char* default_base_url = "https://app.mirastel.com";

// What the page says when the stored token is refused, and when the service cannot be reached.
inline constexpr const char* token_expired = "This token no longer works. Paste a new one.";
inline constexpr const char* start_failed = "Couldn't reach Mirastel. Check your connection.";

// Records every fetch the page starts (address, method, Authorization header) and passes it on
// to the real fetch unchanged. It shows requests that never reach the demo service, such as
// those to the default service address.
inline constexpr const char* fetch_recorder = R"JS(
window.__fetches = [];
const realFetch = window.fetch;
window.fetch = function (input, init) {
  const headers = new Headers((init && init.headers) || {});
  window.__fetches.push({
    url: String(input),
    method: (init && init.method) || "GET",
    authorization: headers.get("Authorization"),
  });
  return realFetch.apply(this, arguments);
};
)JS";

// Imports the page's own service client instance (the module app.js imported) as `client`.
inline constexpr const char* import_client =
    "const { MirastelClient: client } = await import('mirastel://localhost/api.js');\n";

inline std::string js(const std::string& text) {
    return bridge::Json(text).dump();
}

inline std::string settings_record(const std::string& base_url, const std::string& token) {
    return bridge::Json{{"baseUrl", base_url}, {"token", token}}.dump();
}

inline EngineOptions page_options(std::optional<std::string> stored_settings = std::nullopt) {
    EngineOptions options;
    options.document_start_script = fetch_recorder;
    if (stored_settings) options.local_storage[storage_key] = *stored_settings;
    return options;
}

class WebPageTest : public ::testing::Test {
protected:
    DemoService service;
    std::unique_ptr<EngineHarness> page;

    std::string signed_in_record() const { return settings_record(service.base_url(), DemoService::demo_token); }

    void open(std::optional<std::string> stored_settings = std::nullopt) {
        page = std::make_unique<EngineHarness>(page_options(std::move(stored_settings)));
    }

    // Opens the page and waits for the start-up flow to show a view.
    void open_and_settle(std::optional<std::string> stored_settings = std::nullopt) {
        open(std::move(stored_settings));
        ASSERT_TRUE(wait_for_view()) << "neither view was shown";
    }

    bool wait_for_view() {
        return page->wait_for_js(
            "['login', 'dashboard'].some((id) => "
            "!document.getElementById(id).classList.contains('hidden'))");
    }

    bool shown(const std::string& id) {
        return page->eval("return !document.getElementById(" + js(id) + ").classList.contains('hidden');").get<bool>();
    }

    void type(const std::string& text) {
        for (const char c : text) page->press_key(gdk_unicode_to_keyval(static_cast<unsigned char>(c)));
    }

    // The bookmark cards the search leaves displayed.
    int displayed_cards() {
        return page
            ->eval(
                "return Array.from(document.querySelectorAll('#grid .bookmark'))"
                ".filter((card) => card.offsetParent !== null).length;")
            .get<int>();
    }

    std::string text(const std::string& selector) {
        return page->eval("return document.querySelector(" + js(selector) + ").textContent;").get<std::string>();
    }

    std::string value(const std::string& id) {
        return page->eval("return document.getElementById(" + js(id) + ").value;").get<std::string>();
    }

    // The settings record in local storage as its text, or nullopt when the key is absent.
    std::optional<std::string> stored_record() {
        const auto result = page->eval("return localStorage.getItem(" + js(storage_key) + ");");
        if (result.is_null()) return std::nullopt;
        return result.get<std::string>();
    }

    // The token the host keeps in its file for `base_url`, read from the data directory.
    std::optional<std::string> token_in_file(const std::string& base_url) {
        const desktop::TokenFileStore store(page->home() / "data" / "com.mirastel.desktop");
        auto token = store.read(base_url);
        if (!token) return "(unreadable: " + token.error().message + ")";
        return *token;
    }

    // The stored settings as the text of one record, or nullopt when none are stored: the record
    // in local storage, with the token the host keeps in its file when the record has none (as
    // earlier versions kept both in the record, and as the tests write them).
    std::optional<std::string> stored() {
        auto text = stored_record();
        if (!text) return std::nullopt;
        auto record = bridge::Json::parse(*text, nullptr, false);
        if (!record.is_object() || record.contains("token") || !record.contains("baseUrl") ||
            !record["baseUrl"].is_string())
            return text;
        if (const auto token = token_in_file(record["baseUrl"].get<std::string>())) record["token"] = *token;
        return record.dump();
    }

    bridge::Json fetches() { return page->eval("return window.__fetches;"); }
};

}  // namespace mirastel::test::web
