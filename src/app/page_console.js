// Wraps the console at document start, when the debug log is on, and posts each line to the
// host's "mirastelConsole" handler. The access token must never reach the log: the stored one
// and the one in the sign-in field are replaced, and so is anything that looks like a token or a
// bearer credential. The bridge key is replaced on the host's side.
(() => {
  "use strict";
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.mirastelConsole;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  function describe(value) {
    if (typeof value === "string") return value;
    if (value instanceof Error) return String(value) + (value.stack ? " " + value.stack : "");
    try {
      const text = JSON.stringify(value);
      return text === undefined ? String(value) : text;
    } catch (_) {
      return String(value);
    }
  }
  function tokens() {
    const found = [];
    try {
      const stored = JSON.parse(localStorage.getItem("mirastel.config"));
      if (stored && typeof stored.token === "string" && stored.token !== "") found.push(stored.token);
    } catch (_) {}
    const field = document.getElementById("token");
    if (field && field.value.trim() !== "") found.push(field.value.trim());
    return found;
  }
  function send(level, values) {
    try {
      let text = Array.prototype.map.call(values, describe).join(" ");
      for (const token of tokens()) text = text.split(token).join("[token]");
      text = text.replace(/mst_[A-Za-z0-9_-]+/g, "[token]").replace(/(Bearer\s+)\S+/gi, "$1[token]");
      post(level + ": " + text);
    } catch (_) {
      // The log never disturbs the page.
    }
  }
  for (const level of ["log", "info", "warn", "error", "debug"]) {
    const original = console[level];
    console[level] = function () {
      send(level, arguments);
      return original.apply(this, arguments);
    };
  }
  window.addEventListener("error", (event) => send("uncaught", [event.message, event.filename + ":" + event.lineno]));
  window.addEventListener("unhandledrejection", (event) => send("unhandled rejection", [event.reason]));
})();
