// The page side of the built-in app group: `__HOST__.app`.
(() => {
  const host = window.__HOST__;
  if (!host) return;
  const invoke = host.invoke;
  host.app = {
    getVersion: () => invoke("plugin:app|version", {}),
    getName: () => invoke("plugin:app|name", {}),
    getIdentifier: () => invoke("plugin:app|identifier", {}),
    getBundleType: () => invoke("plugin:app|bundle_type", {}),
    getHostVersion: () => invoke("plugin:app|host_version", {}),
    supportsMultipleWindows: () => invoke("plugin:app|supports_multiple_windows", {}),
  };
})();
