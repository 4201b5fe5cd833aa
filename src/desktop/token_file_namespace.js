// The page side of the token-file group: `__HOST__.tokenFile`, where the host keeps the token when
// the keyring does not take it. The token passes through here and nowhere else: no call writes
// it to the console.
(() => {
  const host = window.__HOST__;
  if (!host) return;
  const invoke = host.invoke;
  host.tokenFile = {
    read: (service) => invoke("plugin:token_file|read", { service }),
    write: (service, token) => invoke("plugin:token_file|write", { service, token }),
    remove: (service) => invoke("plugin:token_file|remove", { service }),
  };
})();
