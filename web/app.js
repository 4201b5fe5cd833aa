// Sign-in, dashboard, search and sign-out.
//
// Everything the service sends (tenant name, titles, descriptions, addresses, image paths) is
// untrusted: it reaches the document only as text content or attribute values, never through an
// HTML parser, because this page can call into the host.

import { MirastelClient } from "./api.js";
import { KeptDashboard, takeStartSearch } from "./offline.js";

const DEFAULT_BASE_URL = MirastelClient.DEFAULT_BASE_URL;

const MESSAGE_TOKEN_EXPIRED = "This token no longer works. Paste a new one.";
const MESSAGE_START_FAILED = "Couldn't reach Mirastel. Check your connection.";
const MESSAGE_TOKEN_INVALID = "This token is not valid. Check it, or create a new one.";
const MESSAGE_CONNECT_FAILED = "Couldn't reach that address.";
// A refresh whose answer arrived but could not be read: the network is not to blame.
const MESSAGE_REFRESH_UNREADABLE = "Couldn't read your dashboard. Try again later.";
const MESSAGE_OFFLINE = "Offline. Showing your bookmarks from ";

const loadingView = document.getElementById("loading");
// The loading view is on screen from the first paint; marked here, it also tells a supervising
// update that the page's scripts run.
loadingView.dataset.firstView = "";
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
const keyringLocked = document.getElementById("keyring-locked");
const unlockButton = document.getElementById("unlock");
const keyringRemoval = document.getElementById("keyring-removal");

// How long start-up waits for the stored token (the keyring may be locked, its unlock prompt
// open, or not answering) before it shows the sign-in view; a later answer still signs in.
const KEYRING_START_LIMIT_MS = 5000;

// How long a fetch of the dashboard may take before the service counts as unreachable (the kept
// copy, or the start-up error, shows instead of the loading view). Ample for a large dashboard
// over a slow connection, which arrives in a few seconds; a service that has not answered in
// half a minute is stalled, and the person is better served by what can be shown now. A
// document-start script may set a shorter limit (the engine tests do).
const DASHBOARD_LIMIT_MS = Number(globalThis.__MIRASTEL_DASHBOARD_LIMIT_MS) || 30000;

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

// Above a dashboard shown from the kept copy: since when it may be old, with "Try again" beside
// it (the same button as under the sign-in error, moved here).
const offlineNotice = document.createElement("div");
offlineNotice.id = "offline";
offlineNotice.className = "offline hidden";
const offlineText = document.createElement("p");
offlineText.setAttribute("role", "status");
offlineNotice.append(offlineText);
refreshError.before(offlineNotice);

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
// `locked`: the keyring keeps the stored token locked, so "Unlock" is offered.
function showLogin(error, retryable = false, locked = false) {
  if (loginError.nextSibling !== retryButton) loginError.after(retryButton);
  const appearing = loginView.classList.contains("hidden");
  hide(loadingView);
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
  if (locked) {
    show(keyringLocked);
  } else {
    hide(keyringLocked);
  }
  showKeyringNotes();
  // Typing goes to the token field as soon as the view opens.
  if (appearing) tokenInput.focus();
}

// Where the token is kept when no keyring answers, and a token sign-out could not delete, said
// in the one place they matter.
function showKeyringNotes() {
  if (MirastelClient.keyringMissing()) {
    show(keyringNote);
  } else {
    hide(keyringNote);
  }
  if (MirastelClient.tokenLeftInKeyring()) {
    show(keyringRemoval);
  } else {
    hide(keyringRemoval);
  }
}

MirastelClient.watchKeyring(showKeyringNotes);

function withinStartLimit(promise) {
  let timer;
  const late = new Promise((resolve) => {
    timer = setTimeout(() => resolve(null), KEYRING_START_LIMIT_MS);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

function retryOffered() {
  return !retryButton.classList.contains("hidden") && !loginView.classList.contains("hidden");
}

// --- Sessions -----------------------------------------------------------------------------
//
// A session lasts from one sign-in or sign-out to the next (a refused token ends one too). What
// the page asks the service belongs to the session that asked, and its answer is applied only
// while that session lasts: an answer that arrives after the person signed out, or signed in to
// another account, is dropped. The stored settings may be read and written asynchronously, so
// the session is checked after every await.
let session = 0;

// The session whose refresh, and whose retry, is under way; one of an earlier session never
// holds up the next.
let refreshingIn = -1;
let retryingIn = -1;

function startSession() {
  session++;
  retryButton.disabled = false;
  return session;
}

// `fillAddress`: a retry leaves the address field (and the token link that follows it) to the
// person, who may be typing there.
async function boot(mine = session, fillAddress = true) {
  if (fillAddress) {
    const stored = MirastelClient.storedBaseUrl();
    baseUrlInput.value = stored === DEFAULT_BASE_URL ? "" : stored;
    setTokenLink(stored);
  }
  const reading = MirastelClient.getConfig();
  let config = await withinStartLimit(reading);
  if (mine !== session) return;
  if (config === null) {
    // The keyring has not answered in time: most likely it waits for its password. The sign-in
    // view says so meanwhile, and an answer that comes later still goes on from here.
    showLogin(null, false, true);
    config = await reading;
    if (mine !== session) return;
  }
  const { baseUrl, token } = config;
  if (!token) {
    showLogin(null, false, MirastelClient.keyringLocked());
    return;
  }
  const answer = await fetchDashboard(mine, token);
  if (!answer) return;
  const { data, failed, error } = answer;
  if (failed) {
    if (unreachable(error) && await showKeptCopy(mine, baseUrl, token)) {
      fillStartSearch();
      return;
    }
    if (mine !== session) return;
    // Keep the settings: the next start, or "Try again", tries the same token again.
    showLogin(MESSAGE_START_FAILED, true);
    return;
  }
  try {
    renderDashboard(data, baseUrl);
  } catch (error) {
    console.warn("The dashboard could not be read:", error);
    showLogin(MESSAGE_START_FAILED, true);
    return;
  }
  keepCopy(mine, baseUrl, token, data);
  fillStartSearch();
}

// The desktop's search started the program with a search text (mirastel --search TEXT): it goes
// into the search box of the first dashboard shown, with the cursor there.
async function fillStartSearch() {
  const text = await takeStartSearch();
  if (text === null || !dashboardShown()) return;
  searchInput.value = text;
  applySearch();
  searchInput.focus();
}

// Fetches the dashboard for the session `mine`: { data } or { failed, error }, or null when the
// answer is no longer wanted (the session changed meanwhile, or the token was refused, which
// ends it). A fetch that takes longer than DASHBOARD_LIMIT_MS is given up on and fails as if
// the service were unreachable.
async function fetchDashboard(mine, token) {
  let data;
  try {
    data = await dashboardWithinLimit();
  } catch (error) {
    if (mine !== session) return null;
    if (error?.status === 401) {
      await tokenRefused(mine, token);
      return null;
    }
    return { failed: true, error };
  }
  return mine === session ? { data } : null;
}

// The request is aborted at the limit, so that a stalled connection is not kept open either.
function dashboardWithinLimit() {
  const limit = new AbortController();
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => {
      const error = new DOMException("The service did not answer in time.", "TimeoutError");
      limit.abort(error);
      reject(error);
    }, DASHBOARD_LIMIT_MS);
  });
  const answer = MirastelClient.dashboard({ signal: limit.signal });
  return Promise.race([answer, late]).finally(() => clearTimeout(timer));
}

// --- The kept copy --------------------------------------------------------------------------
//
// Every dashboard shown live is kept, once the page is idle, for when the service cannot be
// reached: no network, no answer, or a failing service (5xx). Any other answer is the service's
// word and is shown as before.
function unreachable(error) {
  const status = error?.status;
  if (typeof status === "number") return status >= 500;
  return error?.name !== "SyntaxError";
}

function whenIdle(task) {
  if (typeof requestIdleCallback === "function") {
    requestIdleCallback(task, { timeout: 2000 });
  } else {
    setTimeout(task, 500);
  }
}

function keepCopy(mine, baseUrl, token, data) {
  const fetchedAt = current.fetchedAt;
  whenIdle(() => {
    if (mine !== session) return;
    KeptDashboard.keep(baseUrl, token, data, fetchedAt, () => mine === session).catch((error) => {
      console.warn("The dashboard could not be kept:", error);
    });
  });
}

// Shows the dashboard from the copy kept for this service and token. False, with the page left
// as it was, when there is no copy that can be read; a copy that cannot be shown is deleted.
async function showKeptCopy(mine, baseUrl, token) {
  let copy;
  try {
    copy = await KeptDashboard.read(baseUrl, token);
  } catch (error) {
    console.warn("The kept dashboard could not be read:", error);
    return false;
  }
  if (mine !== session || copy === null) return false;
  const keep = keepingPlace();
  try {
    renderDashboard(copy.document, baseUrl, copy.fetchedAt);
  } catch (error) {
    console.warn("The kept dashboard could not be read:", error);
    KeptDashboard.remove(copy.key);
    return false;
  }
  keep();
  return true;
}

const fetchTimeFormat = new Intl.DateTimeFormat(undefined, {
  day: "numeric",
  month: "short",
  hour: "2-digit",
  minute: "2-digit",
});

function showOfflineNotice(fetchedAt) {
  offlineText.textContent = MESSAGE_OFFLINE + fetchTimeFormat.format(new Date(fetchedAt)) + ".";
  if (!offlineNotice.contains(retryButton)) offlineNotice.append(retryButton);
  show(retryButton);
  show(offlineNotice);
}

function hideOfflineNotice() {
  if (offlineNotice.contains(retryButton)) {
    hide(retryButton);
    loginError.after(retryButton);
  }
  hide(offlineNotice);
}

// The service refused `token`. The stored settings are removed only while they still hold that
// token: a sign-in may have stored another one since. The session ends and takes its dashboard
// with it.
async function tokenRefused(mine, token) {
  const stored = await MirastelClient.getConfig();
  if (mine !== session) return;
  const removal = stored.token === token ? MirastelClient.clear() : null;
  startSession();
  forgetDashboard();
  showLogin(MESSAGE_TOKEN_EXPIRED);
  KeptDashboard.removeAll();
  await removal;
}

// "Try again" and the system coming back online run the start-up flow again with the stored
// settings. The sign-in view stays as it is until the flow has an outcome. Nothing is tried
// while a token typed in the form is being checked: that sign-in decides what comes next.
let checkingToken = false;

async function retry() {
  const mine = session;
  if (retryingIn === mine || checkingToken || !retryOffered()) {
    return;
  }
  retryingIn = mine;
  retryButton.disabled = true;
  try {
    await boot(mine, false);
  } finally {
    if (retryingIn === mine) {
      retryingIn = -1;
      retryButton.disabled = false;
    }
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

// `bookmark`: one of the plain records of readDocument; `text`: its search text, which the card
// shares with the search (one string for both).
function bookmarkCard(bookmark, text, baseUrl, lazyPicture) {
  const { title, url, description, image } = bookmark;

  const card = cardTemplate.cloneNode(true);
  // Not `card.children`: that list would stay attached to every card.
  const tile = card.firstChild;
  const meta = card.lastChild;
  card.setAttribute("href", url || "#");
  card.setAttribute("data-search", text);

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
    tile.textContent = initial(title);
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

function searchText(bookmark) {
  return (bookmark.title + " " + bookmark.description).toLowerCase();
}

// The dashboard document as plain texts, read whole before anything is built: a document that
// cannot be read (a null category or bookmark, a member whose text conversion throws) fails
// here, and never in one of the later tasks that build the cards.
function readDocument(data) {
  return {
    tenant: textOf(data.tenant?.name) || "Mirastel",
    categories: listOf(data.categories).map((category) => ({
      title: textOf(category.title),
      bookmarks: listOf(category.bookmarks).map((bookmark) => ({
        title: textOf(bookmark.title),
        url: textOf(bookmark.url),
        description: textOf(bookmark.description),
        image: textOf(bookmark.image),
      })),
    })),
  };
}

// The dashboard on screen: its categories (each with its section, its bookmarks, the cards built
// so far with their search texts, and what the search displays of them), the base address of its
// pictures, the number of cards built and the first category with cards still to build, when
// its document was fetched and whether it is shown as kept (from the copy, or left on screen by a
// refresh that could not reach the service). Null while no dashboard is shown.
let current = null;

// A new dashboard is built off the document, the categories with the cards of the first
// screenful, and replaces the one on screen in one step; a document that cannot be read leaves
// the dashboard on screen as it was. The other cards follow in short tasks (see buildCards).
// `fetchedAt`: the time of a kept copy shown in place of the live dashboard.
function renderDashboard(data, baseUrl, fetchedAt = null) {
  const { tenant, categories } = readDocument(data);
  // The grid is measured where it is displayed.
  hide(loadingView);
  hide(loginView);
  show(dashboardView);
  const columns = columnsOfGrid();
  const sections = document.createDocumentFragment();
  const rendering = {
    categories: [],
    baseUrl,
    cardCount: 0,
    next: 0,
    kept: fetchedAt !== null,
    fetchedAt: fetchedAt ?? Date.now(),
  };
  for (const category of categories) {
    const section = document.createElement("section");
    section.className = "category";
    const heading = document.createElement("h2");
    heading.textContent = category.title;
    const container = document.createElement("div");
    container.className = "cards";
    section.style.containIntrinsicSize = "auto " + estimatedHeight(category.bookmarks.length, columns) + "px";
    section.append(heading, container);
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
  buildCards(rendering, firstScreenful(rendering.categories, columns));

  tenantName.textContent = tenant;
  grid.replaceChildren(sections);
  hide(refreshError);
  if (fetchedAt === null) {
    hideOfflineNotice();
  } else {
    showOfflineNotice(fetchedAt);
  }
  if (categories.some((category) => category.bookmarks.length > 0)) {
    hide(emptyState);
  } else {
    show(emptyState);
  }
  current = rendering;
  wireSearch();
  if (unbuiltCards(rendering)) {
    // The rest waits for the first screenful to be painted; without frames (a hidden window)
    // it starts a little later all the same.
    requestAnimationFrame(scheduleBuilding);
    setTimeout(scheduleBuilding, 100);
  }
}

// After a sign-out or a refused token nothing of the account stays in the page: no cards, no
// tenant name, no search text or search data, no build task.
function forgetDashboard() {
  current = null;
  grid.replaceChildren();
  tenantName.textContent = "Mirastel";
  searchInput.value = "";
  searchInput.oninput = null;
  hide(emptyState);
  hide(refreshError);
  hideOfflineNotice();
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

let buildingScheduled = false;
const BUILD_SLICE_MS = 8;

// How many cards fill the window, in reading order across the categories; the heights are the
// estimates above, and counting from the top of the window leaves a margin below it.
function firstScreenful(categories, columns) {
  const windowHeight = Math.max(window.innerHeight, CARD_HEIGHT);
  let height = 0;
  let count = 0;
  for (const { bookmarks } of categories) {
    if (height >= windowHeight) break;
    if (bookmarks.length === 0) continue;
    const rows = Math.max(1, Math.ceil((windowHeight - height - HEADING_HEIGHT) / (CARD_HEIGHT + CARD_GAP)));
    const cards = Math.min(bookmarks.length, rows * columns);
    count += cards;
    height += estimatedHeight(cards, columns) + CARD_GAP * 2;
  }
  return count;
}

function unbuiltCards(rendering) {
  return rendering.next < rendering.categories.length;
}

// Builds up to `limit` more cards of `rendering`, or until `stop()` says the time is up, checked
// between cards.
function buildCards(rendering, limit, stop = () => false) {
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
      cards.append(card);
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

function buildAllCards() {
  if (current) buildCards(current, Infinity);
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

// The keyboard moves between the cards the search displays without asking the layout. Cards
// still to build are displayed when they come.
function wireSearch() {
  // Each input touches only the cards and categories whose display changes. After a rendering
  // everything is displayed.
  const rendering = current;
  // Assigning the handler property replaces the filter of an earlier rendering.
  searchInput.oninput = () => {
    buildCards(rendering, Infinity);
    const query = searchInput.value.trim().toLowerCase();
    for (const category of rendering.categories) {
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
        setSectionDisplayed(category.section, anyShown);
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
  for (const category of current?.categories ?? []) {
    if (!category.displayed) continue;
    const cards = category.cards.filter((_, i) => category.shown[i]);
    if (cards.length > 0) result.push(cards);
  }
  return result;
}

function firstDisplayedCard() {
  buildAllCards();
  for (const category of current?.categories ?? []) {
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

// Where the focused card stands: its bookmark, and its place among the displayed cards in
// reading order. Null when no card has the focus.
function focusedCardPlace() {
  const focused = document.activeElement;
  if (!current || !(focused instanceof Element) || !focused.classList.contains("bookmark")) return null;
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

function sameBookmark(a, b) {
  return a.url === b.url && a.title === b.title && a.description === b.description;
}

// Gives the focus back to the card of the same bookmark, or else to the card at the same place
// (the last one when there are fewer now). Only the cards up to it are built at once; the others
// still follow in short tasks.
function restoreFocus(place) {
  const rendering = current;
  let target = null;
  let fallback = null;
  let position = 0;
  let index = 0;  // in reading order, displayed or not
  search: for (const category of rendering.categories) {
    for (let i = 0; i < category.bookmarks.length; i++, index++) {
      // Cards still to build are displayed when they come.
      if (!category.displayed || category.shown[i] === false) continue;
      const candidate = { category, i, index };
      if (sameBookmark(category.bookmarks[i], place.bookmark)) {
        target = candidate;
        break search;
      }
      if (position <= place.position) fallback = candidate;
      position++;
    }
  }
  const found = target ?? fallback;
  if (!found) return;
  buildCards(rendering, found.index + 1 - rendering.cardCount);
  found.category.cards[found.i].focus();
}

function showRefreshError(message) {
  refreshError.textContent = message;
  show(refreshError);
}

// F5 and Ctrl+R fetch the dashboard again and render it in place, with the search text applied
// again and the keyboard focus where it was. A failure leaves the dashboard on screen and says so
// above it; a refused token ends like a refused token at start. Nothing is refreshed while
// signing out.
let signingOut = false;

async function refresh() {
  const mine = session;
  if (refreshingIn === mine || signingOut) return;
  refreshingIn = mine;
  const retryHadFocus = document.activeElement === retryButton;
  retryButton.disabled = true;
  try {
    const { baseUrl, token } = await MirastelClient.getConfig();
    if (mine !== session) return;
    const answer = await fetchDashboard(mine, token);
    if (!answer) return;
    const { data, failed, error } = answer;
    if (failed) {
      if (unreachable(error) && current) {
        // The dashboard on screen is at least as new as the kept copy: it stays, with the
        // notice of when it was fetched.
        current.kept = true;
        showOfflineNotice(current.fetchedAt);
        retryButton.disabled = false;
        if (retryHadFocus) retryButton.focus();
        return;
      }
      // An answer that is not JSON came through the network all the same (the engine's
      // failure to read it is a SyntaxError, though not always an instance of one).
      showRefreshError(error?.name === "SyntaxError" ? MESSAGE_REFRESH_UNREADABLE : MESSAGE_START_FAILED);
      return;
    }
    const keep = keepingPlace(retryHadFocus);
    try {
      renderDashboard(data, baseUrl);
    } catch (error) {
      console.warn("The dashboard could not be read:", error);
      showRefreshError(MESSAGE_REFRESH_UNREADABLE);
      return;
    }
    keep();
    keepCopy(mine, baseUrl, token, data);
  } finally {
    if (refreshingIn === mine) {
      refreshingIn = -1;
      retryButton.disabled = false;
    }
  }
}

// What a rendering in place keeps: the search, and the focus where it was. Call before the
// rendering; the returned function puts them back after it. `retryHadFocus`: "Try again" beside
// the kept copy's notice had the focus; it keeps it while the notice stays, and leaves it to the
// search box when the notice goes.
function keepingPlace(retryHadFocus = false) {
  const searchHadFocus = document.activeElement === searchInput;
  const place = focusedCardPlace();
  return () => {
    // An empty search displays every card, which the new rendering does by itself: the cards
    // keep coming in short tasks.
    if (searchInput.value.trim() !== "") applySearch();
    if (retryHadFocus) {
      (offlineNotice.contains(retryButton) ? retryButton : searchInput).focus();
    } else if (searchHadFocus) {
      searchInput.focus();
    }
    if (place) restoreFocus(place);
  };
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

// On a dashboard shown from the kept copy, "Try again" and coming back online fetch it again.
function tryAgain() {
  if (current?.kept && dashboardShown()) {
    refresh();
  } else {
    retry();
  }
}

retryButton.addEventListener("click", tryAgain);
window.addEventListener("online", tryAgain);

// "Unlock" reads the stored token again, which asks for the keyring's password again; while a
// read is still waiting for it, the same answer is awaited. The start-up under way gives way to it.
unlockButton.addEventListener("click", () => {
  if (checkingToken) return;
  boot(startSession(), false);
});

// The form never navigates the page: a submission is handled here, and the form's method
// ("dialog", outside any dialog) makes even a submission that bypasses this handler do nothing.
loginForm.addEventListener("submit", async (event) => {
  event.preventDefault();
  const token = tokenInput.value.trim();
  const baseUrl = baseUrlInput.value.trim() || DEFAULT_BASE_URL;
  const mine = startSession();
  checkingToken = true;
  submitButton.disabled = true;
  try {
    await MirastelClient.connect(baseUrl, token);
    if (mine !== session) return;
    tokenInput.value = "";
    // Dashboards kept for another token of this service belong to an account that is gone.
    KeptDashboard.removeOthers(withoutTrailingSlashes(baseUrl), token).catch((error) => {
      console.warn("The kept dashboards could not be removed:", error);
    });
    boot(mine);
  } catch (error) {
    if (mine !== session) return;
    showLogin(error?.status === 401 ? MESSAGE_TOKEN_INVALID : MESSAGE_CONNECT_FAILED);
  } finally {
    checkingToken = false;
    submitButton.disabled = false;
  }
});

baseUrlInput.addEventListener("input", () => {
  setTokenLink(baseUrlInput.value.trim());
});

// Sign-out ends the session at once, so that no answer still on its way reaches the page; the
// dashboard stays until the service has answered the revocation, or has been given up on
// (signOut's time limit), and a second click meanwhile does nothing.
signOutButton.addEventListener("click", async () => {
  if (signingOut) return;
  signingOut = true;
  signOutButton.disabled = true;
  startSession();
  KeptDashboard.removeAll();
  try {
    await MirastelClient.signOut();
  } finally {
    signingOut = false;
    signOutButton.disabled = false;
  }
  forgetDashboard();
  showLogin();
});

boot();
