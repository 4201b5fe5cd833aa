// What a card shows of its bookmark: the letter, the picture's address, the link and texts.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { cardTexts, imageSource, initial } from "../../web/cards.js";

describe("the card's letter", () => {
  test("is the first character of the trimmed title in upper case, or ? without one", () => {
    const cases = [
      ["alpha", "A"],
      ["  beta", "B"],
      ["élan", "É"],
      ["42 things", "4"],
      ["😀 Smiles", "😀"],  // a whole code point, not half of a surrogate pair
      ["𝒳 math", "𝒳"],
      ["", "?"],
      ["   ", "?"],
      ["\n\t", "?"],
      [undefined, "?"],
      [null, "?"],
    ];
    for (const [title, expected] of cases) {
      assert.equal(initial(title), expected, JSON.stringify(title));
    }
  });
});

describe("the picture's address", () => {
  test("an http(s) address stays as it is; anything else is a path on the service", () => {
    const base = "https://app.mirastel.com";
    const cases = [
      ["https://cdn.example/a.png", base, "https://cdn.example/a.png"],
      ["http://127.0.0.1:9/a.png", base, "http://127.0.0.1:9/a.png"],
      ["/uploads/a.png", base, "https://app.mirastel.com/uploads/a.png"],
      ["/uploads/a.png", "http://127.0.0.1:8790///", "http://127.0.0.1:8790/uploads/a.png"],
      // Nothing the service sends leaves the page's rules: other schemes and addresses without
      // one stay paths on the service.
      ["javascript:alert(1)", base, "https://app.mirastel.com" + "javascript:alert(1)"],
      ["//elsewhere.example/a.png", base, "https://app.mirastel.com//elsewhere.example/a.png"],
      ["file:///etc/passwd", base, "https://app.mirastel.comfile:///etc/passwd"],
    ];
    for (const [image, baseUrl, expected] of cases) {
      assert.equal(imageSource(image, baseUrl), expected, image);
    }
  });
});

describe("the card's link and texts", () => {
  test("lead to the address, are headed by the title or else the address, and tell everything", () => {
    const cases = [
      {
        bookmark: { title: "Wiki", url: "https://wiki.example", description: "Team notes" },
        expected: { href: "https://wiki.example", heading: "Wiki", tooltip: "Wiki\nTeam notes" },
      },
      {
        bookmark: { title: "", url: "https://wiki.example", description: "Team notes" },
        expected: {
          href: "https://wiki.example",
          heading: "https://wiki.example",
          tooltip: "https://wiki.example\nTeam notes",
        },
      },
      {
        bookmark: { title: "Wiki", url: "", description: "" },
        expected: { href: "#", heading: "Wiki", tooltip: "Wiki" },
      },
      {
        bookmark: { title: "", url: "", description: "Only words" },
        expected: { href: "#", heading: "", tooltip: "\nOnly words" },
      },
      {
        // What the opener refuses is still the card's link: the click decides, not the card.
        bookmark: { title: "x", url: "javascript:alert(1)", description: "" },
        expected: { href: "javascript:alert(1)", heading: "x", tooltip: "x" },
      },
    ];
    for (const { bookmark, expected } of cases) {
      assert.deepEqual(cardTexts(bookmark), expected, JSON.stringify(bookmark));
    }
  });
});
