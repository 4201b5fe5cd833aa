// Sessions of the page, and what is under way in them.
//
// A session lasts from one sign-in or sign-out to the next (a refused token ends one too). What
// the page asks the service belongs to the session that asked, and its answer is applied only
// while that session lasts: an answer that arrives after the person signed out, or signed in to
// another account, is dropped. The stored settings may be read and written asynchronously, so
// the session is checked after every await.
//
// A refresh and a retry belong to the session that began them: one of an earlier session never
// holds up the next. A sign-in's token check and a sign-out span sessions (each starts one).

export function createSessions() {
  let id = 0;
  let refreshingIn = -1;
  let retryingIn = -1;
  let checkingToken = false;
  let signingOut = false;

  return {
    // The session now; an answer is wanted while `isCurrent` of the session that asked holds.
    get current() {
      return id;
    },
    isCurrent(mine) {
      return mine === id;
    },
    // Ends the session and starts the next one, which it returns.
    start() {
      id++;
      return id;
    },

    // False when a refresh of this session is under way already, or a sign-out: nothing to do.
    beginRefresh(mine) {
      if (refreshingIn === mine || signingOut) return false;
      refreshingIn = mine;
      return true;
    },
    // True when the refresh of `mine` was the one under way (a later session's is not ended).
    endRefresh(mine) {
      if (refreshingIn !== mine) return false;
      refreshingIn = -1;
      return true;
    },

    // False when a retry of this session is under way already, or a typed token is being
    // checked (that sign-in decides what comes next).
    beginRetry(mine) {
      if (retryingIn === mine || checkingToken) return false;
      retryingIn = mine;
      return true;
    },
    endRetry(mine) {
      if (retryingIn !== mine) return false;
      retryingIn = -1;
      return true;
    },

    get checkingToken() {
      return checkingToken;
    },
    beginTokenCheck() {
      checkingToken = true;
    },
    endTokenCheck() {
      checkingToken = false;
    },

    get signingOut() {
      return signingOut;
    },
    // False when a sign-out is under way already.
    beginSignOut() {
      if (signingOut) return false;
      signingOut = true;
      return true;
    },
    endSignOut() {
      signingOut = false;
    },
  };
}
