// The search's rule and its filter over the cards of a rendering.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { filterCategories, matches, queryOf, searchText } from "../../web/search.js";

describe("the search rule", () => {
  test("looks for the typed text, trimmed and in any letter case, in the title and description", () => {
    const text = searchText({
      title: "Quarterly Report",
      description: "Q3 numbers for the ÉQUIPE",
      url: "https://finance.example",
    });
    assert.equal(text, "quarterly report q3 numbers for the équipe");
    const cases = [
      ["", true],
      ["   ", true],
      ["report", true],
      ["REPORT", true],
      ["  Quarterly ", true],
      ["équipe", true],
      ["report q3", true],  // across the title and the description
      ["reportq3", false],
      ["numbers report", false],  // the whole text, not each word
      ["finance", false],  // the address is not searched
      ["quarterly  report", false],
    ];
    for (const [typed, expected] of cases) {
      assert.equal(matches(text, queryOf(typed)), expected, JSON.stringify(typed));
    }
  });

  test("a bookmark without a description is searched by its title alone", () => {
    const text = searchText({ title: "Wiki", description: "" });
    assert.equal(matches(text, queryOf("wiki")), true);
    assert.equal(matches(text, queryOf("undefined")), false);
  });
});

// A rendering's categories as the filter sees them, with elements that count the writes of
// their class.
function categoriesOf(...titles) {
  return titles.map((cardTitles) => {
    const element = (className) => {
      let value = className;
      return {
        writes: 0,
        get className() {
          return value;
        },
        set className(next) {
          value = next;
          this.writes++;
        },
      };
    };
    return {
      section: element("category"),
      cards: cardTitles.map(() => element("bookmark")),
      texts: cardTitles.map((title) => searchText({ title, description: "" })),
      shown: cardTitles.map(() => true),
      displayed: true,
    };
  });
}

const classes = (categories) =>
  categories.map((category) => [category.section.className, category.cards.map((card) => card.className)]);

describe("filterCategories", () => {
  test("hides the cards that do not match and the categories left without any", () => {
    const categories = categoriesOf(["Wiki", "Mail"], ["Roadmap"], []);
    filterCategories(categories, "wiki");
    assert.deepEqual(classes(categories), [
      ["category", ["bookmark", "bookmark hidden"]],
      ["category hidden", ["bookmark hidden"]],
      ["category hidden", []],
    ]);
    assert.deepEqual(categories.map((c) => [c.displayed, c.shown]),
      [[true, [true, false]], [false, [false]], [false, []]]);

    filterCategories(categories, "");
    assert.deepEqual(classes(categories), [
      ["category", ["bookmark", "bookmark"]],
      ["category", ["bookmark"]],
      ["category hidden", []],
    ]);
  });

  test("writes only the classes whose display changes", () => {
    const categories = categoriesOf(["Wiki", "Mail", "Maps"], ["Hiring"]);
    filterCategories(categories, "ma");
    const writes = () => categories.map((c) => [c.section.writes, c.cards.map((card) => card.writes)]);
    assert.deepEqual(writes(), [[0, [1, 0, 0]], [1, [1]]]);
    filterCategories(categories, "map");
    assert.deepEqual(writes(), [[0, [1, 1, 0]], [1, [1]]]);
    filterCategories(categories, "map");
    assert.deepEqual(writes(), [[0, [1, 1, 0]], [1, [1]]]);
  });
});
