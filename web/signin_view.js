// The sign-in view: the token form, its error with "Try again", and the keyring's notes.

import { MirastelClient } from "./api.js";
import { serviceAddress, DEFAULT_BASE_URL } from "./address.js";
import {
  baseUrlInput, dashboardView, hide, keyringLocked, keyringNote, keyringRemoval, loadingView, loginError,
  loginView, retryButton, show, showIf, shown, submitButton, tokenInput, tokenLink,
} from "./dom.js";

export const MESSAGE_TOKEN_EXPIRED = "This token no longer works. Paste a new one.";
export const MESSAGE_START_FAILED = "Couldn't reach Mirastel. Check your connection.";
export const MESSAGE_TOKEN_INVALID = "This token is not valid. Check it, or create a new one.";
export const MESSAGE_CONNECT_FAILED = "Couldn't reach that address.";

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

// While a typed token is checked, "Connect" waits for the answer.
export function setConnecting(connecting) {
  submitButton.disabled = connecting;
}

// `retryable`: the start failed with a token still stored, so "Try again" is offered.
// `locked`: the keyring keeps the stored token locked, so "Unlock" is offered.
export function showLogin(error, retryable = false, locked = false) {
  if (loginError.nextSibling !== retryButton) loginError.after(retryButton);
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
  showIf(keyringLocked, locked);
  showKeyringNotes();
  // Typing goes to the token field as soon as the view opens.
  if (appearing) tokenInput.focus();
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
export function setRetrying(retrying) {
  retryButton.disabled = retrying;
}

export function retryHasFocus() {
  return document.activeElement === retryButton;
}

export function focusRetry() {
  retryButton.focus();
}
