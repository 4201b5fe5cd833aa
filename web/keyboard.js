// The keyboard on the dashboard: moving between the cards, the search box's keys, and the focus
// that a rendering in place keeps.

import { MOVES, cardFrom, columnsOfTracks, placeOf } from "./card_layout.js";
import { firstWindowCard, windowCardFrom, windowFocusPlace, windowRestoreFocus } from "./card_window.js";
import { buildAllCards, buildCards, current, dashboardShown } from "./dashboard_view.js";
import { grid, searchInput } from "./dom.js";
import { retryBesideNotice } from "./offline_view.js";
import { applySearch, focusSearch, searching } from "./search_box.js";
import { focusRetry } from "./signin_view.js";

// The displayed cards of each displayed category, in reading order.
function displayedCardsByCategory() {
  buildAllCards();
  const result = [];
  for (const category of current?.categories ?? []) {
    if (!category.displayed) continue;
    const cards = category.cards.filter((_, i) => category.shown[i]);
    if (cards.length > 0) result.push(cards);
  }
  return result;
}

function firstDisplayedCard() {
  if (current?.windowed) return firstWindowCard(current);
  buildAllCards();
  for (const category of current?.categories ?? []) {
    if (!category.displayed) continue;
    const index = category.shown.indexOf(true);
    if (index >= 0) return category.cards[index];
  }
  return null;
}

function isTextField(element) {
  if (!(element instanceof HTMLElement)) return false;
  if (element.isContentEditable || element instanceof HTMLTextAreaElement) return true;
  return element instanceof HTMLInputElement &&
    !["button", "checkbox", "radio", "submit", "reset", "range", "color", "file"].includes(element.type);
}

// Where the focused card stands: its bookmark, and its place among the displayed cards in
// reading order. Null when no card has the focus.
function focusedCardPlace() {
  const focused = document.activeElement;
  if (!current || !(focused instanceof Element) || !focused.classList.contains("bookmark")) return null;
  if (current.windowed) return windowFocusPlace(current, focused);
  let position = 0;
  for (const category of current.categories) {
    if (!category.displayed) continue;
    for (let i = 0; i < category.cards.length; i++) {
      if (!category.shown[i]) continue;
      if (category.cards[i] === focused) return { bookmark: category.bookmarks[i], position };
      position++;
    }
  }
  return null;
}

// Gives the focus back as placeOf says. Only the cards up to it are built at once; the others
// still follow in short tasks.
function restoreFocus(place) {
  const rendering = current;
  if (rendering.windowed) {
    windowRestoreFocus(rendering, place);
    return;
  }
  const found = placeOf(rendering.categories, place);
  if (!found) return;
  buildCards(rendering, found.index + 1 - rendering.cardCount);
  found.category.cards[found.i].focus();
}

// What a rendering in place keeps: the search, and the focus where it was. Call before the
// rendering; the returned function puts them back after it. `retryHadFocus`: "Try again" beside
// the kept copy's notice had the focus; it keeps it while the notice stays, and leaves it to the
// search box when the notice goes.
export function keepingPlace(retryHadFocus = false) {
  const searchHadFocus = document.activeElement === searchInput;
  const place = focusedCardPlace();
  return () => {
    // An empty search displays every card, which the new rendering does by itself: the cards
    // keep coming in short tasks.
    if (searching()) applySearch();
    if (retryHadFocus) {
      if (retryBesideNotice()) {
        focusRetry();
      } else {
        searchInput.focus();
      }
    } else if (searchHadFocus) {
      searchInput.focus();
    }
    if (place) restoreFocus(place);
  };
}

// F5 and Ctrl+R call `refresh`; Ctrl+F and `/` go to the search box; the arrow keys, Home and
// End move between the cards; in the search box, Escape empties it, Enter opens the first
// bookmark found and the down arrow goes to it.
export function wireKeyboard(refresh) {
  document.addEventListener("keydown", (event) => {
    if (!dashboardShown() || event.defaultPrevented || event.altKey || event.metaKey) return;
    const key = event.key;
    const ctrl = event.ctrlKey;
    if (key === "F5" || (ctrl && (key === "r" || key === "R"))) {
      event.preventDefault();
      refresh();
      return;
    }
    if (ctrl && (key === "f" || key === "F")) {
      event.preventDefault();
      focusSearch();
      return;
    }
    if (ctrl || event.shiftKey && key !== "/") return;
    if (key === "/" && !isTextField(document.activeElement)) {
      event.preventDefault();
      focusSearch();
      return;
    }
    const target = event.target;
    if (target instanceof Element && target.classList.contains("bookmark") && grid.contains(target)) {
      if (MOVES.includes(key)) {
        event.preventDefault();
        if (current?.windowed) {
          windowCardFrom(current, target, key)?.focus();
          return;
        }
        const list = target.closest(".cards");
        const columns = () => columnsOfTracks(getComputedStyle(list).gridTemplateColumns);
        cardFrom(displayedCardsByCategory(), target, key, columns)?.focus();
      }
    }
  });

  searchInput.addEventListener("keydown", (event) => {
    if (event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;
    if (event.key === "Escape") {
      // The engine may clear a search field by itself; the filter runs either way.
      event.preventDefault();
      if (searchInput.value !== "") {
        searchInput.value = "";
        applySearch();
      }
    } else if (event.key === "Enter" && searching()) {
      // Enter opens the first bookmark found; without a query nothing has been looked for. A
      // click, so that the card is opened exactly as a click with the pointer opens it.
      event.preventDefault();
      firstDisplayedCard()?.click();
    } else if (event.key === "ArrowDown") {
      const first = firstDisplayedCard();
      if (first) {
        event.preventDefault();
        first.focus();
      }
    }
  });
}
