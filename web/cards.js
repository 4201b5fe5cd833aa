// The card of one bookmark: its letter or picture, its title and description, its address; its
// item in its category's list, and the category's section.
//
// Everything the service sends (titles, descriptions, addresses, image paths) is untrusted: it
// reaches the document only as text content or attribute values, never through an HTML parser,
// because this page can call into the host.

import { serviceAddress } from "./address.js";

// Pictures of the first cards load at once, as the page opens; those further down load when
// their card comes near the window, so that a large dashboard does not fetch and decode
// hundreds of pictures nobody has scrolled to.
export const EAGER_PICTURE_CARDS = 100;

// The letter a card shows in place of a picture.
export function initial(title) {
  const trimmed = (title || "?").trim();
  if (trimmed === "") {
    return "?";
  }
  // The first code point, so that a title starting with an emoji keeps the whole emoji.
  return String.fromCodePoint(trimmed.codePointAt(0)).toUpperCase();
}

// A picture's address: an absolute http(s) address as it is, anything else a path on the
// service.
export function imageSource(image, baseUrl) {
  if (image.startsWith("http://") || image.startsWith("https://")) {
    return image;
  }
  return serviceAddress(baseUrl) + image;
}

// What a card says of its bookmark (one of the plain records of readDocument): where it leads
// (the opener decides what may be opened), its heading, and its tooltip, which holds the whole
// texts because the lines of the card may end in an ellipsis.
export function cardTexts({ title, url, description }) {
  const heading = title || url;
  return {
    href: url || "#",
    heading,
    tooltip: description ? heading + "\n" + description : heading,
  };
}

// An empty card, cloned for every bookmark: one clone costs far less than building its elements
// one by one.
let cardTemplate = null;

function emptyCard() {
  if (cardTemplate === null) {
    const card = document.createElement("a");
    card.className = "bookmark";
    card.setAttribute("href", "#");
    card.setAttribute("target", "_blank");
    card.setAttribute("rel", "noopener");
    const tile = document.createElement("div");
    tile.className = "favicon";
    // The letter or picture is decoration: the card is named by its title.
    tile.setAttribute("aria-hidden", "true");
    const meta = document.createElement("div");
    meta.className = "meta";
    const titleLine = document.createElement("div");
    titleLine.className = "title";
    meta.append(titleLine);
    card.append(tile, meta);
    cardTemplate = card;
  }
  return cardTemplate.cloneNode(true);
}

// A picture that fails to load gives way to the letter of its bookmark's title. One listener on
// the grid serves every picture (errors do not bubble, so it listens as they pass down): a
// listener per picture would cost thousands of functions on a large dashboard.
const pictureTitles = new WeakMap();

export function letterForFailedPictures(grid) {
  grid.addEventListener("error", (event) => {
    const picture = event.target;
    if (pictureTitles.has(picture) && picture.parentElement) {
      picture.parentElement.textContent = initial(pictureTitles.get(picture));
    }
  }, true);
}

// `text`: the bookmark's search text, which the card shares with the search (one string for
// both).
export function bookmarkCard(bookmark, text, baseUrl, lazyPicture) {
  const { title, description, image } = bookmark;
  const { href, heading, tooltip } = cardTexts(bookmark);

  const card = emptyCard();
  // Not `card.children`: that list would stay attached to every card.
  const tile = card.firstChild;
  const meta = card.lastChild;
  card.setAttribute("href", href);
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

  meta.firstChild.textContent = heading;
  card.setAttribute("title", tooltip);
  if (description) {
    const descriptionLine = document.createElement("div");
    descriptionLine.className = "desc";
    // Told as the card's description (its tooltip), not as part of its name.
    descriptionLine.setAttribute("aria-hidden", "true");
    descriptionLine.textContent = description;
    meta.append(descriptionLine);
  }
  return card;
}

// A category's section, with its heading and its list of cards, named for assistive technology by
// the category's title (the heading is drawn in capitals).
export function categorySection(title) {
  const section = document.createElement("section");
  section.className = "category";
  const heading = document.createElement("h2");
  heading.textContent = title;
  heading.setAttribute("aria-label", title);
  const container = document.createElement("div");
  container.className = "cards";
  container.setAttribute("role", "list");
  container.setAttribute("aria-label", title);
  section.append(heading, container);
  return { section, container };
}

// The list item that holds `card` in its category's list: where a screen reader is told which
// card of how many it is (`setSize` cards in the category, this one at `position`, from 1).
let itemTemplate = null;

export function cardItem(card, position, setSize) {
  if (itemTemplate === null) {
    itemTemplate = document.createElement("div");
    itemTemplate.className = "item";
    itemTemplate.setAttribute("role", "listitem");
  }
  const item = itemTemplate.cloneNode(false);
  item.setAttribute("aria-posinset", String(position));
  item.setAttribute("aria-setsize", String(setSize));
  item.append(card);
  return item;
}
