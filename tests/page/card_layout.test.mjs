// Where the cards stand in the grid: columns, estimated heights, the first screenful, the keys'
// moves and the place the focus goes back to.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import {
  cardFrom, columnsFor, columnsOfTracks, estimatedHeight, firstScreenful, placeOf,
} from "../../web/card_layout.js";

// With the lengths of styles.css: cards at least 180 px wide and 66 px high, 14 px apart, under a
// heading of 30 px.
describe("the estimates", () => {
  test("columns: as many cards of the least width as fit with their gaps, at least one", () => {
    const cases = [[-50, 1], [0, 1], [180, 1], [373, 1], [374, 2], [567, 2], [568, 3], [1000, 5], [1372, 7]];
    for (const [width, columns] of cases) {
      assert.equal(columnsFor(width), columns, `${width} px`);
    }
  });

  test("a category's height: its heading and its rows with gaps between them", () => {
    const cases = [
      [0, 3, 30], [1, 3, 96], [3, 3, 96], [4, 3, 176], [7, 3, 256], [5, 1, 30 + 5 * 66 + 4 * 14],
    ];
    for (const [cards, columns, height] of cases) {
      assert.equal(estimatedHeight(cards, columns), height, `${cards} cards in ${columns} columns`);
    }
  });

  test("the first screenful: the cards of the rows that reach into the window, in reading order", () => {
    const categories = (...sizes) => sizes.map((size) => ({ bookmarks: new Array(size).fill({}) }));
    // [name, cards of each category, columns, window height, cards of the first screenful]
    const cases = [
      ["one large category", [1000], 5, 1000, 13 * 5],
      ["all of a small dashboard", [2, 3, 1], 5, 1000, 6],
      // 10 cards take 176 px and the margin 28; the second category starts at 204 px, and only
      // its first row reaches into 300 px; the third starts below.
      ["categories below the window", [10, 10, 10], 5, 300, 15],
      ["empty categories take no room", [0, 0, 10, 0, 10], 5, 300, 15],
      ["a window lower than a card still gets a row", [50], 4, 0, 4],
      ["no categories", [], 4, 1000, 0],
    ];
    for (const [name, sizes, columns, height, count] of cases) {
      assert.equal(firstScreenful(categories(...sizes), columns, height), count, name);
    }
  });

  test("columns of a computed grid template", () => {
    const cases = [["", 1], ["none", 1], ["180px", 1], ["194px 194px 194px", 3], ["  194px   194px ", 2]];
    for (const [tracks, columns] of cases) {
      assert.equal(columnsOfTracks(tracks), columns, JSON.stringify(tracks));
    }
  });
});

describe("the keys' moves", () => {
  //   a b c
  //   d e
  //   ----- (heading)
  //   f g
  //   -----
  //   h i j
  //   k
  const groups = [["a", "b", "c", "d", "e"], ["f", "g"], ["h", "i", "j", "k"]];
  const three = () => 3;

  test("left, right, Home and End follow the reading order across the categories", () => {
    const noColumns = () => assert.fail("the columns are not needed");
    const cases = [
      ["e", "ArrowRight", "f"], ["f", "ArrowLeft", "e"], ["a", "ArrowLeft", null], ["k", "ArrowRight", null],
      ["g", "Home", "a"], ["b", "End", "k"], ["a", "Home", "a"],
    ];
    for (const [from, key, to] of cases) {
      assert.equal(cardFrom(groups, from, key, noColumns), to, `${key} from ${from}`);
    }
  });

  test("up and down keep the column, across the headings, or go to the nearest card", () => {
    const cases = [
      ["a", "ArrowDown", "d"], ["b", "ArrowDown", "e"],
      ["c", "ArrowDown", "e"],  // no card below: the last of the category
      ["d", "ArrowDown", "f"], ["e", "ArrowDown", "g"], ["g", "ArrowDown", "i"], ["f", "ArrowDown", "h"],
      ["k", "ArrowDown", null], ["j", "ArrowDown", "k"],
      ["d", "ArrowUp", "a"], ["e", "ArrowUp", "b"],
      ["f", "ArrowUp", "d"], ["g", "ArrowUp", "e"],
      ["j", "ArrowUp", "g"],  // the column is past the row above: its last card
      ["h", "ArrowUp", "f"], ["a", "ArrowUp", null],
    ];
    for (const [from, key, to] of cases) {
      assert.equal(cardFrom(groups, from, key, three), to, `${key} from ${from}`);
    }
  });

  test("a card that is not displayed, or another key, leads nowhere", () => {
    assert.equal(cardFrom(groups, "z", "ArrowDown", three), null);
    assert.equal(cardFrom(groups, "a", "PageDown", three), null);
    assert.equal(cardFrom([], "a", "Home", three), null);
  });
});

describe("the place the focus goes back to", () => {
  const bookmark = (title) => ({ title, url: "https://" + title, description: "" });
  // Two categories; `shown` holds what the search displays of the built cards (undefined: still
  // to build, which comes displayed).
  const rendering = () => [
    { displayed: true, bookmarks: ["a", "b", "c"].map(bookmark), shown: [true, false, true] },
    { displayed: false, bookmarks: ["d"].map(bookmark), shown: [false] },
    { displayed: true, bookmarks: ["e", "f"].map(bookmark), shown: [true] },
  ];
  const found = (result) => result && [result.category.bookmarks[result.i].title, result.index];

  test("the same bookmark wherever it went, else the same place among the displayed cards", () => {
    // [name, the focused card's bookmark and place, where the focus goes: bookmark, index]
    const cases = [
      ["the same bookmark", "e", 0, ["e", 4]],
      ["one still to build", "f", 0, ["f", 5]],
      ["a bookmark that is gone: the same place", "x", 1, ["c", 2]],
      ["past the end: the last", "x", 9, ["f", 5]],
      // Hidden by the search: the focus goes to the card at its place instead.
      ["a hidden bookmark", "b", 0, ["a", 0]],
      ["in a hidden category", "d", 2, ["e", 4]],
    ];
    for (const [name, title, position, expected] of cases) {
      assert.deepEqual(found(placeOf(rendering(), { bookmark: bookmark(title), position })), expected, name);
    }
  });

  test("nowhere when no card is displayed", () => {
    const hidden = rendering().map((category) => ({ ...category, displayed: false }));
    assert.equal(placeOf(hidden, { bookmark: bookmark("a"), position: 0 }), null);
    assert.equal(placeOf([], { bookmark: bookmark("a"), position: 0 }), null);
  });
});
