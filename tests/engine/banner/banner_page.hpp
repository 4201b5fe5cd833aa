#pragma once
// Shared pieces of the banner tests: scripts that run at document start before the page's own
// and a reading of the banner as the person sees it.

#include <string>

#include "harness/engine_harness.hpp"

namespace mirastel::test::banner {

using bridge::Json;

// The update banner's timers of a second or more are held for the test, which fires them itself
// (so no test waits five seconds or a day); shorter ones, and the rest of the page's, run as
// usual. Console warnings are recorded with their label and the failure as text.
inline constexpr const char* kPageRecorders = R"JS(
(() => {
  const realSetTimeout = window.setTimeout.bind(window);
  const realSetInterval = window.setInterval.bind(window);
  const held = [];
  window.__held = held;
  const banners = (delay) => Number(delay) >= 1000 && /updater\.js/.test(new Error().stack || "");
  window.setTimeout = (fn, delay, ...rest) => {
    if (banners(delay)) { held.push({ kind: "timeout", delay, fn }); return 0; }
    return realSetTimeout(fn, delay, ...rest);
  };
  window.setInterval = (fn, delay, ...rest) => {
    if (banners(delay)) { held.push({ kind: "interval", delay, fn }); return 0; }
    return realSetInterval(fn, delay, ...rest);
  };
  window.__fire = (kind) => { for (const timer of held) if (timer.kind === kind) timer.fn(); };

  const warnings = [];
  window.__warnings = warnings;
  const realWarn = console.warn.bind(console);
  const asText = (value) =>
    value !== null && typeof value === "object" && "message" in value ? String(value.message) : String(value);
  console.warn = (...args) => { warnings.push(args.map(asText)); realWarn(...args); };
})();
)JS";

// The banner as shown: whether it is displayed, its state, text and figure, which of its parts
// are displayed, and the progress bar's value (null when it has none).
inline constexpr const char* kReadBanner = R"JS(
  const shown = (id) => !document.getElementById(id).classList.contains("hidden");
  const bar = document.getElementById("update-progress");
  return {
    shown: shown("update-banner"),
    state: document.getElementById("update-banner").getAttribute("data-state"),
    text: document.getElementById("update-text").textContent,
    figure: document.getElementById("update-figure").textContent,
    parts: ["update-install", "update-download", "update-later", "update-close", "update-progress", "update-retry"].filter(shown),
    value: bar.hasAttribute("value") ? bar.value : null,
  };
)JS";

// Lets every promise reaction the page has queued run before the script goes on.
inline constexpr const char* kSettle = "await new Promise((resolve) => setTimeout(resolve, 0));\n";

inline std::string js(const std::string& text) {
    return Json(text).dump();
}

inline Json read_banner(EngineHarness& page) {
    return page.eval(kReadBanner);
}

inline Json banner(bool shown, const char* state, const std::string& text, const std::string& figure, Json parts,
                   Json value = nullptr) {
    return Json{{"shown", shown},
                {"state", state ? Json(state) : Json(nullptr)},
                {"text", text},
                {"figure", figure},
                {"parts", std::move(parts)},
                {"value", std::move(value)}};
}

// The banner's parts that each kind of banner displays.
inline const Json kNoParts = Json::array();
inline const Json kCloseOnly = Json::array({"update-close"});
// A failed installation: "Try again" installs the held update again.
inline const Json kRetryAndClose = Json::array({"update-close", "update-retry"});
inline const Json kInstallAndLater = Json::array({"update-install", "update-later"});
inline const Json kDownloadAndLater = Json::array({"update-download", "update-later"});
inline const Json kProgressOnly = Json::array({"update-progress"});

inline const std::string kVerifiedWords = "The download could not be verified, so nothing was installed.";
inline const std::string kNoInformationWords = "No update information is available right now. Try again later.";
inline const std::string kCertificateWords =
    "The update server's certificate isn't valid, so Mirastel didn't connect to it.";
inline const std::string kUnreachableWords =
    "Mirastel's update server couldn't be reached. Check your connection and try again.";
inline const std::string kNotAllowedWords =
    "The app isn't allowed to replace itself where it is installed. Download the new version from "
    "https://mirastel.com/download/";

}  // namespace mirastel::test::banner
