// The page side of the dashboard group: `__HOST__.dashboard`. The dashboard travels as JSON
// text, which the host parses off the main thread.
(() => {
  const host = window.__HOST__;
  if (!host) return;
  const invoke = host.invoke;
  host.dashboard = {
    keep: (service, account, fetchedAt, document) =>
      invoke("plugin:dashboard|keep", { service, account, fetchedAt, document }),
    read: (service, account) => invoke("plugin:dashboard|read", { service, account }),
    remove: (service, account) => invoke("plugin:dashboard|remove", { service, account }),
    removeOthers: (service, account) => invoke("plugin:dashboard|remove_others", { service, account }),
    // Without arguments a sign-out of everyone; with them, of that account only.
    removeAll: (service, account) =>
      invoke("plugin:dashboard|remove_all", service === undefined ? {} : { service, account }),
    takeStartSearch: () => invoke("plugin:dashboard|take_start_search", {}),
  };
})();
