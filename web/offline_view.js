// The notice above a dashboard that may be old (shown from the kept copy, or left on screen by a
// refresh that could not reach the service): since when, with "Try again" beside it.

import { hide, loginStatus, offlineNotice, offlineText, retryButton, show } from "./dom.js";

export const MESSAGE_OFFLINE = "Offline. Showing your bookmarks from ";

const fetchTimeFormat = new Intl.DateTimeFormat(undefined, {
  day: "numeric",
  month: "short",
  hour: "2-digit",
  minute: "2-digit",
});

// The notice's text for a dashboard fetched at `fetchedAt` (ms since the epoch).
export function offlineMessage(fetchedAt, format = fetchTimeFormat) {
  return MESSAGE_OFFLINE + format.format(new Date(fetchedAt)) + ".";
}

export function showOfflineNotice(fetchedAt) {
  offlineText.textContent = offlineMessage(fetchedAt);
  if (!offlineNotice.contains(retryButton)) offlineNotice.append(retryButton);
  show(retryButton);
  show(offlineNotice);
}

export function hideOfflineNotice() {
  if (offlineNotice.contains(retryButton)) {
    hide(retryButton);
    loginStatus.after(retryButton);
  }
  hide(offlineNotice);
}

// "Try again" stands beside the notice.
export function retryBesideNotice() {
  return offlineNotice.contains(retryButton);
}
