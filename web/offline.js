// The copy of the last dashboard shown, kept in local storage for when the service cannot be
// reached.
//
// One copy at most is kept, under a key made of the service address and the account: the
// account is named by a SHA-256 digest of its token, so neither the key nor the record holds the
// token, and another token (another account) or another service finds nothing under its own key.

const KEY_PREFIX = "mirastel.dashboard:";
// Records of another format are not read; they are deleted like damaged ones.
const FORMAT = 1;

async function keyOf(baseUrl, token) {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(token));
  const account = Array.from(new Uint8Array(digest), (byte) => byte.toString(16).padStart(2, "0")).join("");
  return KEY_PREFIX + baseUrl + "#" + account;
}

function keptKeys() {
  const keys = [];
  for (let i = 0; i < localStorage.length; i++) {
    const key = localStorage.key(i);
    if (key !== null && key.startsWith(KEY_PREFIX)) keys.push(key);
  }
  return keys;
}

export const KeptDashboard = {
  keyOf,

  // Keeps `document`, fetched at `fetchedAt` (ms since the epoch), in place of any earlier copy.
  // `stillWanted()` is asked once the key is known, right before the write: a sign-out meanwhile
  // keeps nothing.
  async keep(baseUrl, token, document, fetchedAt, stillWanted) {
    const key = await keyOf(baseUrl, token);
    if (!stillWanted()) return;
    const record = JSON.stringify({ format: FORMAT, fetchedAt, document });
    for (const other of keptKeys()) {
      if (other !== key) localStorage.removeItem(other);
    }
    try {
      localStorage.setItem(key, record);
    } catch (error) {
      // Over the storage quota: an old copy would be worse than none.
      localStorage.removeItem(key);
      console.warn("The dashboard could not be kept:", error);
    }
  },

  // The copy kept for this service and account as { document, fetchedAt }, or null. A copy that
  // cannot be read is deleted.
  async read(baseUrl, token) {
    const key = await keyOf(baseUrl, token);
    const text = localStorage.getItem(key);
    if (text === null) return null;
    let record = null;
    try {
      record = JSON.parse(text);
    } catch (_) {
      record = null;
    }
    if (record === null || typeof record !== "object" || record.format !== FORMAT ||
        !Number.isFinite(record.fetchedAt) || record.document === null || typeof record.document !== "object") {
      localStorage.removeItem(key);
      return null;
    }
    return { key, document: record.document, fetchedAt: record.fetchedAt };
  },

  remove(key) {
    localStorage.removeItem(key);
  },

  // Every copy kept for another token of this service: a new token stored for it replaces the
  // account those belonged to.
  async removeOthers(baseUrl, token) {
    const key = await keyOf(baseUrl, token);
    for (const other of keptKeys()) {
      if (other !== key && other.startsWith(KEY_PREFIX + baseUrl + "#")) localStorage.removeItem(other);
    }
  },

  // Every copy, whatever its service or account.
  removeAll() {
    for (const key of keptKeys()) localStorage.removeItem(key);
  },
};
