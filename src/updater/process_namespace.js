// The page side of the process group: `__HOST__.process`.
(function () {
  const host = window.__HOST__;
  const ns = host.process || (host.process = {});
  ns.relaunch = function () {
    return host.invoke("plugin:process|restart", {});
  };
  ns.exit = function (code) {
    return host.invoke("plugin:process|exit", { code: code === undefined ? 0 : code });
  };
})();
