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
    for (let i = 0; i < category.cards.length; i++) {
      const match = matches(category.texts[i], query);
      if (match !== category.shown[i]) {
        setCardDisplayed(category.cards[i], match);
        category.shown[i] = match;
      }
      anyShown ||= match;
    }
    if (anyShown !== category.displayed) {
      setSectionDisplayed(category.section, anyShown);
      category.displayed = anyShown;
    }
  }
}
