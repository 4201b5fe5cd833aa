// Client of the Mirastel web service and keeper of the stored settings.
// The client keeps nothing in memory: every call reads the settings afresh from where they are
// kept (local storage and the desktop's keyring).

const DEFAULT_BASE_URL = "https://app.mirastel.com";
const STORAGE_KEY = "mirastel.config";
// How long sign-out waits for the service to revoke the token before it ends all the same.
const REVOKE_TIME_LIMIT_MS = 3000;

function normalizeBaseUrl(baseUrl) {
  let address = baseUrl ? String(baseUrl) : DEFAULT_BASE_URL;
  while (address.endsWith("/")) {
    address = address.slice(0, -1);
  }
  return address;
}

function failure(status, message) {
  return { status, message };
}

function nonEmptyText(value) {
  return typeof value === "string" && value !== "" ? value : null;
}

// --- Where the settings are kept ----------------------------------------------------------
//
// The service address stays in local storage; the token goes to the desktop's keyring through
// the bridge. Only when no keyring answers (or outside the host) is the token kept in the
// settings record in local storage, as earlier versions kept it.

function readRecord() {
  let record = null;
  try {
    record = JSON.parse(localStorage.getItem(STORAGE_KEY));
  } catch (_) {
    // Corrupt or foreign content reads as an empty record: signed out, default address.
    record = null;
  }
  return record !== null && typeof record === "object" ? record : {};
}

function writeRecord(baseUrl, token) {
  const record = token === undefined ? { baseUrl } : { baseUrl, token };
  localStorage.setItem(STORAGE_KEY, JSON.stringify(record));
}

// Set once a keyring call has failed: this page then keeps the token in local storage and does
// not try the keyring again (the host, too, stops asking for the rest of the run).
let keyringMissing = false;

async function inKeyring(operation) {
  const keyring = globalThis.__HOST__?.keyring;
  if (keyringMissing || !keyring) {
    keyringMissing = true;
    throw new Error("No keyring");
  }
  try {
    return await operation(keyring);
  } catch (error) {
    keyringMissing = true;
    throw error;
  }
}

// How long sign-in waits for the keyring to take the token (an unlock prompt may be open) before
// it keeps the token in local storage and goes on. A store that completes later leaves the token
// in both places, and the next start moves it out of local storage.
const KEYRING_WAIT_MS = 5000;

function withinKeyringWait(promise) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error("The keyring did not answer")), KEYRING_WAIT_MS);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// A token found in the settings record (written by an earlier version, or while no keyring
// answered) moves into the keyring and then leaves local storage, while the page goes on with
// it. One move at a time, and a sign-out waits for it, so that a move never puts back a token
// that was just removed.
let moving = null;

function moveToKeyring(baseUrl, token) {
  moving ??= (async () => {
    try {
      await inKeyring((keyring) => keyring.setToken(baseUrl, token));
      if (readRecord().token === token) {
        writeRecord(baseUrl);
      } else if (localStorage.getItem(STORAGE_KEY) === null) {
        // Signed out while the keyring took its time.
        await inKeyring((keyring) => keyring.deleteToken(baseUrl));
      }
    } catch (_) {
      // It stays where it is; signed in all the same.
    } finally {
      moving = null;
    }
  })();
  return moving;
}

export const MirastelClient = {
  DEFAULT_BASE_URL,

  async getConfig() {
    const stored = readRecord();
    const baseUrl = nonEmptyText(stored.baseUrl) ?? DEFAULT_BASE_URL;
    const storedToken = nonEmptyText(stored.token);
    if (storedToken !== null) {
      moveToKeyring(baseUrl, storedToken);
      return { baseUrl, token: storedToken };
    }
    let token = null;
    try {
      token = nonEmptyText(await inKeyring((keyring) => keyring.getToken(baseUrl)));
    } catch (_) {
      // No keyring and no token in local storage: signed out.
    }
    return { baseUrl, token };
  },

  async setConfig({ baseUrl, token }) {
    const address = normalizeBaseUrl(baseUrl);
    const previous = nonEmptyText(readRecord().baseUrl);
    if (!token) {
      // Nothing worth a keyring item; it reads as signed out.
      writeRecord(address, token);
      return;
    }
    try {
      await withinKeyringWait(inKeyring((keyring) => keyring.setToken(address, token)));
    } catch (_) {
      keyringMissing = true;
      writeRecord(address, token);
      return;
    }
    writeRecord(address);
    // A token kept for another address belongs to settings that are now replaced.
    if (previous !== null && previous !== address) {
      await inKeyring((keyring) => keyring.deleteToken(previous)).catch(() => {});
    }
  },

  // True once the keyring could not be used: the token is then kept in local storage.
  keyringMissing() {
    return keyringMissing;
  },

  async clear() {
    await withinKeyringWait(moving ?? Promise.resolve()).catch(() => {});
    const stored = readRecord();
    localStorage.removeItem(STORAGE_KEY);
    const address = nonEmptyText(stored.baseUrl) ?? DEFAULT_BASE_URL;
    await inKeyring((keyring) => keyring.deleteToken(address)).catch(() => {});
  },

  async connect(baseUrl, token) {
    const address = normalizeBaseUrl(baseUrl);
    const response = await fetch(address + "/api/me", {
      headers: { Authorization: "Bearer " + token },
    });
    if (!response.ok) {
      throw failure(response.status, response.status === 401 ? "Invalid token" : "Request failed");
    }
    // The record is stored before the body is read, so a profile that is not JSON still
    // leaves the accepted token stored.
    await MirastelClient.setConfig({ baseUrl: address, token });
    return response.json();
  },

  me() {
    return MirastelClient._request("/api/me", {});
  },

  dashboard() {
    return MirastelClient._request("/api/dashboard", {});
  },

  async signOut() {
    // A stalled service would keep the person signed in for as long as it stalls: the
    // revocation is given up on after a few seconds, as when the service is unreachable.
    const revocation = new AbortController();
    let timer;
    const timeLimit = new Promise((resolve) => {
      timer = setTimeout(() => {
        revocation.abort();
        resolve();
      }, REVOKE_TIME_LIMIT_MS);
    });
    try {
      await Promise.race([
        MirastelClient._request("/api/auth/token", { method: "DELETE", signal: revocation.signal }),
        timeLimit,
      ]);
    } catch (_) {
      // Sign-out ends signed out on this computer whatever the service answered.
    } finally {
      clearTimeout(timer);
    }
    await MirastelClient.clear();
  },

  async _request(path, options = {}) {
    const { baseUrl, token } = await MirastelClient.getConfig();
    if (token === null) {
      throw failure(0, "Not signed in");
    }
    const headers = new Headers({ Authorization: "Bearer " + token });
    new Headers(options.headers ?? {}).forEach((value, name) => headers.set(name, value));
    const response = await fetch(normalizeBaseUrl(baseUrl) + path, { ...options, headers });
    if (!response.ok) {
      throw failure(response.status, "Request failed");
    }
    return response.json();
  },
};
