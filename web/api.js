// Client of the Mirastel web service and keeper of the stored settings record.
// The client keeps nothing in memory: every call reads the record afresh from local storage.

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

export const MirastelClient = {
  DEFAULT_BASE_URL,

  getConfig() {
    let record = null;
    try {
      record = JSON.parse(localStorage.getItem(STORAGE_KEY));
    } catch (_) {
      // Corrupt or foreign content reads as an empty record: signed out, default address.
      record = null;
    }
    const stored = record !== null && typeof record === "object" ? record : {};
    return {
      baseUrl: nonEmptyText(stored.baseUrl) ?? DEFAULT_BASE_URL,
      token: nonEmptyText(stored.token),
    };
  },

  setConfig({ baseUrl, token }) {
    const record = { baseUrl: normalizeBaseUrl(baseUrl), token };
    localStorage.setItem(STORAGE_KEY, JSON.stringify(record));
  },

  clear() {
    localStorage.removeItem(STORAGE_KEY);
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
    MirastelClient.setConfig({ baseUrl: address, token });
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
    const { baseUrl, token } = MirastelClient.getConfig();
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
