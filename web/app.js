// The page's controller: start-up, the fetch of the dashboard, refresh, "Try again", sign-in and
// sign-out, each for the session it belongs to (session.js), and the wiring of the page's
// controls to them. What is shown is left to the views: signin_view.js, dashboard_view.js (with
// cards.js and search_box.js), offline_view.js and keyboard.js.

import { MirastelClient, unreachable, unreadable } from "./api.js";
import { serviceAddress } from "./address.js";
import { letterForFailedPictures } from "./cards.js";
import {
  MESSAGE_REFRESH_UNREADABLE, current, dashboardShown, forgetDashboard, keepOnScreen, renderDashboard, setSigningOut,
  showRefreshError,
} from "./dashboard_view.js";
import { prepareDashboardView } from "./dashboard_preparation.js";
import { baseUrlInput, grid, loginForm, retryButton, signOutButton, unlockButton } from "./dom.js";
import { takeFirstRequests } from "./first_requests.js";
import { keepingPlace, wireKeyboard } from "./keyboard.js";
import { KeptDashboard, signedOutElsewhere, takeStartSearch, whenHostSays } from "./offline.js";
import { fillSearch } from "./search_box.js";
import { createSessions } from "./session.js";
import {
  MESSAGE_CONNECT_FAILED, MESSAGE_START_FAILED, MESSAGE_TOKEN_EXPIRED, MESSAGE_TOKEN_INVALID, clearTypedToken,
  fillAddress, focusRetry, retryHasFocus, retryOffered, setConnecting, setRetrying, setTokenLink, showKeyringNotes,
  showLoading, showLogin, typedAddress, typedSignIn,
} from "./signin_view.js";
import { withinTimeLimit } from "./time_limit.js";

// How long start-up waits for the stored token (the keyring may be locked, its unlock prompt
// open, or not answering) before it shows the sign-in view; a later answer still signs in.
const KEYRING_START_LIMIT_MS = 5000;

// How long a fetch of the dashboard may take before the service counts as unreachable (the kept
// copy, or the start-up error, shows instead of the loading view). Ample for a large dashboard
// over a slow connection, which arrives in a few seconds; a service that has not answered in
// half a minute is stalled, and the person is better served by what can be shown now. A
// document-start script may set a shorter limit (the engine tests do).
const DASHBOARD_LIMIT_MS = Number(globalThis.__MIRASTEL_DASHBOARD_LIMIT_MS) || 30000;

// How long after a failed start with a kept token the page tries again by itself (as the
// sign-in view tells the person), beside "Try again" and the system coming back online. A
// document-start script may set a shorter interval (the engine tests do).
const RETRY_INTERVAL_MS = Number(globalThis.__MIRASTEL_RETRY_INTERVAL_MS) || 60000;

const sessions = createSessions();

function startSession() {
  setRetrying(false);
  return sessions.start();
}

// `fillAddressField`: a retry leaves the address field (and the token link that follows it) to
// the person, who may be typing there.
async function boot(mine = sessions.current, fillAddressField = true) {
  if (fillAddressField) fillAddress(MirastelClient.storedBaseUrl());
  const first = takeFirstRequests();
  const reading = first?.config ?? MirastelClient.getConfig();
  let config = await withinTimeLimit(reading, KEYRING_START_LIMIT_MS, () => null);
  if (!sessions.isCurrent(mine)) return;
  if (config === null) {
    // The keyring has not answered in time: most likely it waits for its password. The sign-in
    // view says so meanwhile, and an answer that comes later still goes on from here.
    showLogin(null, false, true);
    config = await reading;
    if (!sessions.isCurrent(mine)) return;
  }
  const { baseUrl, token } = config;
  if (!token) {
    showLogin(null, false, MirastelClient.keyringLocked());
    return;
  }
  const answer = await fetchDashboard(mine, baseUrl, token, first);
  if (!answer) return;
  const { data, failed, error } = answer;
  if (failed) {
    if (unreachable(error) && await showKeptCopy(mine, baseUrl, token)) {
      fillStartSearch();
      return;
    }
    if (!sessions.isCurrent(mine)) return;
    startFailed(mine);
    return;
  }
  try {
    renderDashboard(data, baseUrl);
  } catch (error) {
    console.warn("The dashboard could not be read:", error);
    startFailed(mine);
    return;
  }
  keepCopy(mine, baseUrl, token, data);
  fillStartSearch();
}

// Keeps the settings: the person stays signed in, and the page tries the same token again in a
// while, as do "Try again" and the next start.
let retryTimer = 0;

function startFailed(mine) {
  showLogin(MESSAGE_START_FAILED, true);
  clearTimeout(retryTimer);
  retryTimer = setTimeout(() => {
    if (sessions.isCurrent(mine)) retry();
  }, RETRY_INTERVAL_MS);
}

// The desktop's search started the program with a search text (mirastel --search TEXT), or a
// later start handed its text to this window: it goes into the search box of the dashboard
// shown (the first one, when none is yet), with the cursor there.
async function fillStartSearch() {
  const text = await takeStartSearch();
  if (text === null || !dashboardShown()) return;
  fillSearch(text);
}

// Fetches the dashboard for the session `mine`: { data } or { failed, error }, or null when the
// answer is no longer wanted (the session changed meanwhile, or the token was refused, which
// ends it). A fetch that takes longer than DASHBOARD_LIMIT_MS is given up on and fails as if
// the service were unreachable.
async function fetchDashboard(mine, baseUrl, token, first = null) {
  let data;
  try {
    data = await dashboardWithinLimit(first);
  } catch (error) {
    if (!sessions.isCurrent(mine)) return null;
    if (error?.status === 401) {
      await tokenRefused(mine, baseUrl, token);
      return null;
    }
    return { failed: true, error };
  }
  return sessions.isCurrent(mine) ? { data } : null;
}

// The request is aborted at the limit, so that a stalled connection is not kept open either.
function dashboardWithinLimit(first = null) {
  const limit = first?.limit ?? new AbortController();
  const answer = first?.dashboard ?? MirastelClient.dashboard({ signal: limit.signal });
  // After a sign-in, say: the first request did not prepare the view.
  setTimeout(prepareDashboardView, 0);
  return withinTimeLimit(answer, DASHBOARD_LIMIT_MS, () => {
    const error = new DOMException("The service did not answer in time.", "TimeoutError");
    limit.abort(error);
    throw error;
  });
}

// --- The kept copy --------------------------------------------------------------------------
//
// Every dashboard shown live is kept, once the page is idle, for when the service cannot be
// reached (api.js's `unreachable`). Any other answer is the service's word and is shown as
// before.

function whenIdle(task) {
  if (typeof requestIdleCallback === "function") {
    requestIdleCallback(task, { timeout: 2000 });
  } else {
    setTimeout(task, 500);
  }
}

function keepCopy(mine, baseUrl, token, data) {
  const fetchedAt = current.fetchedAt;
  whenIdle(() => {
    if (!sessions.isCurrent(mine)) return;
    KeptDashboard.keep(baseUrl, token, data, fetchedAt, () => sessions.isCurrent(mine)).catch((error) => {
      if (signedOutElsewhere(error)) {
        signedOutInAnotherWindow(mine);
        return;
      }
      console.warn("The dashboard could not be kept:", error);
    });
  });
}

// Shows the dashboard from the copy kept for this service and token. False, with the page left
// as it was, when there is no copy that can be read; a copy that cannot be shown is deleted.
async function showKeptCopy(mine, baseUrl, token) {
  let copy;
  try {
    copy = await KeptDashboard.read(baseUrl, token);
  } catch (error) {
    console.warn("The kept dashboard could not be read:", error);
    return false;
  }
  if (!sessions.isCurrent(mine) || copy === null) return false;
  const keep = keepingPlace();
  try {
    renderDashboard(copy.document, baseUrl, copy.fetchedAt);
  } catch (error) {
    console.warn("The kept dashboard could not be read:", error);
    KeptDashboard.remove(copy.key);
    return false;
  }
  keep();
  return true;
}

// The service refused `token`. The stored settings are removed only while they still hold that
// token: a sign-in may have stored another one since. The session ends and takes its dashboard
// with it.
async function tokenRefused(mine, baseUrl, token) {
  const stored = await MirastelClient.getConfig();
  if (!sessions.isCurrent(mine)) return;
  const removal = stored.token === token ? MirastelClient.clear() : null;
  startSession();
  forgetDashboard();
  showLogin(MESSAGE_TOKEN_EXPIRED);
  // This token's account only: another window may have signed in to another since.
  KeptDashboard.removeAll(baseUrl, token);
  await removal;
}

// Another window of the program signed out the account of the session `mine`: it ends here too,
// and takes its dashboard with it. What is stored is that window's to remove (a sign-in there
// may have stored a new token already).
function signedOutInAnotherWindow(mine) {
  if (!sessions.isCurrent(mine) || !dashboardShown()) return;
  startSession();
  forgetDashboard();
  showLogin();
}

// "Try again" and the system coming back online run the start-up flow again with the stored
// settings. The sign-in view stays as it is until the flow has an outcome. Nothing is tried
// while a token typed in the form is being checked: that sign-in decides what comes next.
async function retry() {
  const mine = sessions.current;
  if (!retryOffered() || !sessions.beginRetry(mine)) return;
  setRetrying(true);
  try {
    await boot(mine, false);
  } finally {
    if (sessions.endRetry(mine)) setRetrying(false);
  }
}

// F5 and Ctrl+R fetch the dashboard again and render it in place, with the search text applied
// again and the keyboard focus where it was. A failure leaves the dashboard on screen and says so
// above it; a refused token ends like a refused token at start. Nothing is refreshed while
// signing out.
async function refresh() {
  const mine = sessions.current;
  if (!sessions.beginRefresh(mine)) return;
  const retryHadFocus = retryHasFocus();
  setRetrying(true);
  try {
    const { baseUrl, token } = await MirastelClient.getConfig();
    if (!sessions.isCurrent(mine)) return;
    const answer = await fetchDashboard(mine, baseUrl, token);
    if (!answer) return;
    const { data, failed, error } = answer;
    if (failed) {
      if (unreachable(error) && current) {
        // The dashboard on screen is at least as new as the kept copy: it stays, with the
        // notice of when it was fetched.
        keepOnScreen();
        setRetrying(false);
        if (retryHadFocus) focusRetry();
        return;
      }
      showRefreshError(unreadable(error) ? MESSAGE_REFRESH_UNREADABLE : MESSAGE_START_FAILED);
      return;
    }
    const keep = keepingPlace(retryHadFocus);
    try {
      renderDashboard(data, baseUrl);
    } catch (error) {
      console.warn("The dashboard could not be read:", error);
      showRefreshError(MESSAGE_REFRESH_UNREADABLE);
      return;
    }
    keep();
    keepCopy(mine, baseUrl, token, data);
  } finally {
    if (sessions.endRefresh(mine)) setRetrying(false);
  }
}

// On a dashboard shown from the kept copy, "Try again" and coming back online fetch it again.
function tryAgain() {
  if (current?.kept && dashboardShown()) {
    refresh();
  } else {
    retry();
  }
}

// --- Wiring ---------------------------------------------------------------------------------

MirastelClient.watchKeyring(showKeyringNotes);
letterForFailedPictures(grid);
wireKeyboard(refresh);

whenHostSays("signed-out", () => signedOutInAnotherWindow(sessions.current));
whenHostSays("search-requested", () => {
  // Before the first dashboard, the text waits for it.
  if (dashboardShown()) fillStartSearch();
});

retryButton.addEventListener("click", tryAgain);
window.addEventListener("online", tryAgain);

// "Unlock" reads the stored token again, which asks for the keyring's password again; while a
// read is still waiting for it, the same answer is awaited. The start-up under way gives way to it.
unlockButton.addEventListener("click", () => {
  if (sessions.checkingToken) return;
  boot(startSession(), false);
});

// The form never navigates the page: a submission is handled here, and the form's method
// ("dialog", outside any dialog) makes even a submission that bypasses this handler do nothing.
loginForm.addEventListener("submit", async (event) => {
  event.preventDefault();
  const { token, baseUrl } = typedSignIn();
  const mine = startSession();
  sessions.beginTokenCheck();
  setConnecting(true);
  try {
    await MirastelClient.connect(baseUrl, token);
    if (!sessions.isCurrent(mine)) return;
    clearTypedToken();
    showLoading();
    // Dashboards kept for another token of this service belong to an account that is gone.
    KeptDashboard.removeOthers(serviceAddress(baseUrl), token).catch((error) => {
      console.warn("The kept dashboards could not be removed:", error);
    });
    boot(mine);
  } catch (error) {
    if (!sessions.isCurrent(mine)) return;
    showLogin(error?.status === 401 ? MESSAGE_TOKEN_INVALID : MESSAGE_CONNECT_FAILED);
  } finally {
    sessions.endTokenCheck();
    setConnecting(false);
  }
});

baseUrlInput.addEventListener("input", () => {
  setTokenLink(typedAddress());
});

// Sign-out ends the session at once, so that no answer still on its way reaches the page; the
// dashboard stays until the service has answered the revocation, or has been given up on
// (signOut's time limit), and a second click meanwhile does nothing.
signOutButton.addEventListener("click", async () => {
  if (!sessions.beginSignOut()) return;
  setSigningOut(true);
  startSession();
  KeptDashboard.removeAll();
  try {
    await MirastelClient.signOut();
  } finally {
    sessions.endSignOut();
    setSigningOut(false);
  }
  forgetDashboard();
  showLogin();
});

boot();
