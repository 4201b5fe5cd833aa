// The search box of the dashboard, and the filter it runs (search.js).

import { filterWindow } from "./card_window.js";
import { hide, noMatch, searchInput, show } from "./dom.js";
import { filterCategories, queryOf } from "./search.js";

// A search that leaves no card displayed says so, with what was typed, and how to get back.
export function noMatchMessage(typed) {
  return "No bookmarks match “" + typed + "”. Press Escape to clear the search.";
}

// Whether the rendering has any bookmark, and whether the search displays any, for a grid of
// every card and for a windowed one (card_window.js).
function anyBookmark(rendering) {
  if (rendering.windowed) return rendering.bookmarks.length > 0;
  return rendering.categories.some((category) => category.cards.length > 0);
}

function anyDisplayed(rendering) {
  if (rendering.windowed) return rendering.view.found.length > 0;
  return rendering.categories.some((category) => category.displayed);
}

// Said only on a dashboard that has bookmarks: one without says "No bookmarks yet." instead.
function sayWhetherAnyMatch(rendering) {
  const typed = searchInput.value.trim();
  if (typed === "" || !anyBookmark(rendering) || anyDisplayed(rendering)) {
    hide(noMatch);
    return;
  }
  noMatch.textContent = noMatchMessage(typed);
  show(noMatch);
}

// Filters the cards of `rendering` (dashboard_view.js) by the box's text from now on, each input
// touching only the cards and categories whose display changes. `buildAll` first builds the
// cards still to build. After a rendering everything is displayed; cards still to build are
// displayed when they come.
export function wireSearch(rendering, buildAll) {
  // Assigning the handler property replaces the filter of an earlier rendering.
  hide(noMatch);
  searchInput.oninput = () => {
    if (rendering.windowed) {
      filterWindow(rendering, queryOf(searchInput.value));
    } else {
      buildAll();
      filterCategories(rendering.categories, queryOf(searchInput.value));
    }
    sayWhetherAnyMatch(rendering);
  };
}

export function unwireSearch() {
  searchInput.value = "";
  searchInput.oninput = null;
  hide(noMatch);
}

// Runs the filter for the text in the box now.
export function applySearch() {
  if (searchInput.oninput) searchInput.oninput();
}

// Whether the box holds anything to look for.
export function searching() {
  return searchInput.value.trim() !== "";
}

export function focusSearch() {
  searchInput.focus();
  searchInput.select();
}

// Puts `text` into the box, filters by it and gives the box the focus.
export function fillSearch(text) {
  searchInput.value = text;
  applySearch();
  searchInput.focus();
}
