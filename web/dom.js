// The page's elements: those of index.html, and the few the script adds to it, made once as the
// page starts; and how anything on the page is shown and hidden (the class `hidden`).

export const loadingView = document.getElementById("loading");
// The loading view is on screen from the first paint; marked here, it also tells a supervising
// update that the page's scripts run.
loadingView.dataset.firstView = "";
export const loginView = document.getElementById("login");
export const loginForm = document.getElementById("login-form");
export const loginError = document.getElementById("login-error");
export const loginStatus = document.getElementById("login-status");
export const tokenInput = document.getElementById("token");
export const tokenLink = document.getElementById("tokenLink");
export const baseUrlInput = document.getElementById("baseUrl");
export const submitButton = document.getElementById("submit");
export const dashboardView = document.getElementById("dashboard");
export const tenantName = document.getElementById("tenantName");
export const searchInput = document.getElementById("search");
export const grid = document.getElementById("grid");
export const emptyState = document.getElementById("empty");
export const noMatch = document.getElementById("no-match");
export const signOutButton = document.getElementById("signout");
export const keyringNote = document.getElementById("keyring-note");
export const keyringLocked = document.getElementById("keyring-locked");
export const unlockButton = document.getElementById("unlock");
export const keyringRemoval = document.getElementById("keyring-removal");

// What the page file leaves to the script: names for assistive technology, an error that is
// announced when it appears, "Try again" under it (after the line that says what is under way),
// and the place of a failed refresh.
signOutButton.setAttribute("aria-label", "Sign out");
loginError.setAttribute("role", "alert");
searchInput.setAttribute("aria-label", "Search bookmarks");
searchInput.setAttribute("aria-keyshortcuts", "Control+F /");

export const retryButton = document.createElement("button");
retryButton.id = "retry";
retryButton.className = "retry hidden";
retryButton.type = "button";
retryButton.textContent = "Try again";
loginStatus.after(retryButton);

export const refreshError = document.createElement("p");
refreshError.id = "refresh-error";
refreshError.className = "error center hidden";
refreshError.setAttribute("role", "alert");
grid.before(refreshError);

// Above a dashboard shown from the kept copy: since when it may be old, with "Try again" beside
// it (the same button as under the sign-in error, moved here).
export const offlineNotice = document.createElement("div");
offlineNotice.id = "offline";
offlineNotice.className = "offline hidden";
export const offlineText = document.createElement("p");
offlineText.setAttribute("role", "status");
offlineNotice.append(offlineText);
refreshError.before(offlineNotice);

export function show(element) {
  element.classList.remove("hidden");
}

export function hide(element) {
  element.classList.add("hidden");
}

export function shown(element) {
  return !element.classList.contains("hidden");
}

// Shows `element` when `condition` holds, hides it otherwise.
export function showIf(element, condition) {
  if (condition) {
    show(element);
  } else {
    hide(element);
  }
}
