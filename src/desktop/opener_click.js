// Hands a click on a web link that would leave the page (a new-window target, or Ctrl or Shift
// held) to the opener instead of navigating. Runs at document start after the bridge core, on
// every page load, right after opener_namespace.js.
(function () {
  "use strict";
  const SCHEMES = ["http:", "https:", "mailto:", "tel:"];
  window.addEventListener("click", function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    let anchor = null;
    for (const node of event.composedPath()) {
      if (node instanceof Node && String(node.nodeName).toUpperCase() === "A") {
        anchor = node;
        break;
      }
    }
    if (!anchor || !anchor.href) return;
    if (anchor.target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try {
      url = new URL(anchor.href);
    } catch (_) {
      return;
    }
    if (!SCHEMES.includes(url.protocol)) return;
    event.preventDefault();
    try {
      window.__HOST__.invoke("plugin:opener|open_url", { url: url.href }).catch(function () {});
    } catch (_) {
      // Without a bridge there is nobody to hand the address to.
    }
  });
})();
