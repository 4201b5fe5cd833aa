// Client of the Mirastel web service and keeper of the stored settings.
// The client keeps nothing in memory: every call reads the settings afresh from where they are
// kept (local storage, the desktop's keyring and the host's token file).

import { DEFAULT_BASE_URL, serviceAddress } from "./address.js";
import { withinTimeLimit } from "./time_limit.js";

const STORAGE_KEY = "mirastel.config";
// How long sign-out waits for the service to revoke the token before it ends all the same.
const REVOKE_TIME_LIMIT_MS = 3000;

// A failed request: the answer's status, or 0 when none came.
function failure(status, message) {
  return { status, message };
}

// Whether a failure of a request to the service (a failure above, or what fetch or reading the
// answer threw) says that the service cannot be reached: no network, no answer in time, or a
// failing service (5xx). Any other answer is the service's word, and an answer that is not JSON
// came through the network all the same (the engine's failure to read it is a SyntaxError,
// though not always an instance of one).
export function unreachable(error) {
  const status = error?.status;
  if (typeof status === "number") return status >= 500;
  return !unreadable(error);
}

// Whether a failure is an answer that could not be read as JSON.
export function unreadable(error) {
  return error?.name === "SyntaxError";
}

function nonEmptyText(value) {
  return typeof value === "string" && value !== "" ? value : null;
}

// --- Where the settings are kept ----------------------------------------------------------
//
// The service address stays in local storage; the token goes to the desktop's keyring through
// the bridge. When the keyring does not take it (none runs, its unlock prompt was dismissed, or
// it has not answered in time), the host keeps it in a file of its own in the data directory,
// never local storage, whose database keeps deleted rows on disk. A token that an earlier
// version kept in the settings record leaves it once, for the file and then the keyring.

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

function writeRecord(baseUrl) {
  localStorage.setItem(STORAGE_KEY, JSON.stringify({ baseUrl }));
}

// The host's keyring group rejects with these texts when no keyring runs at all, and when the
// keyring stays locked (its unlock prompt was dismissed). Any other failure says nothing about
// the next call.
const KEYRING_MISSING = "No keyring is running.";
const KEYRING_LOCKED = "The keyring is locked.";

function messageOf(error) {
  return typeof error === "string" ? error : String(error?.message ?? "");
}

// --- The host's token file -------------------------------------------------------------------
//
// Outside the host there is no file: the token then lasts as long as the page (`held`).

async function fileToken(baseUrl) {
  const file = globalThis.__HOST__?.tokenFile;
  if (!file) return null;
  try {
    return nonEmptyText(await file.read(baseUrl));
  } catch (error) {
    console.warn("The token file could not be read:", messageOf(error));
    return null;
  }
}

// True once the file holds the token.
async function keepInFile(baseUrl, token) {
  const file = globalThis.__HOST__?.tokenFile;
  if (!file) return false;
  try {
    await file.write(baseUrl, token);
    return true;
  } catch (error) {
    console.warn("The token could not be kept in its file:", messageOf(error));
    return false;
  }
}

async function removeFromFile(baseUrl) {
  const file = globalThis.__HOST__?.tokenFile;
  if (!file) return;
  try {
    await file.remove(baseUrl);
  } catch (error) {
    console.warn("The token file could not be removed:", messageOf(error));
  }
}

// Whether the last keyring answer said that no keyring runs (or the page runs outside the host),
// and whether the last read found the token locked.
let keyringMissing = false;
let readLocked = false;

async function inKeyring(operation) {
  const keyring = globalThis.__HOST__?.keyring;
  if (!keyring) {
    keyringMissing = true;
    throw new Error(KEYRING_MISSING);
  }
  try {
    const result = await operation(keyring);
    keyringMissing = false;
    return result;
  } catch (error) {
    keyringMissing = messageOf(error) === KEYRING_MISSING;
    throw error;
  }
}

// How long the page waits for the keyring (an unlock prompt may be open) before it goes on
// without its answer: sign-in keeps the token in local storage meanwhile, start-up shows the
// sign-in view, sign-out the signed-out view.
const KEYRING_WAIT_MS = 5000;

function withinKeyringWait(promise) {
  return withinTimeLimit(promise, KEYRING_WAIT_MS, () => {
    throw new Error("The keyring did not answer");
  });
}

// The token of this page's session and its service address, once read or stored: requests and
// the revocation at sign-out use it without asking the keyring again.
let held = null;

function hold(baseUrl, token) {
  held = { baseUrl, token };
}

// --- Tokens that could not be deleted ------------------------------------------------------
//
// The service addresses whose keyring item sign-out could not delete (a locked keyring, its
// prompt dismissed) are listed in local storage, never the token itself. Such an item is never
// read again; the next start deletes it before anything else, and a token stored for the same
// address replaces it.
const REMOVAL_KEY = "mirastel.keyring-removals";
let removalsUnderWay = 0;
let removalsRetried = false;
const keyringListeners = [];

function pendingRemovals() {
  let list = null;
  try {
    list = JSON.parse(localStorage.getItem(REMOVAL_KEY));
  } catch (_) {
    list = null;
  }
  return Array.isArray(list) ? list.filter((address) => typeof address === "string") : [];
}

function setPendingRemovals(list) {
  if (list.length === 0) {
    localStorage.removeItem(REMOVAL_KEY);
  } else {
    localStorage.setItem(REMOVAL_KEY, JSON.stringify(list));
  }
}

function removalDone(address) {
  setPendingRemovals(pendingRemovals().filter((other) => other !== address));
}

function keyringChanged() {
  for (const listener of keyringListeners) listener();
}

// Deletes the token kept for `address`; true once the keyring confirms that it is gone. The
// address is listed first, so that a deletion that never completes is tried again.
async function removeFromKeyring(address) {
  if (!pendingRemovals().includes(address)) setPendingRemovals([...pendingRemovals(), address]);
  removalsUnderWay++;
  try {
    await inKeyring((keyring) => keyring.deleteToken(address));
    removalDone(address);
    return true;
  } catch (error) {
    // Without a keyring there is no item to delete.
    if (messageOf(error) === KEYRING_MISSING) {
      removalDone(address);
      return true;
    }
    return false;
  } finally {
    removalsUnderWay--;
    keyringChanged();
  }
}

// Once per page load, before the keyring is read.
async function retryRemovals() {
  if (removalsRetried) return;
  removalsRetried = true;
  for (const address of pendingRemovals()) await removeFromKeyring(address);
}

// A store that completed after the page stopped waiting for it: the token is in one place only.
// It leaves the host's file while it is still the token kept there, and leaves the keyring when
// the person signed out meanwhile (or changed to another address).
async function afterLateStore(baseUrl, token) {
  if (readRecord().baseUrl === baseUrl) {
    if ((await fileToken(baseUrl)) === token) await removeFromFile(baseUrl);
  } else {
    await removeFromKeyring(baseUrl);
  }
}

// A token found in the host's file (kept there while the keyring did not take it) moves into the
// keyring and then leaves the file, while the page goes on with it. One move at a time, and a
// sign-out waits for it, so that a move never puts back a token that was just removed.
let moving = null;

function moveToKeyring(baseUrl, token, storing = null) {
  // A store already under way is followed up after the move before it; a start that finds the
  // token in the record again joins the move under way.
  if (moving !== null && storing === null) return moving;
  const before = moving ?? Promise.resolve();
  const move = (async () => {
    try {
      await before;
      await (storing ?? inKeyring((keyring) => keyring.setToken(baseUrl, token)));
      await afterLateStore(baseUrl, token);
    } catch (_) {
      // It stays where it is; signed in all the same. The answer may say that no keyring runs.
      keyringChanged();
    } finally {
      if (moving === move) moving = null;
    }
  })();
  moving = move;
  return move;
}

// A token that an earlier version kept in the settings record leaves local storage once: it is
// written to the host's file first, so that it is never nowhere, then taken out of the record,
// and then moved on into the keyring. Without a file it stays where it is. A sign-out waits for
// the move.
let leavingRecord = null;

function moveOutOfRecord(baseUrl, token) {
  if (leavingRecord !== null) return leavingRecord;
  const move = (async () => {
    try {
      if (!(await keepInFile(baseUrl, token))) return;
      const record = readRecord();
      // Signed out, or signed in anew, meanwhile: the record is not this token's any more.
      if (record.token !== token) return;
      writeRecord(nonEmptyText(record.baseUrl) ?? baseUrl);
      // The page's session goes on with it, whatever another window does with the file.
      hold(baseUrl, token);
      moveToKeyring(baseUrl, token);
    } finally {
      if (leavingRecord === move) leavingRecord = null;
    }
  })();
  leavingRecord = move;
  return move;
}

// One keyring read at a time for an address: asking again while an unlock prompt is open waits
// for the same answer rather than opening a second prompt.
let reading = null;

function readToken(baseUrl) {
  if (reading?.baseUrl !== baseUrl) {
    const entry = { baseUrl, promise: null };
    entry.promise = inKeyring((keyring) => keyring.getToken(baseUrl)).finally(() => {
      if (reading === entry) reading = null;
    });
    reading = entry;
  }
  return reading.promise;
}

export const MirastelClient = {
  DEFAULT_BASE_URL,

  async getConfig() {
    const stored = readRecord();
    const baseUrl = nonEmptyText(stored.baseUrl) ?? DEFAULT_BASE_URL;
    const storedToken = nonEmptyText(stored.token);
    if (storedToken !== null) {
      moveOutOfRecord(baseUrl, storedToken);
      return { baseUrl, token: storedToken };
    }
    if (held !== null && held.baseUrl === baseUrl) {
      return { baseUrl, token: held.token };
    }
    await retryRemovals();
    if (pendingRemovals().includes(baseUrl)) {
      // The token sign-out could not delete signs nobody in.
      return { baseUrl, token: null };
    }
    // A token in the host's file is one the keyring did not take when it was stored: newer than
    // any item the keyring may still hold for the address.
    const kept = await fileToken(baseUrl);
    if (kept !== null && nonEmptyText(readRecord().baseUrl) === nonEmptyText(stored.baseUrl)) {
      hold(baseUrl, kept);
      readLocked = false;
      moveToKeyring(baseUrl, kept);
      return { baseUrl, token: kept };
    }
    try {
      const token = nonEmptyText(await readToken(baseUrl));
      // Held only while these settings are still the stored ones.
      if (token !== null && nonEmptyText(readRecord().baseUrl) === nonEmptyText(stored.baseUrl)) {
        hold(baseUrl, token);
      }
      readLocked = false;
      return { baseUrl, token };
    } catch (error) {
      readLocked = messageOf(error) === KEYRING_LOCKED;
      return { baseUrl, token: null };
    }
  },

  // True when the last read of the keyring found the token locked in it (its unlock prompt
  // dismissed).
  keyringLocked() {
    return readLocked;
  },

  // The service address as stored, read at once (the token may take the keyring's time).
  storedBaseUrl() {
    return nonEmptyText(readRecord().baseUrl) ?? DEFAULT_BASE_URL;
  },

  async setConfig({ baseUrl, token }) {
    const address = serviceAddress(baseUrl);
    const previous = nonEmptyText(readRecord().baseUrl);
    if (!token) {
      // Nothing worth a keyring item; it reads as signed out.
      held = null;
      writeRecord(address);
      await removeFromFile(address);
      return;
    }
    const storing = inKeyring((keyring) => keyring.setToken(address, token));
    try {
      await withinKeyringWait(storing);
    } catch (_) {
      // Kept in the host's file for now; a store that completes later moves it out.
      await keepInFile(address, token);
      writeRecord(address);
      hold(address, token);
      moveToKeyring(address, token, storing);
      if (previous !== null && previous !== address) await removeFromFile(previous);
      return;
    }
    writeRecord(address);
    hold(address, token);
    // A copy the keyring did not take before is out of date now.
    await removeFromFile(address);
    // The new item replaced one that sign-out could not delete.
    removalDone(address);
    keyringChanged();
    // A token kept for another address belongs to settings that are now replaced.
    if (previous !== null && previous !== address) {
      await removeFromFile(previous);
      await removeFromKeyring(previous);
    }
  },

  // True when the last keyring answer said that no keyring runs: the token is then kept in the
  // host's file in the data directory.
  keyringMissing() {
    return keyringMissing;
  },

  // True when a token that sign-out should have deleted is still in the keyring, and no deletion
  // is under way.
  tokenLeftInKeyring() {
    return removalsUnderWay === 0 && pendingRemovals().length > 0;
  },

  // Calls `listener` whenever a keyring deletion has settled.
  watchKeyring(listener) {
    keyringListeners.push(listener);
  },

  // Removes the settings; resolves true once the keyring confirms that the token is gone there
  // too.
  async clear() {
    await withinKeyringWait(Promise.all([moving, leavingRecord])).catch(() => {});
    const stored = readRecord();
    localStorage.removeItem(STORAGE_KEY);
    held = null;
    const address = nonEmptyText(stored.baseUrl) ?? DEFAULT_BASE_URL;
    const keyringDone = removeFromKeyring(address);
    await removeFromFile(address);
    return keyringDone;
  },

  async connect(baseUrl, token) {
    const address = serviceAddress(baseUrl);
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

  // `signal`: aborts the request (a caller's time limit).
  dashboard({ signal } = {}) {
    return MirastelClient._request("/api/dashboard", signal ? { signal } : {});
  },

  // Revokes the token this session holds (without waiting for the keyring), removes the
  // settings, and waits for the keyring's deletion at most KEYRING_WAIT_MS; a deletion that
  // completes later is told to watchKeyring's listeners.
  async signOut() {
    const stored = readRecord();
    const baseUrl = nonEmptyText(stored.baseUrl) ?? DEFAULT_BASE_URL;
    const token =
      nonEmptyText(stored.token) ?? (held?.baseUrl === baseUrl ? held.token : null) ?? (await fileToken(baseUrl));
    // A stalled service would keep the person signed in for as long as it stalls: the
    // revocation is given up on after a few seconds, as when the service is unreachable.
    if (token !== null) {
      const revocation = new AbortController();
      const timer = setTimeout(() => revocation.abort(), REVOKE_TIME_LIMIT_MS);
      try {
        await fetch(serviceAddress(baseUrl) + "/api/auth/token", {
          method: "DELETE",
          headers: { Authorization: "Bearer " + token },
          signal: revocation.signal,
        });
      } catch (_) {
        // Sign-out ends signed out on this computer whatever the service answered.
      } finally {
        clearTimeout(timer);
      }
    }
    await withinKeyringWait(MirastelClient.clear()).catch(() => {});
  },

  async _request(path, options = {}) {
    const { baseUrl, token } = await MirastelClient.getConfig();
    if (token === null) {
      throw failure(0, "Not signed in");
    }
    const headers = new Headers({ Authorization: "Bearer " + token });
    new Headers(options.headers ?? {}).forEach((value, name) => headers.set(name, value));
    const response = await fetch(serviceAddress(baseUrl) + path, { ...options, headers });
    if (!response.ok) {
      throw failure(response.status, "Request failed");
    }
    return response.json();
  },
};
