// The page side of the keyring group: `__HOST__.keyring`. The token passes through here and
// nowhere else: no call writes it to the console.
(() => {
  const host = window.__HOST__;
  if (!host) return;
  const invoke = host.invoke;
  host.keyring = {
    getToken: (service) => invoke("plugin:keyring|get_token", { service }),
    setToken: (service, token) => invoke("plugin:keyring|set_token", { service, token }),
    deleteToken: (service) => invoke("plugin:keyring|delete_token", { service }),
  };
})();
