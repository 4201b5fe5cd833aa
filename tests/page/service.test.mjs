// The service's address, what a failed request says, and the page's time limits.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";

import { DEFAULT_BASE_URL, serviceAddress } from "../../web/address.js";
import { unreachable, unreadable } from "../../web/api.js";
import { withinTimeLimit } from "../../web/time_limit.js";

describe("the service address", () => {
  test("is the default one when none is given, and never ends in a slash", () => {
    assert.equal(DEFAULT_BASE_URL, "https://app.mirastel.com");
    const cases = [
      [undefined, DEFAULT_BASE_URL],
      [null, DEFAULT_BASE_URL],
      ["", DEFAULT_BASE_URL],
      ["https://app.mirastel.com/", DEFAULT_BASE_URL],
      ["http://127.0.0.1:8790", "http://127.0.0.1:8790"],
      ["http://127.0.0.1:8790///", "http://127.0.0.1:8790"],
      ["https://example.org/mirastel/", "https://example.org/mirastel"],
    ];
    for (const [given, expected] of cases) {
      assert.equal(serviceAddress(given), expected, String(given));
    }
  });
});

describe("what counts as unreachable", () => {
  test("no network, no answer in time and a failing service; not the service's own word", () => {
    const syntaxError = new SyntaxError("Unexpected token < in JSON");
    const cases = [
      ["a refused connection", new TypeError("Failed to fetch"), true],
      ["the time limit", new DOMException("The service did not answer in time.", "TimeoutError"), true],
      ["an aborted request", new DOMException("aborted", "AbortError"), true],
      ["no error at all", undefined, true],
      ["500", { status: 500, message: "Request failed" }, true],
      ["503", { status: 503, message: "Request failed" }, true],
      ["599", { status: 599, message: "Request failed" }, true],
      ["499", { status: 499, message: "Request failed" }, false],
      ["404", { status: 404, message: "Request failed" }, false],
      ["401", { status: 401, message: "Request failed" }, false],
      ["not signed in", { status: 0, message: "Not signed in" }, false],
      // An answer that is not JSON came through the network, whichever object says so.
      ["an unreadable answer", syntaxError, false],
      ["an unreadable answer from another realm", { name: "SyntaxError", message: "JSON" }, false],
    ];
    for (const [name, error, expected] of cases) {
      assert.equal(unreachable(error), expected, name);
    }
    assert.equal(unreadable(syntaxError), true);
    assert.equal(unreadable({ name: "SyntaxError" }), true);
    assert.equal(unreadable(new TypeError("Failed to fetch")), false);
    assert.equal(unreadable({ status: 500 }), false);
  });
});

describe("withinTimeLimit", () => {
  const never = () => new Promise(() => {});

  test("an answer in time settles it as it is, and the limit is not reached later", async () => {
    let reached = 0;
    const atLimit = () => {
      reached++;
      return "late";
    };
    assert.equal(await withinTimeLimit(Promise.resolve("answer"), 20, atLimit), "answer");
    await assert.rejects(withinTimeLimit(Promise.reject(new Error("refused")), 20, atLimit), /refused/);
    await sleep(40);
    assert.equal(reached, 0);
  });

  test("at the limit it settles as the limit's answer: a value, or what it throws", async () => {
    assert.equal(await withinTimeLimit(never(), 10, () => null), null);
    await assert.rejects(
      withinTimeLimit(never(), 10, () => {
        throw new DOMException("late", "TimeoutError");
      }),
      { name: "TimeoutError" });
  });

  test("an answer after the limit changes nothing", async () => {
    let answer;
    const late = new Promise((resolve) => {
      answer = resolve;
    });
    const limited = withinTimeLimit(late, 10, () => "limit");
    await sleep(20);
    answer("too late");
    assert.equal(await limited, "limit");
  });
});
