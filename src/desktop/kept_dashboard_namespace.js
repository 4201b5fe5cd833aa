// The page side of the dashboard group: `__HOST__.dashboard`. The dashboard travels as JSON
// text, which the host parses off the main thread.
(() => {
  const host = window.__HOST__;
  if (!host) return;
  const invoke = host.invoke;
  host.dashboard = {
    // `signOutGeneration`: what signOutGeneration() gave when the session began, if the page
    // asked; the host otherwise goes by this window's own sign-ins and sign-outs.
    keep: (service, account, fetchedAt, document, signOutGeneration) =>
      invoke("plugin:dashboard|keep", signOutGeneration === undefined
        ? { service, account, fetchedAt, document }
        : { service, account, fetchedAt, document, signOutGeneration }),
    read: (service, account) => invoke("plugin:dashboard|read", { service, account }),
    remove: (service, account) => invoke("plugin:dashboard|remove", { service, account }),
    removeOthers: (service, account) => invoke("plugin:dashboard|remove_others", { service, account }),
    // Without arguments a sign-out of everyone; with them, of that account only.
    removeAll: (service, account) =>
      invoke("plugin:dashboard|remove_all", service === undefined ? {} : { service, account }),
    signOutGeneration: () => invoke("plugin:dashboard|sign_out_generation", {}),
    takeStartSearch: () => invoke("plugin:dashboard|take_start_search", {}),
  };
})();
