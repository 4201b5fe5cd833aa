// The search box of the dashboard, and the filter it runs (search.js).

import { filterWindow } from "./card_window.js";
import { searchInput } from "./dom.js";
import { filterCategories, queryOf } from "./search.js";

// Filters the cards of `rendering` (dashboard_view.js) by the box's text from now on, each input
// touching only the cards and categories whose display changes. `buildAll` first builds the
// cards still to build. After a rendering everything is displayed; cards still to build are
// displayed when they come.
export function wireSearch(rendering, buildAll) {
  // Assigning the handler property replaces the filter of an earlier rendering.
  searchInput.oninput = () => {
    if (rendering.windowed) {
      filterWindow(rendering, queryOf(searchInput.value));
      return;
    }
    buildAll();
    filterCategories(rendering.categories, queryOf(searchInput.value));
  };
}

export function unwireSearch() {
  searchInput.value = "";
  searchInput.oninput = null;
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
