// Waiting for an answer at most so long.

// Settles as `promise` does, or, when it has not settled after `ms`, as `atLimit()` does: its
// result resolves, a throw rejects. `promise` itself is not cancelled (an AbortSignal that
// `atLimit` aborts can do that), and its later outcome is ignored.
export function withinTimeLimit(promise, ms, atLimit) {
  let timer;
  const late = new Promise((resolve, reject) => {
    timer = setTimeout(() => {
      try {
        resolve(atLimit());
      } catch (error) {
        reject(error);
      }
    }, ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}
