// The copy of the last dashboard shown, kept by the host in the data directory for when the
// service cannot be reached, and for the desktop's search.
//
// One copy at most is kept, under the service address and the account: the account is named by
// a SHA-256 digest of its token, so neither the copy nor its name holds the token, and another
// token (another account) or another service finds nothing under its own name. The host writes
// the file off the page's thread; a document of any size or script can be kept.

import { keptMembers } from "./dashboard_document.js";

// Earlier versions kept the copy in local storage under this prefix; it moves to the host once.
const LEGACY_PREFIX = "mirastel.dashboard:";
const LEGACY_FORMAT = 1;

function host() {
  return window.__HOST__?.dashboard ?? null;
}

async function accountOf(token) {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(token));
  return Array.from(new Uint8Array(digest), (byte) => byte.toString(16).padStart(2, "0")).join("");
}

async function keyOf(baseUrl, token) {
  return { service: baseUrl, account: await accountOf(token) };
}

// The copy an earlier version kept in local storage goes to the host, once; a copy that cannot
// be read is dropped. Every call below waits for it.
let migration = null;

function migrated() {
  migration ??= migrateFromLocalStorage();
  return migration;
}

async function migrateFromLocalStorage() {
  const keys = [];
  for (let i = 0; i < localStorage.length; i++) {
    const key = localStorage.key(i);
    if (key !== null && key.startsWith(LEGACY_PREFIX)) keys.push(key);
  }
  const dashboard = host();
  for (const key of keys) {
    const text = localStorage.getItem(key);
    const name = key.slice(LEGACY_PREFIX.length);
    const hash = name.lastIndexOf("#");
    let record = null;
    try {
      record = JSON.parse(text);
    } catch (_) {
      record = null;
    }
    if (dashboard && hash > 0 && record !== null && typeof record === "object" &&
        record.format === LEGACY_FORMAT && Number.isFinite(record.fetchedAt) &&
        record.document !== null && typeof record.document === "object") {
      try {
        await dashboard.keep(name.slice(0, hash), name.slice(hash + 1), record.fetchedAt,
          JSON.stringify(keptMembers(record.document)));
      } catch (error) {
        console.warn("The kept dashboard could not be moved:", error);
      }
    }
    localStorage.removeItem(key);
  }
}

export const KeptDashboard = {
  keyOf,

  // Keeps `document`, fetched at `fetchedAt` (ms since the epoch), in place of any earlier copy.
  // `stillWanted()` is asked once the key is known, right before the hand-over: a sign-out
  // meanwhile keeps nothing.
  async keep(baseUrl, token, document, fetchedAt, stillWanted) {
    await migrated();
    const dashboard = host();
    if (!dashboard) return;
    const { service, account } = await keyOf(baseUrl, token);
    if (!stillWanted()) return;
    await dashboard.keep(service, account, fetchedAt, JSON.stringify(keptMembers(document)));
  },

  // The copy kept for this service and account as { key, document, fetchedAt }, or null. The
  // host deletes a copy that cannot be read.
  async read(baseUrl, token) {
    await migrated();
    const dashboard = host();
    if (!dashboard) return null;
    const key = await keyOf(baseUrl, token);
    const copy = await dashboard.read(key.service, key.account);
    if (copy === null) return null;
    let document;
    try {
      document = JSON.parse(copy.document);
    } catch (_) {
      document = null;
    }
    if (document === null || typeof document !== "object") {
      await dashboard.remove(key.service, key.account);
      return null;
    }
    return { key, document, fetchedAt: copy.fetchedAt };
  },

  // The copy that `read` gave.
  remove(key) {
    return host()?.remove(key.service, key.account).catch((error) => {
      console.warn("The kept dashboard could not be deleted:", error);
    });
  },

  // Every copy of this service but this token's (another token was stored for it).
  async removeOthers(baseUrl, token) {
    await migrated();
    const { service, account } = await keyOf(baseUrl, token);
    await host()?.removeOthers(service, account);
  },

  // Every copy, whatever its service or account, and for every window of the program: a
  // sign-out. With `baseUrl` and `token`, the sign-out is of that token's account only (the
  // service refused it), so that another window's newer session of another account goes on.
  async removeAll(baseUrl, token) {
    // A copy still in local storage goes too, not to the host.
    for (let i = localStorage.length - 1; i >= 0; i--) {
      const key = localStorage.key(i);
      if (key !== null && key.startsWith(LEGACY_PREFIX)) localStorage.removeItem(key);
    }
    const dashboard = host();
    if (!dashboard) return;
    try {
      if (token === undefined) {
        await dashboard.removeAll();
      } else {
        const { service, account } = await keyOf(baseUrl, token);
        await dashboard.removeAll(service, account);
      }
    } catch (error) {
      console.warn("The kept dashboards could not be deleted:", error);
    }
  },
};

// The host's answer to a keep of an account that another window of the program signed out
// since this one's session began.
const SIGNED_OUT_ELSEWHERE = "The account was signed out after this dashboard was fetched";

export function signedOutElsewhere(error) {
  return error === SIGNED_OUT_ELSEWHERE;
}

// Runs `handler` each time the host says `event`: "signed-out" (another window signed out the
// account this one shows) and "search-requested" (a later start handed over its search text).
export function whenHostSays(event, handler) {
  window.__HOST__?.event?.listen(event, handler).catch((error) => {
    console.warn("The host's word could not be listened for:", error);
  });
}

// The search text the program was started with (mirastel --search TEXT), or the one a later
// start handed over since, once; null without one.
export async function takeStartSearch() {
  try {
    return (await host()?.takeStartSearch()) ?? null;
  } catch (_) {
    return null;
  }
}
