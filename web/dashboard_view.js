// The dashboard view: the categories and their cards, built off the document in slices, and
// what is said above them.

import { columnsFor, firstScreenful } from "./card_layout.js";
import { createCardWindow, indexOf, layOut, settle, update } from "./card_window.js";
import { EAGER_PICTURE_CARDS, bookmarkCard, cardItem, categorySection } from "./cards.js";
import { readDocument } from "./dashboard_document.js";
import {
  dashboardView, emptyState, grid, hide, loadingView, loginView, refreshError, show, showIf, shown, signOutButton,
  tenantName,
} from "./dom.js";
import { hideOfflineNotice, showOfflineNotice } from "./offline_view.js";
import { searchText } from "./search.js";
import { unwireSearch, wireSearch } from "./search_box.js";

// A refresh whose answer arrived but could not be read: the network is not to blame.
export const MESSAGE_REFRESH_UNREADABLE = "Couldn't read your dashboard. Try again later.";

function columnsOfGrid() {
  const style = getComputedStyle(grid);
  return columnsFor(grid.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight));
}

// The dashboard on screen: its categories (each with its section, its bookmarks, the cards built
// so far with their search texts, and what the search displays of them), the base address of its
// pictures, the number of cards built and the first category with cards still to build, when
// its document was fetched and whether it is shown as kept (from the copy, or left on screen by a
// refresh that could not reach the service). Null while no dashboard is shown.
export let current = null;

export function dashboardShown() {
  return shown(dashboardView);
}

// A new dashboard is built off the document, the categories with the cards of the first
// screenful, and replaces the one on screen in one step; a document that cannot be read leaves
// the dashboard on screen as it was. The other cards follow in short tasks (see buildCards).
// `fetchedAt`: the time of a kept copy shown in place of the live dashboard.
export function renderDashboard(data, baseUrl, fetchedAt = null) {
  const { tenant, categories } = readDocument(data);
  // The grid is measured where it is displayed.
  hide(loadingView);
  hide(loginView);
  show(dashboardView);
  const sections = document.createDocumentFragment();
  const total = categories.reduce((sum, category) => sum + category.bookmarks.length, 0);
  const rendering = total > FULL_DOCUMENT_LIMIT
    ? createCardWindow(categories, baseUrl, sections)
    : fullRendering(categories, baseUrl, sections);
  rendering.kept = fetchedAt !== null;
  rendering.fetchedAt = fetchedAt ?? Date.now();

  tenantName.textContent = tenant;
  grid.replaceChildren(sections);
  hide(refreshError);
  if (fetchedAt === null) {
    hideOfflineNotice();
  } else {
    showOfflineNotice(fetchedAt);
  }
  showIf(emptyState, total === 0);
  current = rendering;
  if (rendering.windowed) {
    layOut(rendering, false);
    requestAnimationFrame(() => requestAnimationFrame(() => {
      if (current === rendering) settle(rendering);
    }));
    wireSearch(rendering, () => {});
    // The search's index is made once the first screenful is painted, before anyone types.
    const makeIndex = () => {
      if (current === rendering) indexOf(rendering);
    };
    if (typeof requestIdleCallback === "function") {
      requestIdleCallback(makeIndex, { timeout: 1000 });
    } else {
      setTimeout(makeIndex, 200);
    }
    return;
  }
  wireSearch(rendering, () => buildCards(rendering, Infinity));
  if (unbuiltCards(rendering)) {
    // The rest waits for the first screenful to be painted; without frames (a hidden window)
    // it starts a little later all the same.
    requestAnimationFrame(scheduleBuilding);
    setTimeout(scheduleBuilding, 100);
  }
}

// Up to this many bookmarks the grid holds a card for every bookmark (built in slices, below);
// beyond, only the cards in and near the window exist (card_window.js).
export const FULL_DOCUMENT_LIMIT = 2000;

function fullRendering(categories, baseUrl, sections) {
  const rendering = { categories: [], baseUrl, cardCount: 0, next: 0 };
  for (const category of categories) {
    const { section, container } = categorySection(category.title);
    sections.append(section);
    rendering.categories.push({
      section,
      container,
      bookmarks: category.bookmarks,
      displayed: true,
      cards: [],
      texts: [],
      shown: [],
    });
  }
  buildCards(rendering, firstScreenful(rendering.categories, columnsOfGrid(), window.innerHeight));
  return rendering;
}

// A large dashboard builds the cards that scrolling brings near, and lays its grid out again
// when the window's width changes the columns.
window.addEventListener("scroll", () => {
  if (current?.windowed) update(current);
});
window.addEventListener("resize", () => {
  if (current?.windowed) layOut(current);
});

// After a sign-out or a refused token nothing of the account stays in the page: no cards, no
// tenant name, no search text or search data, no build task.
export function forgetDashboard() {
  current = null;
  grid.replaceChildren();
  tenantName.textContent = "Mirastel";
  unwireSearch();
  hide(emptyState);
  hide(refreshError);
  hideOfflineNotice();
}

// The dashboard on screen stays as it is, said to be as old as when it was fetched.
export function keepOnScreen() {
  current.kept = true;
  showOfflineNotice(current.fetchedAt);
}

export function showRefreshError(message) {
  refreshError.textContent = message;
  show(refreshError);
}

// While a sign-out waits for the service, a second click does nothing.
export function setSigningOut(signingOut) {
  signOutButton.disabled = signingOut;
}

// --- Building the cards --------------------------------------------------------------------
//
// A large dashboard would take far longer than a frame to build at once. The cards of the first
// screenful are built with the categories; the others follow in reading order, a few
// milliseconds' worth per task, so that the dashboard shows at once and the page stays
// responsive meanwhile. Whatever needs every card (the search, the keyboard) first builds the
// rest at once, so nobody ever sees a card missing.

let buildingScheduled = false;
const BUILD_SLICE_MS = 8;

function unbuiltCards(rendering) {
  return rendering.next < rendering.categories.length;
}

// Builds up to `limit` more cards of `rendering`, or until `stop()` says the time is up, checked
// between cards.
export function buildCards(rendering, limit, stop = () => false) {
  const { categories } = rendering;
  let left = limit;
  while (rendering.next < categories.length && left > 0) {
    const entry = categories[rendering.next];
    const { bookmarks } = entry;
    const cards = document.createDocumentFragment();
    while (entry.cards.length < bookmarks.length && left > 0) {
      const bookmark = bookmarks[entry.cards.length];
      const text = searchText(bookmark);
      const card = bookmarkCard(bookmark, text, rendering.baseUrl, rendering.cardCount >= EAGER_PICTURE_CARDS);
      rendering.cardCount++;
      left--;
      cards.append(cardItem(card, entry.cards.length + 1, bookmarks.length));
      entry.cards.push(card);
      entry.texts.push(text);
      entry.shown.push(true);
      if (stop()) left = 0;
    }
    entry.container.append(cards);
    if (entry.cards.length === bookmarks.length) {
      rendering.next++;
    }
  }
}

function scheduleBuilding() {
  if (buildingScheduled) return;
  buildingScheduled = true;
  setTimeout(() => {
    buildingScheduled = false;
    const rendering = current;
    if (!rendering || !unbuiltCards(rendering)) return;
    const end = performance.now() + BUILD_SLICE_MS;
    buildCards(rendering, Infinity, () => performance.now() >= end);
    if (unbuiltCards(rendering)) scheduleBuilding();
  }, 0);
}

export function buildAllCards() {
  if (current && !current.windowed) buildCards(current, Infinity);
}
