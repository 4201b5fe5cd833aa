// A large dashboard's grid: every category has its section, heading and list, but only the cards
// in and near the window exist; the rows of the others are room of the right height, so that
// the scroll bar, the page's height and every heading stand where they would with every card
// built. Scrolling builds and drops cards in the same frame; the search filters an index of
// plain arrays (search.js) and builds what is then in view.

import {
  cardsInView, columnsFor, estimatedColumns, estimatedTops, moveFrom, rowTop, rowsHeight,
} from "./card_layout.js";
import { bookmarkCard, cardItem, categorySection } from "./cards.js";
import { grid } from "./dom.js";
import { buildIndex, filterIndex, searchText } from "./search.js";

// How far beyond the window cards are built, in window heights, above and below.
const MARGIN_SCREENS = 0.5;
// A card's height in styles.css; the first card built tells the real one.
const ASSUMED_ROW_HEIGHT = 66;

// The bookmark number (in reading order) of each card built.
const cardNumbers = new WeakMap();

// `categories`: the records of readDocument; `sections`: where their sections go. The window
// of cards is built once the sections are in the page (`place`).
export function createCardWindow(categories, baseUrl, sections) {
  const window_ = {
    windowed: true,
    categories: categories.map((category) => {
      const { section, container: list } = categorySection(category.title);
      sections.append(section);
      // Built: the items of the displayed positions first to end.
      return {
        section, list, bookmarks: category.bookmarks, displayed: true, top: 0, first: 0, end: 0, items: [],
        height: -1, above: -1,
      };
    }),
    bookmarks: categories.flatMap((category) => category.bookmarks),
    // Built when the page is idle after the first screenful, or at the first search before that.
    index: null,
    baseUrl,
    view: everyBookmark(categories),
    // After a rendering every category is displayed, the empty ones too; the search hides
    // those left without a card.
    filtered: false,
    columns: 1,
    rowHeight: ASSUMED_ROW_HEIGHT,
    // The first screenful is the window alone; the cards near it come once it is painted.
    nearToo: false,
  };
  return window_;
}

// What the grid shows before any search: every bookmark (in filterIndex's terms).
function everyBookmark(categories) {
  const bounds = new Int32Array(categories.length + 1);
  for (let c = 0; c < categories.length; c++) bounds[c + 1] = bounds[c] + categories[c].bookmarks.length;
  const found = new Int32Array(bounds[categories.length]);
  for (let i = 0; i < found.length; i++) found[i] = i;
  return { found, bounds };
}

// The search's index, built on first need: the first screenful does not wait for it.
export function indexOf(window_) {
  window_.index ??= buildIndex(window_.categories);
  return window_.index;
}

function countOf(window_, c) {
  return window_.view.bounds[c + 1] - window_.view.bounds[c];
}

// `spare`, when given, keeps the dropped items by their bookmark's number for the next build.
function dropCards(category, spare = null) {
  for (const item of category.items) {
    item.remove();
    spare?.set(cardNumbers.get(item.firstChild), item);
  }
  category.items = [];
  category.first = category.end = 0;
}

function buildItem(window_, c, position) {
  const number = window_.view.found[window_.view.bounds[c] + position];
  // A card the search leaves on screen is the same element: no new picture, no new boxes.
  const spare = window_.spare?.get(number);
  if (spare) {
    spare.setAttribute("aria-posinset", String(position + 1));
    spare.setAttribute("aria-setsize", String(countOf(window_, c)));
    return spare;
  }
  const bookmark = window_.bookmarks[number];
  const card = bookmarkCard(bookmark, searchText(bookmark), window_.baseUrl, false);
  cardNumbers.set(card, number);
  return cardItem(card, position + 1, countOf(window_, c));
}

// Gives every displayed category its room, measures where the lists stand and builds the cards
// in view: after a rendering, a search, or a change of the window's width. A category whose
// cards in view are the same bookmarks as before keeps its cards as they are.
// `measured`: the page has been laid out, and is measured; before, its lengths are estimated, so
// that the first screenful is built without waiting for a layout of the page.
export function layOut(window_, measured = true) {
  // The focused card keeps the focus, wherever the new lengths put it.
  const focused = document.activeElement;
  const place = focused instanceof Element && focused.classList.contains("bookmark")
    ? windowFocusPlace(window_, focused)
    : null;
  lay(window_, measured);
  if (place && document.activeElement !== focused) windowRestoreFocus(window_, place);
}

function lay(window_, measured) {
  if (measured) {
    const style = getComputedStyle(grid);
    window_.columns = columnsFor(grid.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight));
  } else {
    window_.columns = estimatedColumns(window.innerWidth);
  }
  for (let c = 0; c < window_.categories.length; c++) {
    const category = window_.categories[c];
    const count = countOf(window_, c);
    const displayed = count > 0 || !window_.filtered;
    if (displayed !== category.displayed) {
      category.section.className = displayed ? "category" : "category hidden";
      category.displayed = displayed;
    }
    // The room above the cards built stays while it fits: the list must be no higher than its rows.
    const height = rowsHeight(count, window_.columns, window_.rowHeight);
    setRoom(category, height, category.above <= height ? category.above : 0);
  }
  if (measured) {
    measureTops(window_);
  } else {
    const tops = estimatedTops(window_.categories.map((_, c) => countOf(window_, c)), window_.columns,
      window_.rowHeight);
    window_.categories.forEach((category, c) => {
      category.top = tops[c];
    });
  }
  const { from, to } = windowBounds(window_);
  const wanted = window_.categories.map((category, c) => category.displayed
    ? cardsInView(category.top, countOf(window_, c), window_.columns, window_.rowHeight, from, to)
    : { first: 0, end: 0 });
  // Cards that move to another place are taken out first, so that any category can reuse them.
  window_.spare = new Map();
  window_.categories.forEach((category, c) => {
    if (!sameCards(window_, c, wanted[c])) dropCards(category, window_.spare);
  });
  window_.categories.forEach((category, c) => {
    if (category.items.length === 0) {
      showPositions(window_, c, wanted[c].first, wanted[c].end);
    } else {
      numberItems(window_, c);
    }
  });
  window_.spare = null;
}

// After the first screenful has been painted: the cards near the window too, and the height of
// a row as the first card built has it (styles.css decides it, not this script).
export function settle(window_) {
  window_.nearToo = true;
  const sample = window_.categories.find((category) => category.items.length > 0)?.items[0];
  if (sample && sample.offsetHeight > 0) window_.rowHeight = sample.offsetHeight;
  layOut(window_);
}

// Whether the category's cards built are those of the bookmarks `wanted` now holds in view.
function sameCards(window_, c, { first, end }) {
  const category = window_.categories[c];
  if (category.first !== first || category.end !== end || category.items.length !== end - first) return false;
  const offset = window_.view.bounds[c];
  for (let p = first; p < end; p++) {
    if (cardNumbers.get(category.items[p - first].firstChild) !== window_.view.found[offset + p]) return false;
  }
  return true;
}

// Tells the items kept through a search how many cards their category now displays.
function numberItems(window_, c) {
  const size = String(countOf(window_, c));
  for (const item of window_.categories[c].items) {
    if (item.getAttribute("aria-setsize") !== size) item.setAttribute("aria-setsize", size);
  }
}

// The part of the page to have cards in, in page coordinates.
function windowBounds(window_) {
  const margin = window_.nearToo ? window.innerHeight * MARGIN_SCREENS : 0;
  return { from: window.scrollY - margin, to: window.scrollY + window.innerHeight + margin };
}

function measureTops(window_) {
  const scrolled = window.scrollY;
  for (const category of window_.categories) {
    if (category.displayed) category.top = category.list.getBoundingClientRect().top + scrolled;
  }
}

// Builds the cards now in and near the window and drops those that left it.
export function update(window_) {
  const { from, to } = windowBounds(window_);
  for (let c = 0; c < window_.categories.length; c++) {
    const category = window_.categories[c];
    if (!category.displayed) continue;
    const count = countOf(window_, c);
    const { first, end } = cardsInView(category.top, count, window_.columns, window_.rowHeight, from, to);
    showPositions(window_, c, first, end);
  }
}

// Makes the category's built cards those of positions [first, end): the cards both hold stay
// where they are (a focused one keeps the focus), the others are dropped or built.
function showPositions(window_, c, first, end) {
  const category = window_.categories[c];
  if (first === category.first && end === category.end && category.items.length === end - first) return;
  if (end <= category.first || first >= category.end || category.items.length === 0) {
    dropCards(category);
    const items = document.createDocumentFragment();
    const built = [];
    for (let p = first; p < end; p++) built.push(items.appendChild(buildItem(window_, c, p)));
    category.list.append(items);
    category.items = built;
  } else {
    while (category.first < first) {
      category.items.shift().remove();
      category.first++;
    }
    while (category.end > end) {
      category.items.pop().remove();
      category.end--;
    }
    const before = [];
    for (let p = first; p < category.first; p++) before.push(buildItem(window_, c, p));
    category.items[0].before(...before);
    const after = [];
    for (let p = category.end; p < end; p++) after.push(buildItem(window_, c, p));
    category.items[category.items.length - 1].after(...after);
    category.items = before.concat(category.items, after);
  }
  category.first = first;
  category.end = end;
  // The rows above the first card built are room.
  setRoom(category, category.height, first > 0 ? rowTop(0, first, window_.columns, window_.rowHeight) : 0);
}

// A list's height, and the room above its first card built; only what changes is written, so
// that a keystroke restyles only the lists whose room changes.
function setRoom(category, height, above) {
  if (category.height !== height) {
    category.list.style.height = height + "px";
    category.height = height;
  }
  if (category.above !== above) {
    category.list.style.paddingTop = above + "px";
    category.above = above;
  }
}

// Displays the bookmarks that `query` (from queryOf) finds: the matching cards are what the grid
// then holds.
export function filterWindow(window_, query) {
  window_.view = filterIndex(indexOf(window_), query);
  window_.filtered = true;
  layOut(window_);
}

// The displayed categories as [category number, card count], in reading order, none empty.
function groups(window_) {
  const result = [];
  for (let c = 0; c < window_.categories.length; c++) {
    const count = countOf(window_, c);
    if (window_.categories[c].displayed && count > 0) result.push([c, count]);
  }
  return result;
}

// The card at `position` of category `c`, built and in the window.
function cardAt(window_, c, position) {
  // The keys may come before the page has measured itself.
  if (!window_.nearToo) settle(window_);
  const category = window_.categories[c];
  if (position < category.first || position >= category.end) {
    const top = rowTop(category.top, position, window_.columns, window_.rowHeight);
    window.scrollTo(0, Math.max(0, top - (window.innerHeight - window_.rowHeight) / 2));
    update(window_);
  }
  return category.items[position - category.first]?.firstChild ?? null;
}

// Where `card` stands: { c, position }, or null for a card that is not of this grid.
function placeOfCard(window_, card) {
  if (!cardNumbers.has(card)) return null;
  const number = cardNumbers.get(card);
  for (let c = 0; c < window_.categories.length; c++) {
    const { first, end } = window_.categories[c];
    const items = window_.categories[c].items;
    for (let p = first; p < end; p++) if (items[p - first].firstChild === card) return { c, position: p, number };
  }
  return null;
}

export function firstWindowCard(window_) {
  const [first] = groups(window_);
  return first ? cardAt(window_, first[0], 0) : null;
}

// The card the arrow key, Home or End leads to from `card`, built and in the window.
export function windowCardFrom(window_, card, key) {
  const place = placeOfCard(window_, card);
  if (!place) return null;
  const list = groups(window_);
  const group = list.findIndex(([c]) => c === place.c);
  const target = moveFrom(list.map(([, count]) => count), group, place.position, key, window_.columns);
  return target ? cardAt(window_, list[target.group][0], target.index) : null;
}

// The focused card's bookmark and its place among the displayed cards in reading order.
export function windowFocusPlace(window_, card) {
  const place = placeOfCard(window_, card);
  if (!place) return null;
  return { bookmark: window_.bookmarks[place.number], position: window_.view.bounds[place.c] + place.position };
}

function sameBookmark(a, b) {
  return a.url === b.url && a.title === b.title && a.description === b.description;
}

// Gives the focus to the card of `place`'s bookmark among those displayed, or else to the card
// at its place (the last one when there are fewer now).
export function windowRestoreFocus(window_, place) {
  const { found, bounds } = window_.view;
  if (found.length === 0) return;
  let at = found.findIndex((number) => sameBookmark(window_.bookmarks[number], place.bookmark));
  if (at < 0) at = Math.min(place.position, found.length - 1);
  let c = 0;
  while (bounds[c + 1] <= at) c++;
  cardAt(window_, c, at - bounds[c])?.focus();
}
