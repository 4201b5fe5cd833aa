// The dashboard view laid out once, unseen, while the page waits for its first dashboard. The
// first layout of the view's bar and of a category with a card loads their fonts (the bold face,
// every size the cards use), which costs more than laying out the first screenful itself; done
// while the document is on its way, it is not paid between the document's arrival and the first
// cards on screen. This module is small, so that the start-up's first requests can run it as soon
// as the dashboard has been asked for (first_requests.js).

import { bookmarkCard, cardItem, categorySection } from "./cards.js";

let prepared = false;

// The view is looked up here rather than taken from dom.js: this module may run before the body
// is parsed (first_requests.js is an async script), and dom.js reads every element once.
// Does nothing once done, or while a dashboard is on screen. All in one task: the view is never
// painted or announced in between (styles.css displays it unseen while `preparing`).
export function prepareDashboardView() {
  const view = document.getElementById("dashboard");
  if (prepared || view === null || !view.classList.contains("hidden")) return;
  prepared = true;
  const { section, container } = categorySection("Bookmarks");
  const sample = { title: "Mirastel", url: "https://example.com/", description: "Bookmarks", image: "" };
  container.append(cardItem(bookmarkCard(sample, "", "", true), 1, 1));
  view.classList.add("preparing");
  view.append(section);
  void view.offsetHeight;
  section.remove();
  view.classList.remove("preparing");
}
