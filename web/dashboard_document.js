// The dashboard document the service sends (GET /api/dashboard): the members the page reads of
// it, for the cards it shows and for the copy it keeps.
//
//   { tenant: { name }, categories: [ { title, bookmarks: [ { title, url, description, image } ] } ] }
//
// Every member is documented as a string; what the service sends is untrusted all the same.

// Service fields are documented as strings; anything missing reads as empty text.
function textOf(value) {
  return value === undefined || value === null ? "" : String(value);
}

function listOf(value) {
  return Array.isArray(value) ? value : [];
}

// The document as plain texts, read whole before anything is built: a document that cannot be
// read (a null category or bookmark, a member whose text conversion throws) fails here, and
// never in one of the later tasks that build the cards.
export function readDocument(data) {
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

function textOrNothing(value) {
  return typeof value === "string" ? value : undefined;
}

function listOrNothing(value) {
  return Array.isArray(value) ? value : undefined;
}

function record(value) {
  return value !== null && typeof value === "object" ? value : {};
}

// The members of the document that are kept (for the page's next start offline, and for the
// desktop's search), and nothing else: strings stay as they are, lists stay lists, anything else
// is left out. Never throws on a document that JSON can hold; readDocument decides later
// whether what is kept can be shown.
export function keptMembers(document) {
  return {
    tenant: { name: textOrNothing(record(document.tenant).name) },
    categories: listOrNothing(document.categories)?.map((category) => ({
      title: textOrNothing(record(category).title),
      bookmarks: listOrNothing(record(category).bookmarks)?.map((bookmark) => {
        const { title, url, description, image } = record(bookmark);
        return {
          title: textOrNothing(title),
          url: textOrNothing(url),
          description: textOrNothing(description),
          image: textOrNothing(image),
        };
      }),
    })),
  };
}
