// The page side of the built-in resources group: `__HOST__.resources`.
(() => {
  const host = window.__HOST__;
  if (!host) return;
  const invoke = host.invoke;
  host.resources = {
    close: (rid) => invoke("plugin:resources|close", { rid }),
  };
})();
