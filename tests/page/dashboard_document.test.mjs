// The readers of the dashboard document: what the page shows of it, and what it keeps.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { keptMembers, readDocument } from "../../web/dashboard_document.js";

const bookmark = (title, url = "", description = "", image = "") => ({ title, url, description, image });

describe("readDocument", () => {
  test("reads every member as text, with the tenant's default name and no other member", () => {
    const none = { tenant: "Mirastel", categories: [] };
    const wiki = { title: "Wiki", url: "https://wiki.example", description: "Notes", image: "/w.png" };
    const cases = [
      {
        name: "a full document",
        data: {
          tenant: { name: "Acme", id: 7 },
          categories: [{ title: "Work", token: "mst_secret", bookmarks: [{ ...wiki, owner: "me" }] }],
        },
        expected: { tenant: "Acme", categories: [{ title: "Work", bookmarks: [wiki] }] },
      },
      { name: "nothing at all", data: {}, expected: none },
      { name: "an empty tenant name", data: { tenant: { name: "" } }, expected: none },
      { name: "a null tenant", data: { tenant: null }, expected: none },
      { name: "a tenant name that is a number", data: { tenant: { name: 42 } }, expected: { ...none, tenant: "42" } },
      { name: "categories that are no list", data: { categories: { 0: { title: "x" } } }, expected: none },
      { name: "categories as text", data: { categories: "Work" }, expected: none },
      {
        name: "missing, null and non-text members",
        data: {
          categories: [{ bookmarks: [{ title: null, url: 5, description: true }], title: 0 }, { bookmarks: "none" }],
        },
        expected: {
          tenant: "Mirastel",
          categories: [{ title: "0", bookmarks: [bookmark("", "5", "true", "")] }, { title: "", bookmarks: [] }],
        },
      },
    ];
    for (const { name, data, expected } of cases) {
      assert.deepEqual(readDocument(data), expected, name);
    }
  });

  test("fails at once on a document it cannot read whole", () => {
    const unconvertible = Object.create(null);  // no toString: its text conversion throws
    const cases = [
      { name: "a null category", data: { categories: [null] } },
      { name: "a null bookmark", data: { categories: [{ bookmarks: [bookmark("a"), null] }] } },
      { name: "a member without a text", data: { categories: [{ bookmarks: [{ title: unconvertible }] }] } },
      { name: "a tenant name without a text", data: { tenant: { name: unconvertible } } },
    ];
    for (const { name, data } of cases) {
      assert.throws(() => readDocument(data), TypeError, name);
    }
  });
});

describe("keptMembers", () => {
  // As the host stores it: JSON, where members without a value are left out.
  const stored = (document) => JSON.parse(JSON.stringify(keptMembers(document)));

  test("keeps the texts and lists the page reads, and nothing else", () => {
    const wiki = bookmark("Wiki", "https://w", "d", "/i.png");
    const cases = [
      {
        name: "a full document",
        document: {
          tenant: { name: "Acme", plan: "pro" },
          token: "mst_secret",
          categories: [{ title: "Work", id: 3, bookmarks: [{ ...wiki, owner: "me" }] }],
        },
        expected: { tenant: { name: "Acme" }, categories: [{ title: "Work", bookmarks: [wiki] }] },
      },
      { name: "nothing at all", document: {}, expected: { tenant: {} } },
      { name: "a tenant that is text", document: { tenant: "Acme" }, expected: { tenant: {} } },
      { name: "categories that are no list", document: { categories: { length: 1 } }, expected: { tenant: {} } },
      {
        name: "non-text members, null records and lists that are not",
        document: {
          tenant: { name: 42 },
          categories: [null, { title: 7, bookmarks: [null, { title: ["x"], url: "u" }] }, { bookmarks: "x" }],
        },
        expected: { tenant: {}, categories: [{}, { bookmarks: [{}, { url: "u" }] }, {}] },
      },
    ];
    for (const { name, document, expected } of cases) {
      assert.deepEqual(stored(document), expected, name);
    }
  });

  test("what is kept of a document the page could not read can be read", () => {
    // The copy is shown when the service cannot be reached: it must never be a document that
    // fails to show.
    const hostile = {
      tenant: [],
      categories: [null, { bookmarks: [null, 5, { title: { toString: null } }] }],
    };
    assert.throws(() => readDocument(hostile));
    assert.deepEqual(readDocument(stored(hostile)), {
      tenant: "Mirastel",
      categories: [
        { title: "", bookmarks: [] },
        { title: "", bookmarks: [bookmark(""), bookmark(""), bookmark("")] },
      ],
    });
  });
});
