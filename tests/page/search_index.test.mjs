// The index a large dashboard is searched in: every bookmark's search text once, in reading
// order, and which bookmarks of each category a query displays.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { buildIndex, filterIndex, indexedText, matches, queryOf, searchText } from "../../web/search.js";

const bookmark = (title, description = "") => ({ title, url: "https://" + title, description });
const categories = [
  { title: "A", bookmarks: [bookmark("Roadmap", "Plans"), bookmark("Hiring", "Open roles")] },
  { title: "Empty", bookmarks: [] },
  { title: "B", bookmarks: [bookmark("Budget"), bookmark("Road trip", "travel"), bookmark("Wiki")] },
];

describe("the index", () => {
  test("holds the search texts in reading order, and where each category starts", () => {
    const index = buildIndex(categories);
    const texts = [0, 1, 2, 3, 4].map((i) => indexedText(index, i));
    assert.deepEqual(texts, ["roadmap plans", "hiring open roles", "budget ", "road trip travel", "wiki "]);
    assert.deepEqual(Array.from(index.starts), [0, 2, 2, 5]);
    assert.deepEqual(Array.from(buildIndex([]).starts), [0]);
    assert.deepEqual(Array.from(filterIndex(buildIndex([]), "a").bounds), [0]);
  });

  test("a query displays the bookmarks the search rule displays, by category", () => {
    const index = buildIndex(categories);
    // [typed, numbers found, bounds by category]
    const cases = [
      ["", [0, 1, 2, 3, 4], [0, 2, 2, 5]],
      ["ROAD", [0, 3], [0, 1, 1, 2]],  // "open roles" holds "ro", not "road"
      ["ro", [0, 1, 3], [0, 2, 2, 3]],
      ["road t", [3], [0, 0, 0, 1]],
      ["  wiki", [4], [0, 0, 0, 1]],
      ["nothing", [], [0, 0, 0, 0]],
      ["https", [], [0, 0, 0, 0]],  // the address is not searched
      // Never across two texts, not even where the texts themselves hold line breaks.
      ["plans\nhiring", [], [0, 0, 0, 0]],
      ["s\nh", [], [0, 0, 0, 0]],
    ];
    for (const [typed, found, bounds] of cases) {
      const view = filterIndex(index, queryOf(typed));
      assert.deepEqual(Array.from(view.found), found, JSON.stringify(typed));
      assert.deepEqual(Array.from(view.bounds), bounds, JSON.stringify(typed));
    }
  });

  test("agrees with the rule for every bookmark of a larger dashboard", () => {
    const words = ["team", "roadmap", "hiring", "Ünïcode", "東京", "notes", "two\nlines", "ends with\n"];
    const large = Array.from({ length: 30 }, (_, c) => ({
      title: "C" + c,
      bookmarks: Array.from({ length: c % 7 }, (_, i) =>
        bookmark(words[(c + i) % words.length] + " " + i, words[(c * i) % words.length])),
    }));
    const index = buildIndex(large);
    for (const typed of ["", "ro", "hiring 3", "ünï", "東", "s 1", "zzz", "o\nl", "\n", "s\nt", "with\n 2"]) {
      const query = queryOf(typed);
      const expected = large.map((category) => category.bookmarks.filter((b) => matches(searchText(b), query)));
      const { found, bounds } = filterIndex(index, query);
      const all = large.flatMap((category) => category.bookmarks);
      const got = large.map((_, c) => Array.from(found.subarray(bounds[c], bounds[c + 1]), (n) => all[n]));
      assert.deepEqual(got, expected, JSON.stringify(typed));
    }
  });
});
