// The search's rule: what it looks in, and which cards the typed text displays.

// What the search looks in: the bookmark's title and description, in lower case.
export function searchText(bookmark) {
  return (bookmark.title + " " + bookmark.description).toLowerCase();
}

// The typed text as the search compares it.
export function queryOf(typed) {
  return typed.trim().toLowerCase();
}

// Whether a card with the search text `text` is displayed for `query` (from queryOf): every
// card for an empty query, else those whose text holds the query as it is.
export function matches(text, query) {
  return query === "" || text.includes(query);
}

// The search hides cards and categories with the class `hidden`, as everything else on the page
// is hidden. A card's class is written whole ("bookmark" or "bookmark hidden"): a class list
// object per card, or a style attribute that the engine parses into a declaration of its own for
// every card, would cost thousands of objects on a large dashboard and slow each keystroke.
function setCardDisplayed(card, displayed) {
  card.className = displayed ? "bookmark" : "bookmark hidden";
  // Its list item (cards.js) goes with it, and leaves no room in the grid.
  if (card.parentElement) card.parentElement.className = displayed ? "item" : "item hidden";
}

// Tells assistive technology which of the displayed cards of a category each one is.
function numberDisplayedItems(category) {
  const count = category.shown.reduce((sum, shown) => sum + (shown ? 1 : 0), 0);
  let position = 0;
  for (let i = 0; i < category.cards.length; i++) {
    const item = category.cards[i].parentElement;
    if (!category.shown[i] || !item) continue;
    item.setAttribute("aria-posinset", String(++position));
    item.setAttribute("aria-setsize", String(count));
  }
}

function setSectionDisplayed(section, displayed) {
  section.className = displayed ? "category" : "category hidden";
}

// Displays the built cards of `categories` (of a rendering, dashboard_view.js) that match
// `query`, and the categories with any of them. Only the cards and categories whose display
// changes are touched; `shown` and `displayed` say what is displayed now.
export function filterCategories(categories, query) {
  for (const category of categories) {
    let anyShown = false;
    let changed = false;
    for (let i = 0; i < category.cards.length; i++) {
      const match = matches(category.texts[i], query);
      if (match !== category.shown[i]) {
        setCardDisplayed(category.cards[i], match);
        category.shown[i] = match;
        changed = true;
      }
      anyShown ||= match;
    }
    if (changed) numberDisplayedItems(category);
    if (anyShown !== category.displayed) {
      setSectionDisplayed(category.section, anyShown);
      category.displayed = anyShown;
    }
  }
}

// --- The index of a large dashboard -----------------------------------------------------------
//
// A large dashboard is searched in plain arrays, not in its cards (most of which do not exist):
// every bookmark's search text once, one after the other in one string in reading order, where
// each text starts, and where each category's bookmarks start. One string is both smaller than
// one per bookmark and searched by the engine's own substring search in one pass.

// `categories`: the records of readDocument. { text, offsets, starts }: the search text of the
// i-th bookmark in reading order is text.slice(offsets[i], offsets[i + 1] - 1) (a line break
// follows each), and the bookmarks of category c are those from starts[c] to starts[c + 1].
export function buildIndex(categories) {
  const starts = new Int32Array(categories.length + 1);
  const count = categories.reduce((sum, category) => sum + category.bookmarks.length, 0);
  const offsets = new Int32Array(count + 1);
  const texts = [];
  let length = 0;
  for (let c = 0; c < categories.length; c++) {
    starts[c] = texts.length;
    for (const bookmark of categories[c].bookmarks) {
      const text = searchText(bookmark);
      offsets[texts.length] = length;
      texts.push(text);
      length += text.length + 1;
    }
  }
  starts[categories.length] = count;
  offsets[count] = length;
  return { text: texts.length ? texts.join("\n") + "\n" : "", offsets, starts };
}

// The search text of bookmark `i` of the index.
export function indexedText({ text, offsets }, i) {
  return text.slice(offsets[i], offsets[i + 1] - 1);
}

// The bookmarks that `query` (from queryOf) displays: { found, bounds }, where found holds their
// numbers in reading order and those of category c are found[bounds[c]] to found[bounds[c + 1]].
// The search rule (matches) for each text: an occurrence counts only within one text, whatever
// the texts themselves hold.
export function filterIndex({ text, offsets, starts }, query) {
  const count = offsets.length - 1;
  const found = new Int32Array(count);
  let total = 0;
  if (query === "") {
    for (let i = 0; i < count; i++) found[i] = i;
    total = count;
  } else {
    let i = 0;
    for (let at = text.indexOf(query); at >= 0 && i < count;) {
      while (offsets[i + 1] <= at) i++;
      // Within the i-th text (offsets[i + 1] - 1 is its line break), else it runs on into the next.
      if (at + query.length < offsets[i + 1]) found[total++] = i;
      i++;
      at = i < count ? text.indexOf(query, offsets[i]) : -1;
    }
  }
  const bounds = new Int32Array(starts.length);
  let k = 0;
  for (let c = 0; c + 1 < starts.length; c++) {
    while (k < total && found[k] < starts[c]) k++;
    bounds[c] = k;
  }
  bounds[starts.length - 1] = total;
  return { found: found.subarray(0, total), bounds };
}
