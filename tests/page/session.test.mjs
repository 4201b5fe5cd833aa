// The page's sessions and what is under way in them.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { createSessions } from "../../web/session.js";

describe("sessions", () => {
  test("only the latest session is current", () => {
    const sessions = createSessions();
    const first = sessions.current;
    assert.equal(sessions.isCurrent(first), true);
    const second = sessions.start();
    assert.notEqual(second, first);
    assert.equal(sessions.current, second);
    assert.deepEqual([sessions.isCurrent(first), sessions.isCurrent(second)], [false, true]);
  });

  // Refresh and retry follow the same rule: one at a time in a session, and one of an earlier
  // session neither holds up nor is ended by the next.
  const kinds = [["refresh", "beginRefresh", "endRefresh"], ["retry", "beginRetry", "endRetry"]];
  for (const [kind, begin, end] of kinds) {
    test(`one ${kind} at a time, per session`, () => {
      const sessions = createSessions();
      const first = sessions.current;
      assert.equal(sessions[begin](first), true);
      assert.equal(sessions[begin](first), false, "a second one in the same session");
      const second = sessions.start();
      assert.equal(sessions[begin](second), true, "the next session's is not held up");
      assert.equal(sessions[end](first), false, "the earlier one's end leaves the next one's under way");
      assert.equal(sessions[begin](second), false);
      assert.equal(sessions[end](second), true);
      assert.equal(sessions[begin](second), true, "after its end another may begin");
    });
  }

  test("nothing is refreshed while signing out, nothing retried while a typed token is checked", () => {
    const sessions = createSessions();
    assert.equal(sessions.beginSignOut(), true);
    assert.equal(sessions.beginSignOut(), false, "a second sign-out meanwhile");
    assert.equal(sessions.signingOut, true);
    const mine = sessions.start();
    assert.equal(sessions.beginRefresh(mine), false);
    assert.equal(sessions.beginRetry(mine), true, "a retry is not a refresh");
    sessions.endRetry(mine);
    sessions.endSignOut();
    assert.equal(sessions.beginRefresh(mine), true);

    sessions.beginTokenCheck();
    assert.equal(sessions.checkingToken, true);
    assert.equal(sessions.beginRetry(mine), false);
    sessions.endTokenCheck();
    assert.equal(sessions.beginRetry(mine), true);
  });
});
