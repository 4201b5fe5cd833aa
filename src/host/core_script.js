// Sets up `__HOST__` before any page script runs. The host fills in $KEY$ (this run's key, a
// JSON text), $ENDPOINT$ and $KEY_HEADER$ (JSON texts) and $NO_ANSWER$ (a number).
//
// Calls travel as fetch requests to the bridge scheme. The key lives only in this closure and
// the fetch function is taken before any page script runs, so that a page script that replaces
// window.fetch later does not see the calls. `__HOST__` stays a plain, writable property: a
// page may replace it (the tests do). The delivery functions are a separate, fixed global that
// the host calls into. The host injects this script only into documents of its own origin.
(() => {
  "use strict";
  const KEY = $KEY$;
  const ENDPOINT = $ENDPOINT$;
  const KEY_HEADER = $KEY_HEADER$;
  const NO_ANSWER = $NO_ANSWER$;
  const nativeFetch = window.fetch.bind(window);
  const stringify = JSON.stringify;
  const freeze = Object.freeze;
  const parse = JSON.parse;
  const asText = (error) =>
    error !== null && typeof error === "object" && "message" in error ? String(error.message) : String(error);

  // Callbacks handed to the host. Messages carry consecutive indices from 0; early ones are held
  // back until every earlier one was delivered. The end mark carries the number of messages.
  const channels = new Map();
  let nextChannelId = 1;

  class Channel {
    #id;
    constructor(callback) {
      if (typeof callback !== "function") throw new TypeError("a channel needs a callback function");
      this.#id = nextChannelId++;
      channels.set(this.#id, { callback, next: 0, held: new Map(), count: null });
    }
    get id() {
      return this.#id;
    }
    toJSON() {
      return { __channel__: this.#id };
    }
  }

  const releaseIfDone = (id, state) => {
    if (state.count !== null && state.next >= state.count) channels.delete(id);
  };

  const deliver = (id, index, message) => {
    const state = channels.get(id);
    if (state === undefined || !Number.isInteger(index) || index < state.next) return;
    if (state.count !== null && index >= state.count) return;
    state.held.set(index, message);
    const failures = [];
    while (state.held.has(state.next)) {
      const next = state.held.get(state.next);
      state.held.delete(state.next);
      state.next += 1;
      try {
        state.callback(next);
      } catch (error) {
        failures.push(error);
      }
    }
    releaseIfDone(id, state);
    // A throwing callback must not stop the messages after it; its exception surfaces on its own.
    for (const error of failures) setTimeout(() => { throw error; }, 0);
  };

  const end = (id, count) => {
    const state = channels.get(id);
    if (state === undefined || !Number.isInteger(count) || count < 0) return;
    state.count = count;
    releaseIfDone(id, state);
  };

  const invoke = async (command, args = {}) => {
    let body;
    try {
      body = stringify(args === undefined ? {} : args);
    } catch (error) {
      throw asText(error);
    }
    let text;
    let ok;
    try {
      // The engine reads members of the request's init record that are not given, such as
      // `signal` or `cache`, through the prototype chain. With a prototype, a page getter on
      // Object.prototype would run with the record as `this` and could read the key.
      const headers = freeze({ __proto__: null, "Content-Type": "application/json", [KEY_HEADER]: KEY });
      const init = freeze({ __proto__: null, method: "POST", headers, body });
      const response = await nativeFetch(ENDPOINT + encodeURIComponent(String(command)), init);
      // The program is ending (a relaunch): the call gets no answer.
      if (response.status === NO_ANSWER) return new Promise(() => {});
      ok = response.ok;
      text = await response.text();
    } catch (error) {
      throw asText(error);
    }
    if (!ok) throw text;
    if (text === "") return null;
    try {
      return parse(text);
    } catch (error) {
      throw asText(error);
    }
  };

  Object.defineProperty(window, "__HOST_IPC__", {
    value: Object.freeze({ deliver, end }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
  window.__HOST__ = { invoke, Channel };
})();
