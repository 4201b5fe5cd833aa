// The page side of the opener group: `__HOST__.opener`. Injected after the bridge core, with the
// link-click listener (opener_click.js) right after it in the same script.
(function () {
  "use strict";
  const host = window.__HOST__;
  const opener = host.opener || (host.opener = {});
  opener.openUrl = async function (url, app) {
    await host.invoke("plugin:opener|open_url", { url: url, with: app });
  };
  opener.openPath = async function (path, app) {
    await host.invoke("plugin:opener|open_path", { path: path, with: app });
  };
  opener.revealItemInDir = async function (paths) {
    await host.invoke("plugin:opener|reveal_item_in_dir", {
      paths: typeof paths === "string" ? [paths] : paths,
    });
  };
})();
