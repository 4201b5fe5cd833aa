// The start-up's first requests: the stored settings, and with a stored token the dashboard. This
// small module is loaded on its own (index.html), before the page's other modules, so that the
// dashboard is on its way while they load, and the dashboard view is laid out meanwhile
// (dashboard_preparation.js); the start-up (app.js) takes the requests once.

import { MirastelClient } from "./api.js";
import { prepareDashboardView } from "./dashboard_preparation.js";

const config = MirastelClient.getConfig();
// Aborted by the start-up when the dashboard takes too long.
const limit = new AbortController();
const dashboard = config.then(({ token }) => {
  if (!token) return null;
  const answer = MirastelClient.dashboard({ signal: limit.signal });
  // In a task of its own, so that the request leaves first; and before the page's other modules
  // are evaluated, which the document's arrival would wait for all the same.
  setTimeout(prepareDashboardView, 0);
  return answer;
});
// Whatever becomes of them, they are the start-up's to report.
config.catch(() => {});
dashboard.catch(() => {});

let taken = false;

// { config, dashboard, limit } the first time, null after: later starts make requests of their own.
export function takeFirstRequests() {
  if (taken) return null;
  taken = true;
  return { config, dashboard, limit };
}
