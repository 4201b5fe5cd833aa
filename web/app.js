// Sign-in, dashboard, search and sign-out.
//
// Everything the service sends (tenant name, titles, descriptions, addresses, image paths) is
// untrusted: it reaches the document only as text content or attribute values, never through an
// HTML parser, because this page can call into the host.

import { MirastelClient } from "./api.js";

const DEFAULT_BASE_URL = MirastelClient.DEFAULT_BASE_URL;

const MESSAGE_TOKEN_EXPIRED = "This token no longer works. Paste a new one.";
const MESSAGE_START_FAILED = "Couldn't reach Mirastel. Check your connection.";
const MESSAGE_TOKEN_INVALID = "This token is not valid. Check it, or create a new one.";
const MESSAGE_CONNECT_FAILED = "Couldn't reach that address.";

const loginView = document.getElementById("login");
const loginForm = document.getElementById("login-form");
const loginError = document.getElementById("login-error");
const tokenInput = document.getElementById("token");
const tokenLink = document.getElementById("tokenLink");
const baseUrlInput = document.getElementById("baseUrl");
const submitButton = document.getElementById("submit");
const dashboardView = document.getElementById("dashboard");
const tenantName = document.getElementById("tenantName");
const searchInput = document.getElementById("search");
const grid = document.getElementById("grid");
const emptyState = document.getElementById("empty");
const signOutButton = document.getElementById("signout");
const keyringNote = document.getElementById("keyring-note");

// What the page file leaves to the script: names for assistive technology, an error that is
// announced when it appears, "Try again" under it, and the place of a failed refresh.
signOutButton.setAttribute("aria-label", "Sign out");
loginError.setAttribute("role", "alert");
searchInput.setAttribute("aria-label", "Search bookmarks");
searchInput.setAttribute("aria-keyshortcuts", "Control+F /");

const retryButton = document.createElement("button");
retryButton.id = "retry";
retryButton.className = "retry hidden";
retryButton.type = "button";
retryButton.textContent = "Try again";
loginError.after(retryButton);

const refreshError = document.createElement("p");
refreshError.id = "refresh-error";
refreshError.className = "error center hidden";
refreshError.setAttribute("role", "alert");
grid.before(refreshError);

function show(element) {
  element.classList.remove("hidden");
}

function hide(element) {
  element.classList.add("hidden");
}

// Service fields are documented as strings; anything missing reads as empty text.
function textOf(value) {
  return value === undefined || value === null ? "" : String(value);
}

function withoutTrailingSlashes(address) {
  let result = address;
  while (result.endsWith("/")) {
    result = result.slice(0, -1);
  }
  return result;
}

function listOf(value) {
  return Array.isArray(value) ? value : [];
}

function setTokenLink(baseUrl) {
  tokenLink.setAttribute("href", withoutTrailingSlashes(baseUrl || DEFAULT_BASE_URL) + "/tokens");
}

// `retryable`: the start failed with a token still stored, so "Try again" is offered.
function showLogin(error, retryable = false) {
  hide(dashboardView);
  show(loginView);
  if (error) {
    loginError.textContent = error;
    show(loginError);
  } else {
    hide(loginError);
  }
  if (retryable) {
    show(retryButton);
  } else {
    hide(retryButton);
  }
  // Where the token is kept when no keyring answers, said in the one place it matters.
  if (MirastelClient.keyringMissing()) {
    show(keyringNote);
  } else {
    hide(keyringNote);
  }
}

function retryOffered() {
  return !retryButton.classList.contains("hidden") && !loginView.classList.contains("hidden");
}

async function boot() {
  const { baseUrl, token } = await MirastelClient.getConfig();
  baseUrlInput.value = baseUrl === DEFAULT_BASE_URL ? "" : baseUrl;
  setTokenLink(baseUrl);
  if (!token) {
    showLogin();
    return;
  }
  try {
    const data = await MirastelClient.dashboard();
    renderDashboard(data, baseUrl);
  } catch (error) {
    if (error?.status === 401) {
      await MirastelClient.clear();
      showLogin(MESSAGE_TOKEN_EXPIRED);
    } else {
      // Keep the settings: the next start, or "Try again", tries the same token again.
      showLogin(MESSAGE_START_FAILED, true);
    }
  }
}

// "Try again" and the system coming back online run the start-up flow again with the stored
// settings. The sign-in view stays as it is until the flow has an outcome.
let retrying = false;

async function retry() {
  if (retrying || !retryOffered()) {
    return;
  }
  retrying = true;
  retryButton.disabled = true;
  try {
    await boot();
  } finally {
    retrying = false;
    retryButton.disabled = false;
  }
}

function initial(title) {
  const trimmed = (textOf(title) || "?").trim();
  if (trimmed === "") {
    return "?";
  }
  // The first code point, so that a title starting with an emoji keeps the whole emoji.
  return String.fromCodePoint(trimmed.codePointAt(0)).toUpperCase();
}

function imageSource(image, baseUrl) {
  if (image.startsWith("http://") || image.startsWith("https://")) {
    return image;
  }
  return withoutTrailingSlashes(baseUrl) + image;
}

// An empty card, cloned for every bookmark: one clone costs far less than building its elements
// one by one.
const cardTemplate = (() => {
  const card = document.createElement("a");
  card.className = "bookmark";
  card.setAttribute("href", "#");
  card.setAttribute("target", "_blank");
  card.setAttribute("rel", "noopener");
  const tile = document.createElement("div");
  tile.className = "favicon";
  const meta = document.createElement("div");
  meta.className = "meta";
  const titleLine = document.createElement("div");
  titleLine.className = "title";
  meta.append(titleLine);
  card.append(tile, meta);
  return card;
})();

// Pictures of the first cards load at once, as the page opens; those further down load when
// their card comes near the window, so that a large dashboard does not fetch and decode
// hundreds of pictures nobody has scrolled to.
const EAGER_PICTURE_CARDS = 100;

// A picture that fails to load gives way to the letter of its bookmark's title. One listener on
// the grid serves every picture (errors do not bubble, so it listens as they pass down): a
// listener per picture would cost thousands of functions on a large dashboard.
const pictureTitles = new WeakMap();

grid.addEventListener("error", (event) => {
  const picture = event.target;
  if (pictureTitles.has(picture) && picture.parentElement) {
    picture.parentElement.textContent = initial(pictureTitles.get(picture));
  }
}, true);

function bookmarkCard(bookmark, baseUrl, lazyPicture = false) {
  const title = textOf(bookmark.title);
  const url = textOf(bookmark.url);
  const description = textOf(bookmark.description);
  const image = textOf(bookmark.image);

  const card = cardTemplate.cloneNode(true);
  // Not `card.children`: that list would stay attached to every card.
  const tile = card.firstChild;
  const meta = card.lastChild;
  card.setAttribute("href", url || "#");
  card.setAttribute("data-search", (title + " " + description).toLowerCase());

  if (image) {
    const picture = document.createElement("img");
    picture.alt = "";
    picture.decoding = "async";
    if (lazyPicture) {
      picture.loading = "lazy";
    }
    pictureTitles.set(picture, title);
    picture.src = imageSource(image, baseUrl);
    tile.append(picture);
  } else {
    tile.textContent = initial(bookmark.title);
  }

  meta.firstChild.textContent = title || url;
  // The whole texts as a tooltip: the lines of the card may end in an ellipsis.
  card.setAttribute("title", description ? (title || url) + "\n" + description : title || url);
  if (description) {
    const descriptionLine = document.createElement("div");
    descriptionLine.className = "desc";
    descriptionLine.textContent = description;
    meta.append(descriptionLine);
  }
  return card;
}

function renderDashboard(data, baseUrl) {
  hide(loginView);
  show(dashboardView);
  hide(refreshError);
  tenantName.textContent = textOf(data.tenant?.name) || "Mirastel";
  grid.replaceChildren();

  const categories = listOf(data.categories);
  const anyBookmark = categories.some((category) => listOf(category.bookmarks).length > 0);
  if (anyBookmark) {
    hide(emptyState);
  } else {
    show(emptyState);
  }

  // The categories are built off the document and inserted in one step, with the cards of the
  // first screenful; the other cards follow in short tasks (see buildCards).
  const columns = columnsOfGrid();
  const sections = document.createDocumentFragment();
  const queue = [];
  searchCategories = [];
  unbuilt = null;
  for (const category of categories) {
    const section = document.createElement("section");
    section.className = "category";
    const heading = document.createElement("h2");
    heading.textContent = textOf(category.title);
    const cards = document.createElement("div");
    cards.className = "cards";
    const bookmarks = listOf(category.bookmarks);
    // A null bookmark fails the whole rendering here, before the grid is shown, and not in one
    // of the later tasks that build the cards.
    if (bookmarks.includes(null)) {
      throw new TypeError("A bookmark is null");
    }
    section.style.containIntrinsicSize = "auto " + estimatedHeight(bookmarks.length, columns) + "px";
    section.append(heading, cards);
    sections.append(section);
    const entry = { section, displayed: true, cards: [], texts: [], shown: [] };
    searchCategories.push(entry);
    if (bookmarks.length > 0) {
      queue.push({ entry, container: cards, bookmarks, built: 0 });
    }
  }
  unbuilt = { queue, baseUrl, cardCount: 0 };
  buildCards(firstScreenful(queue, columns));
  grid.append(sections);
  wireSearch();
  if (unbuilt) {
    // The rest waits for the first screenful to be painted; without frames (a hidden window)
    // it starts a little later all the same.
    requestAnimationFrame(scheduleBuilding);
    setTimeout(scheduleBuilding, 100);
  }
}

// Categories off screen are neither laid out nor painted (styles.css); until a category has
// been shown once, its height is estimated from its number of cards so that the scroll bar
// already fits the whole dashboard. The lengths are those of styles.css.
const CARD_MIN_WIDTH = 180;
const CARD_HEIGHT = 66;
const CARD_GAP = 14;
const HEADING_HEIGHT = 30;

function columnsOfGrid() {
  const style = getComputedStyle(grid);
  const width = grid.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
  return Math.max(1, Math.floor((width + CARD_GAP) / (CARD_MIN_WIDTH + CARD_GAP)));
}

function estimatedHeight(cardCount, columns) {
  const rows = Math.ceil(cardCount / columns);
  return HEADING_HEIGHT + rows * CARD_HEIGHT + Math.max(0, rows - 1) * CARD_GAP;
}

// --- Building the cards --------------------------------------------------------------------
//
// A large dashboard would take far longer than a frame to build at once. The cards of the first
// screenful are built with the categories; the others follow in reading order, a few
// milliseconds' worth per task, so that the dashboard shows at once and the page stays
// responsive meanwhile. Whatever needs every card (the search, the keyboard) first builds the
// rest at once, so nobody ever sees a card missing.

// The rendering whose cards are not all built yet: its categories with cards still to build
// (`built` counts those done), the base address of its pictures and the number of cards built.
let unbuilt = null;
let buildingScheduled = false;
const BUILD_SLICE_MS = 8;

// How many cards fill the window, in reading order across the categories; the heights are the
// estimates above, and counting from the top of the window leaves a margin below it.
function firstScreenful(queue, columns) {
  const windowHeight = Math.max(window.innerHeight, CARD_HEIGHT);
  let height = 0;
  let count = 0;
  for (const { bookmarks } of queue) {
    if (height >= windowHeight) break;
    const rows = Math.max(1, Math.ceil((windowHeight - height - HEADING_HEIGHT) / (CARD_HEIGHT + CARD_GAP)));
    const cards = Math.min(bookmarks.length, rows * columns);
    count += cards;
    height += estimatedHeight(cards, columns) + CARD_GAP * 2;
  }
  return count;
}

// Builds up to `limit` more cards, or until `stop()` says the time is up, checked between cards.
function buildCards(limit, stop = () => false) {
  const state = unbuilt;
  let left = limit;
  while (state.queue.length > 0 && left > 0) {
    const item = state.queue[0];
    const { entry, bookmarks } = item;
    const cards = document.createDocumentFragment();
    while (item.built < bookmarks.length && left > 0) {
      const card = bookmarkCard(bookmarks[item.built], state.baseUrl, state.cardCount >= EAGER_PICTURE_CARDS);
      item.built++;
      state.cardCount++;
      left--;
      cards.append(card);
      entry.cards.push(card);
      entry.texts.push(card.getAttribute("data-search") ?? "");
      entry.shown.push(true);
      if (stop()) left = 0;
    }
    item.container.append(cards);
    if (item.built === bookmarks.length) {
      state.queue.shift();
    }
  }
  if (state.queue.length === 0) {
    unbuilt = null;
  }
}

function scheduleBuilding() {
  if (buildingScheduled) return;
  buildingScheduled = true;
  setTimeout(() => {
    buildingScheduled = false;
    if (!unbuilt) return;
    const end = performance.now() + BUILD_SLICE_MS;
    buildCards(Infinity, () => performance.now() >= end);
    if (unbuilt) scheduleBuilding();
  }, 0);
}

function buildAllCards() {
  if (unbuilt) buildCards(Infinity);
}

function setDisplayed(element, displayed) {
  element.style.display = displayed ? "" : "none";
}

// A card has no other inline style, so the search writes its whole style attribute: that spares
// every card the script-side style object, which for thousands of cards costs megabytes.
function setCardDisplayed(card, displayed) {
  if (displayed) {
    card.removeAttribute("style");
  } else {
    card.setAttribute("style", "display: none");
  }
}

// The categories of the latest rendering with their cards, each card's search text and what the
// search displays of them; the keyboard moves between the displayed cards without asking the
// layout. Cards still to build are displayed when they come.
let searchCategories = [];

function wireSearch() {
  // Each input touches only the cards and categories whose display changes. After a rendering
  // everything is displayed.
  const categories = searchCategories;
  // Assigning the handler property replaces the filter of an earlier rendering.
  searchInput.oninput = () => {
    buildAllCards();
    const query = searchInput.value.trim().toLowerCase();
    for (const category of categories) {
      let anyShown = false;
      for (let i = 0; i < category.cards.length; i++) {
        const match = query === "" || category.texts[i].includes(query);
        if (match !== category.shown[i]) {
          setCardDisplayed(category.cards[i], match);
          category.shown[i] = match;
        }
        anyShown ||= match;
      }
      if (anyShown !== category.displayed) {
        setDisplayed(category.section, anyShown);
        category.displayed = anyShown;
      }
    }
  };
}

// --- Keyboard and refresh on the dashboard -------------------------------------------------

function dashboardShown() {
  return !dashboardView.classList.contains("hidden");
}

// The displayed cards of each displayed category, in reading order.
function displayedCardsByCategory() {
  buildAllCards();
  const result = [];
  for (const category of searchCategories) {
    if (!category.displayed) continue;
    const cards = category.cards.filter((_, i) => category.shown[i]);
    if (cards.length > 0) result.push(cards);
  }
  return result;
}

function firstDisplayedCard() {
  buildAllCards();
  for (const category of searchCategories) {
    if (!category.displayed) continue;
    const index = category.shown.indexOf(true);
    if (index >= 0) return category.cards[index];
  }
  return null;
}

function columnsOf(cardsContainer) {
  const tracks = getComputedStyle(cardsContainer).gridTemplateColumns.trim();
  return tracks === "" || tracks === "none" ? 1 : tracks.split(/\s+/).length;
}

// The card the arrow key, Home or End leads to from `card`, or null when there is none.
function cardFrom(card, key) {
  const groups = displayedCardsByCategory();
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
  // Up and down: the same column one row away, across the category headings. Every category is
  // as wide as the grid, so all have the same number of columns.
  const columns = columnsOf(card.parentElement);
  const group = groups.findIndex((cards) => cards.includes(card));
  const index = groups[group].indexOf(card);
  const column = index % columns;
  if (key === "ArrowDown") {
    if (index + columns < groups[group].length) return groups[group][index + columns];
    const lastRowStart = groups[group].length - 1 - ((groups[group].length - 1) % columns);
    if (index < lastRowStart) return groups[group][groups[group].length - 1];
    const next = groups[group + 1];
    return next ? next[Math.min(column, next.length - 1)] : null;
  }
  if (key === "ArrowUp") {
    if (index >= columns) return groups[group][index - columns];
    const previous = groups[group - 1];
    if (!previous) return null;
    const lastRowStart = previous.length - 1 - ((previous.length - 1) % columns);
    return previous[Math.min(lastRowStart + column, previous.length - 1)];
  }
  return null;
}

function focusSearch() {
  searchInput.focus();
  searchInput.select();
}

function isTextField(element) {
  if (!(element instanceof HTMLElement)) return false;
  if (element.isContentEditable || element instanceof HTMLTextAreaElement) return true;
  return element instanceof HTMLInputElement &&
    !["button", "checkbox", "radio", "submit", "reset", "range", "color", "file"].includes(element.type);
}

function applySearch() {
  if (searchInput.oninput) searchInput.oninput();
}

// F5 and Ctrl+R fetch the dashboard again and render it in place, with the search text applied
// again. A failure leaves the dashboard on screen and says so above it; a refused token ends
// like a refused token at start.
let refreshing = false;

async function refresh() {
  if (refreshing) return;
  refreshing = true;
  const { baseUrl } = await MirastelClient.getConfig();
  try {
    const data = await MirastelClient.dashboard();
    if (!dashboardShown()) return;  // signed out meanwhile
    const searchHadFocus = document.activeElement === searchInput;
    renderDashboard(data, baseUrl);
    applySearch();
    if (searchHadFocus) searchInput.focus();
  } catch (error) {
    if (!dashboardShown()) return;
    if (error?.status === 401) {
      await MirastelClient.clear();
      showLogin(MESSAGE_TOKEN_EXPIRED);
    } else {
      refreshError.textContent = MESSAGE_START_FAILED;
      show(refreshError);
    }
  } finally {
    refreshing = false;
  }
}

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
    if (["ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown", "Home", "End"].includes(key)) {
      event.preventDefault();
      cardFrom(target, key)?.focus();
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
  } else if (event.key === "Enter" && searchInput.value.trim() !== "") {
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

retryButton.addEventListener("click", retry);
window.addEventListener("online", retry);

loginForm.addEventListener("submit", async (event) => {
  event.preventDefault();
  const token = tokenInput.value.trim();
  const baseUrl = baseUrlInput.value.trim() || DEFAULT_BASE_URL;
  submitButton.disabled = true;
  try {
    await MirastelClient.connect(baseUrl, token);
    tokenInput.value = "";
    boot();
  } catch (error) {
    showLogin(error?.status === 401 ? MESSAGE_TOKEN_INVALID : MESSAGE_CONNECT_FAILED);
  } finally {
    submitButton.disabled = false;
  }
});

baseUrlInput.addEventListener("input", () => {
  setTokenLink(baseUrlInput.value.trim());
});

signOutButton.addEventListener("click", async () => {
  await MirastelClient.signOut();
  showLogin();
});

boot();
