// Where the cards stand in the grid, without asking the layout: how many columns fit, how high
// a category is estimated to be, how many cards fill the first screenful, the card a key leads
// to, and the place the focus goes back to after a rendering in place.

// Before the page has been laid out, the first screenful is estimated from the lengths of
// styles.css.
const CARD_MIN_WIDTH = 180;
const CARD_HEIGHT = 66;
const CARD_GAP = 14;
const HEADING_HEIGHT = 30;
// Below a category's cards: the section's padding and margin.
const SECTION_BELOW = 32;
// From the top of the page to the first category: the top bar and the grid's padding.
const GRID_TOP = 97;
// The grid's greatest width and its padding at the sides.
const GRID_MAX_WIDTH = 1100;
const GRID_PADDING = 48;

// How many cards fit side by side in `width` pixels of the grid's content box.
export function columnsFor(width) {
  return Math.max(1, Math.floor((width + CARD_GAP) / (CARD_MIN_WIDTH + CARD_GAP)));
}

export function estimatedHeight(cardCount, columns) {
  const rows = Math.ceil(cardCount / columns);
  return HEADING_HEIGHT + rows * CARD_HEIGHT + Math.max(0, rows - 1) * CARD_GAP;
}

// How many cards fill a window `windowHeight` pixels high, in reading order across the
// categories (each with its `bookmarks`); the heights are the estimates above, and counting from
// the top of the window leaves a margin below it.
export function firstScreenful(categories, columns, windowHeight) {
  const height = Math.max(windowHeight, CARD_HEIGHT);
  let filled = 0;
  let count = 0;
  for (const { bookmarks } of categories) {
    if (filled >= height) break;
    if (bookmarks.length === 0) continue;
    const rows = Math.max(1, Math.ceil((height - filled - HEADING_HEIGHT) / (CARD_HEIGHT + CARD_GAP)));
    const cards = Math.min(bookmarks.length, rows * columns);
    count += cards;
    filled += estimatedHeight(cards, columns) + CARD_GAP * 2;
  }
  return count;
}

export const MOVES = ["ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown", "Home", "End"];

// Where `key` (one of MOVES) leads from `card` among `groups` (the displayed cards of each
// displayed category, in reading order), or null when nowhere. `columns()`: how many cards a row
// holds; every category is as wide as the grid, so all have the same number of columns.
export function cardFrom(groups, card, key, columns) {
  const flat = groups.flat();
  const position = flat.indexOf(card);
  if (position < 0) return null;
  switch (key) {
    case "ArrowLeft":
      return flat[position - 1] ?? null;
    case "ArrowRight":
      return flat[position + 1] ?? null;
    case "Home":
      return flat[0];
    case "End":
      return flat[flat.length - 1];
  }
  // Up and down: the same column one row away, across the category headings.
  const perRow = columns();
  const group = groups.findIndex((cards) => cards.includes(card));
  const index = groups[group].indexOf(card);
  const column = index % perRow;
  if (key === "ArrowDown") {
    if (index + perRow < groups[group].length) return groups[group][index + perRow];
    const lastRowStart = groups[group].length - 1 - ((groups[group].length - 1) % perRow);
    if (index < lastRowStart) return groups[group][groups[group].length - 1];
    const next = groups[group + 1];
    return next ? next[Math.min(column, next.length - 1)] : null;
  }
  if (key === "ArrowUp") {
    if (index >= perRow) return groups[group][index - perRow];
    const previous = groups[group - 1];
    if (!previous) return null;
    const lastRowStart = previous.length - 1 - ((previous.length - 1) % perRow);
    return previous[Math.min(lastRowStart + column, previous.length - 1)];
  }
  return null;
}

// The number of columns of a grid template as the engine computed it ("180px 180px …").
export function columnsOfTracks(tracks) {
  const trimmed = tracks.trim();
  return trimmed === "" || trimmed === "none" ? 1 : trimmed.split(/\s+/).length;
}

function sameBookmark(a, b) {
  return a.url === b.url && a.title === b.title && a.description === b.description;
}

// Where the focus goes back to in `categories` (of a rendering) for `place` (keyboard.js):
// the card of the same bookmark, or else the card at the same place (the last one when there are
// fewer now), as { category, i, index } with `index` in reading order, displayed or not. Null
// when no card is displayed. Cards still to build are displayed when they come.
export function placeOf(categories, place) {
  let fallback = null;
  let position = 0;
  let index = 0;
  for (const category of categories) {
    for (let i = 0; i < category.bookmarks.length; i++, index++) {
      if (!category.displayed || category.shown[i] === false) continue;
      const candidate = { category, i, index };
      if (sameBookmark(category.bookmarks[i], place.bookmark)) return candidate;
      if (position <= place.position) fallback = candidate;
      position++;
    }
  }
  return fallback;
}


// --- Cards built where they can be seen ------------------------------------------------------
//
// A large dashboard holds only the cards in and near the window; the others are represented by
// the room they take. The arithmetic works on positions among the displayed cards, as numbers.

// Where `key` (one of MOVES) leads from the card at `index` of group `group`, among groups of
// `lengths` cards (the displayed cards of each displayed category, none empty), in `columns`
// columns: { group, index }, or null when nowhere. The same moves as cardFrom.
export function moveFrom(lengths, group, index, key, columns) {
  const at = (g, i) => ({ group: g, index: i });
  const last = lengths.length - 1;
  switch (key) {
    case "ArrowLeft":
      if (index > 0) return at(group, index - 1);
      return group > 0 ? at(group - 1, lengths[group - 1] - 1) : null;
    case "ArrowRight":
      if (index + 1 < lengths[group]) return at(group, index + 1);
      return group < last ? at(group + 1, 0) : null;
    case "Home":
      return at(0, 0);
    case "End":
      return at(last, lengths[last] - 1);
  }
  const length = lengths[group];
  const column = index % columns;
  const lastRowStart = (size) => size - 1 - ((size - 1) % columns);
  if (key === "ArrowDown") {
    if (index + columns < length) return at(group, index + columns);
    if (index < lastRowStart(length)) return at(group, length - 1);
    return group < last ? at(group + 1, Math.min(column, lengths[group + 1] - 1)) : null;
  }
  if (key === "ArrowUp") {
    if (index >= columns) return at(group, index - columns);
    if (group === 0) return null;
    const previous = lengths[group - 1];
    return at(group - 1, Math.min(lastRowStart(previous) + column, previous - 1));
  }
  return null;
}

// The height of `count` cards in rows of `columns`, each row `rowHeight` high, CARD_GAP apart.
export function rowsHeight(count, columns, rowHeight) {
  const rows = Math.ceil(count / columns);
  return rows * rowHeight + Math.max(0, rows - 1) * CARD_GAP;
}

// The cards of a category to build: those of the rows that reach into [from, to) (page
// coordinates), for `count` cards whose first row starts at `top`. [first, end) as positions
// among the category's displayed cards; first === end when none.
export function cardsInView(top, count, columns, rowHeight, from, to) {
  const pitch = rowHeight + CARD_GAP;
  const rows = Math.ceil(count / columns);
  const firstRow = Math.max(0, Math.floor((from - top + CARD_GAP) / pitch));
  const endRow = Math.min(rows, Math.ceil((to - top) / pitch));
  if (endRow <= firstRow) return { first: 0, end: 0 };
  return { first: firstRow * columns, end: Math.min(count, endRow * columns) };
}

// The page coordinate of the row that holds the card at `position`, for cards whose first row
// starts at `top`.
export function rowTop(top, position, columns, rowHeight) {
  return top + Math.floor(position / columns) * (rowHeight + CARD_GAP);
}

// Before the page is laid out: how many columns a window `windowWidth` pixels wide gives, and
// where the lists of cards of `counts` cards stand from the top of the page, with rows
// `rowHeight` high. Only which cards the first screenful builds depends on these; the page
// measures itself once it has been painted.
export function estimatedColumns(windowWidth) {
  return columnsFor(Math.min(windowWidth, GRID_MAX_WIDTH) - GRID_PADDING);
}

export function estimatedTops(counts, columns, rowHeight) {
  const tops = [];
  let top = GRID_TOP + HEADING_HEIGHT;
  for (const count of counts) {
    tops.push(top);
    top += rowsHeight(count, columns, rowHeight) + SECTION_BELOW + HEADING_HEIGHT;
  }
  return tops;
}
