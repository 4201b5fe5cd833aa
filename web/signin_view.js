// The sign-in view: the token form, its error with "Try again", the line that says what is under
// way, and the keyring's notes.

import { MirastelClient } from "./api.js";
import { serviceAddress, DEFAULT_BASE_URL } from "./address.js";
import {
  baseUrlInput, dashboardView, hide, keyringLocked, keyringNote, keyringRemoval, loadingView, loginError,
  loginForm, loginStatus, loginView, retryButton, show, showIf, shown, submitButton, tokenInput, tokenLink,
} from "./dom.js";

export const MESSAGE_TOKEN_EXPIRED = "This token no longer works. Paste a new one.";
export const MESSAGE_START_FAILED = "Couldn't reach Mirastel. Check your connection.";
export const MESSAGE_TOKEN_INVALID = "This token is not valid. Check it, or create a new one.";
export const MESSAGE_CONNECT_FAILED = "Couldn't reach that address.";

// The status line under the error: what is under way, and what a failed start with a token
// kept means (the person stays signed in; the page tries again by itself, see app.js).
export const MESSAGE_CHECKING = "Checking your token…";
export const MESSAGE_TRYING = "Trying again…";
export const MESSAGE_STILL_SIGNED_IN = "You're still signed in. Mirastel will try again in a minute.";

const triedTimeFormat = new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit" });

// After "Try again" (or the page's own retry) failed as well, at `at` (a Date).
export function lastTriedMessage(at, format = triedTimeFormat) {
  return "You're still signed in. Last tried at " + format.format(at) + ". Mirastel will try again in a minute.";
}

// A retry of the start is under way from the sign-in view.
let retrying = false;

// `busy`: something is under way; the form says so to assistive technology, and the line wears
// a busy mark.
function setStatus(text, busy = false) {
  loginStatus.textContent = text ?? "";
  showIf(loginStatus, text !== null);
  loginStatus.classList.toggle("busy", busy);
  if (busy) {
    loginForm.setAttribute("aria-busy", "true");
  } else {
    loginForm.removeAttribute("aria-busy");
  }
}

// Where the person creates a token: the tokens page of the service the form names.
export function tokenPage(baseUrl) {
  return serviceAddress(baseUrl) + "/tokens";
}

export function setTokenLink(baseUrl) {
  tokenLink.setAttribute("href", tokenPage(baseUrl));
}

// The stored address in the form's address field (empty for the default one) and the token link.
export function fillAddress(stored) {
  baseUrlInput.value = stored === DEFAULT_BASE_URL ? "" : stored;
  setTokenLink(stored);
}

// What the form holds: the token, and the address (the default one when the field is empty).
export function typedSignIn() {
  return { token: tokenInput.value.trim(), baseUrl: baseUrlInput.value.trim() || DEFAULT_BASE_URL };
}

export function typedAddress() {
  return baseUrlInput.value.trim();
}

export function clearTypedToken() {
  tokenInput.value = "";
}

// While a typed token is checked, "Connect" waits for the answer and the line under the error
// says what is under way. A new attempt clears what the one before said at once, so that its
// outcome cannot be taken for the earlier one's.
export function setConnecting(connecting) {
  submitButton.disabled = connecting;
  if (connecting) {
    hide(loginError);
    hide(retryButton);
    setStatus(MESSAGE_CHECKING, true);
  } else if (loginStatus.classList.contains("busy")) {
    setStatus(null);
  }
}

// Once the token is accepted, the loading view stands in for the form until the dashboard, its
// kept copy or the start's error shows.
export function showLoading() {
  hide(loginView);
  hide(dashboardView);
  show(loadingView);
}

// `retryable`: the start failed with a token still stored, so "Try again" is offered, first of
// the view's controls, and the view says that the person is still signed in.
// `locked`: the keyring keeps the stored token locked, so "Unlock" is offered.
export function showLogin(error, retryable = false, locked = false) {
  if (loginStatus.nextSibling !== retryButton) loginStatus.after(retryButton);
  const appearing = !shown(loginView);
  hide(loadingView);
  hide(dashboardView);
  show(loginView);
  if (error) {
    loginError.textContent = error;
    show(loginError);
  } else {
    hide(loginError);
  }
  showIf(retryButton, retryable);
  if (retryable) {
    setStatus(retrying ? lastTriedMessage(new Date()) : MESSAGE_STILL_SIGNED_IN);
  } else {
    setStatus(null);
  }
  showIf(keyringLocked, locked);
  showKeyringNotes();
  // Typing goes to the token field as soon as the view opens; after a failed start, "Try again"
  // has the focus (and gets it back after a failed retry, see setRetrying).
  if (appearing) (retryable ? retryButton : tokenInput).focus();
}

// Whether the focus is nowhere in particular: a disabled control loses it to the page.
function focusLost() {
  return document.activeElement === null || document.activeElement === document.body;
}

// Where the token is kept when no keyring answers, and a token sign-out could not delete, said
// in the one place they matter.
export function showKeyringNotes() {
  showIf(keyringNote, MirastelClient.keyringMissing());
  showIf(keyringRemoval, MirastelClient.tokenLeftInKeyring());
}

// "Try again" is on screen under the sign-in error.
export function retryOffered() {
  return shown(retryButton) && shown(loginView);
}

// "Try again" (under the sign-in error or beside the kept copy's notice) does nothing while what
// it started is under way.
export function setRetrying(underWay) {
  retryButton.disabled = underWay;
  const fromSignIn = underWay && loginForm.contains(retryButton) && shown(loginView);
  if (fromSignIn) {
    setStatus(MESSAGE_TRYING, true);
  } else if (retrying && loginStatus.classList.contains("busy")) {
    setStatus(null);
  }
  retrying = fromSignIn;
  // "Try again" lost the focus while it was disabled; on screen again, it takes it back.
  if (!underWay && shown(retryButton) && loginForm.contains(retryButton) && shown(loginView) && focusLost()) {
    retryButton.focus();
  }
}

export function retryHasFocus() {
  return document.activeElement === retryButton;
}

export function focusRetry() {
  retryButton.focus();
}
