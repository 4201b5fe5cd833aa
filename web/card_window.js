// A large dashboard's grid: every category has its section, heading and list, but only the cards
// in and near the window exist; the rows of the others are room of the right height, so that
// the scroll bar, the page's height and every heading stand where they would with every card
// built. Scrolling builds and drops cards in the same frame; the search filters an index of
// plain arrays (search.js) and builds what is then in view.

import { cardsInView, columnsFor, moveFrom, rowTop, rowsHeight } from "./card_layout.js";
import { bookmarkCard, cardItem } from "./cards.js";
import { grid } from "./dom.js";
import { buildIndex, filterIndex } from "./search.js";

// How far beyond the window cards are built, in window heights, above and below.
const MARGIN_SCREENS = 0.5;
// A card's height in styles.css; the first card built tells the real one.
const ASSUMED_ROW_HEIGHT = 66;

// The bookmark number (in reading order) of each card built.
const cardNumbers = new WeakMap();

// `categories`: the records of readDocument; `sections`: where their sections go. The window
// of cards is built once the sections are in the page (`place`).
export function createCardWindow(categories, baseUrl, sections) {
  const index = buildIndex(categories);
  const window_ = {
    windowed: true,
    categories: categories.map((category) => {
      const section = document.createElement("section");
      section.className = "category";
      const heading = document.createElement("h2");
      heading.textContent = category.title;
      heading.setAttribute("aria-label", category.title);
      const list = document.createElement("div");
      list.className = "cards";
      list.setAttribute("role", "list");
      list.setAttribute("aria-label", category.title);
      section.append(heading, list);
      sections.append(section);
      // Built: the items of the displayed positions first to end.
      return { section, list, bookmarks: category.bookmarks, displayed: true, top: 0, first: 0, end: 0, items: [] };
    }),
    bookmarks: categories.flatMap((category) => category.bookmarks),
    index,
    baseUrl,
    view: filterIndex(index, ""),
    // After a rendering every category is displayed, the empty ones too; the search hides
    // those left without a card.
    filtered: false,
    columns: 1,
    rowHeight: ASSUMED_ROW_HEIGHT,
    rowMeasured: false,
  };
  return window_;
}

function countOf(window_, c) {
  return window_.view.bounds[c + 1] - window_.view.bounds[c];
}

function dropCards(category) {
  for (const item of category.items) item.remove();
  category.items = [];
  category.first = category.end = 0;
}

function buildItem(window_, c, position) {
  const number = window_.view.found[window_.view.bounds[c] + position];
  const bookmark = window_.bookmarks[number];
  const card = bookmarkCard(bookmark, window_.index.texts[number], window_.baseUrl, false);
  cardNumbers.set(card, number);
  return cardItem(card, position + 1, countOf(window_, c));
}

// Gives every displayed category its room and measures where the lists stand: after a
// rendering, a search, or a change of the window's width.
export function layOut(window_) {
  const style = getComputedStyle(grid);
  window_.columns = columnsFor(grid.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight));
  for (let c = 0; c < window_.categories.length; c++) {
    const category = window_.categories[c];
    const count = countOf(window_, c);
    const displayed = count > 0 || !window_.filtered;
    if (displayed !== category.displayed) {
      category.section.className = displayed ? "category" : "category hidden";
      category.displayed = displayed;
    }
    dropCards(category);
    category.list.style.height = rowsHeight(count, window_.columns, window_.rowHeight) + "px";
    category.list.style.paddingTop = "0px";
  }
  measureTops(window_);
  update(window_);
  if (window_.rowMeasured) return;
  // The first card built tells the height of a row; styles.css decides it, not this script.
  const sample = window_.categories.find((category) => category.items.length > 0)?.items[0];
  if (!sample || sample.offsetHeight === 0) return;
  window_.rowMeasured = true;
  if (sample.offsetHeight !== window_.rowHeight) {
    window_.rowHeight = sample.offsetHeight;
    layOut(window_);
  }
}

function measureTops(window_) {
  const scrolled = window.scrollY;
  for (const category of window_.categories) {
    if (category.displayed) category.top = category.list.getBoundingClientRect().top + scrolled;
  }
}

// Builds the cards now in and near the window and drops those that left it.
export function update(window_) {
  const margin = window.innerHeight * MARGIN_SCREENS;
  const from = window.scrollY - margin;
  const to = window.scrollY + window.innerHeight + margin;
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
  if (first === category.first && end === category.end) return;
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
  category.list.style.paddingTop =
    first > 0 ? rowTop(0, first, window_.columns, window_.rowHeight) + "px" : "0px";
}

// Displays the bookmarks that `query` (from queryOf) finds: the matching cards are what the grid
// then holds.
export function filterWindow(window_, query) {
  window_.view = filterIndex(window_.index, query);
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
