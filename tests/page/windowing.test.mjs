// The arithmetic of a large dashboard's grid, where only the cards in and near the window exist:
// which cards a window reaches, the room of the others, and the keys' moves over card numbers.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { MOVES, cardFrom, cardsInView, moveFrom, rowTop, rowsHeight } from "../../web/card_layout.js";

// With the lengths of styles.css: rows 66 px high and 14 px apart (80 px from row to row).
describe("the cards a window reaches", () => {
  test("the rows that reach into the window, whole rows of cards", () => {
    // [name, list top, cards, columns, window from, to, expected first and end position]
    const cases = [
      ["the top of a list", 100, 50, 5, 0, 300, [0, 15]],  // rows at 100, 180, 260
      ["a row's last pixel counts", 100, 50, 5, 165, 181, [0, 10]],
      ["the gap below a row does not", 100, 50, 5, 166, 179, [0, 0]],
      ["the middle of a list", 0, 1000, 5, 8000, 8400, [500, 525]],
      ["the short last row", 0, 12, 5, 150, 1000, [10, 12]],
      ["a list above the window", 0, 12, 5, 5000, 6000, [0, 0]],
      ["a list below the window", 5000, 12, 5, 0, 1000, [0, 0]],
      ["an empty list", 0, 0, 5, 0, 1000, [0, 0]],
      ["one column", 0, 10, 1, 90, 250, [1, 4]],
    ];
    for (const [name, top, count, columns, from, to, [first, end]] of cases) {
      assert.deepEqual(cardsInView(top, count, columns, 66, from, to), { first, end }, name);
    }
  });

  test("the room of a list and the top of a card's row", () => {
    const heights = [[0, 5, 0], [1, 5, 66], [5, 5, 66], [6, 5, 146], [11, 5, 226], [3, 1, 226]];
    for (const [count, columns, height] of heights) {
      assert.equal(rowsHeight(count, columns, 66), height, `${count} cards in ${columns} columns`);
    }
    const tops = [[0, 100], [4, 100], [5, 180], [12, 260]];
    for (const [position, top] of tops) {
      assert.equal(rowTop(100, position, 5, 66), top, `card ${position}`);
    }
  });

  test("the cards it reaches are the ones whose boxes meet it", () => {
    // Every window over a list of 23 cards in 4 columns, against the boxes themselves.
    for (let from = -100; from < 600; from += 7) {
      for (const height of [1, 50, 80, 200]) {
        const inView = [];
        for (let p = 0; p < 23; p++) {
          const top = rowTop(20, p, 4, 66);
          if (top + 66 > from && top < from + height) inView.push(p);
        }
        const { first, end } = cardsInView(20, 23, 4, 66, from, from + height);
        const expected = inView.length ? [inView[0], inView[inView.length - 1] + 1] : [0, 0];
        assert.deepEqual([first, end], expected, `window ${from} to ${from + height}`);
      }
    }
  });
});

describe("the keys' moves over card numbers", () => {
  test("the same moves as over the cards themselves, for every card, key and shape", () => {
    // [categories' card counts, columns]
    const shapes = [[[5, 2, 4], 3], [[7, 2, 5], 5], [[1], 4], [[1, 1, 1], 2], [[12, 3, 9, 1], 4], [[4, 4], 1]];
    for (const [lengths, columns] of shapes) {
      const groups = lengths.map((length, g) => Array.from({ length }, (_, i) => `${g}:${i}`));
      for (const key of MOVES) {
        groups.forEach((cards, group) => cards.forEach((card, index) => {
          const moved = moveFrom(lengths, group, index, key, columns);
          const expected = cardFrom(groups, card, key, () => columns);
          assert.equal(moved && groups[moved.group][moved.index], expected, `${key} from ${card}, ${lengths}`);
        }));
      }
    }
  });

  test("another key leads nowhere", () => {
    assert.equal(moveFrom([3, 3], 0, 1, "PageDown", 3), null);
  });
});
