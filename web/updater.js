// Update banner, version line and the dashboard's menu.
//
// Failure texts come from the host and may carry what the download site sent (addresses, parser
// messages): like every other text here they reach the document only as text content.

const CHECK_DELAY_MS = 5 * 1000;
const CHECK_INTERVAL_MS = 24 * 60 * 60 * 1000;
const DOWNLOAD_PAGE = "https://mirastel.com/download/";
const DOWNLOAD_HOST = new URL(DOWNLOAD_PAGE).hostname;

// Taken once: the host installs the bridge before any page script runs.
const host = window.__HOST__;

let currentVersion = "";
let bundleType = null;
let pending = null;
let busy = false;

const banner = document.getElementById("update-banner");
const bannerText = document.getElementById("update-text");
const figure = document.getElementById("update-figure");
const progressBar = document.getElementById("update-progress");
const installButton = document.getElementById("update-install");
const downloadLink = document.getElementById("update-download");
const laterButton = document.getElementById("update-later");
const closeButton = document.getElementById("update-close");
const retryButton = document.getElementById("update-retry");
const rollbackNote = document.getElementById("menu-rollback");
const menuButton = document.getElementById("menu-button");
const menu = document.getElementById("menu");
const betaItem = document.getElementById("beta-channel");
const betaBox = document.getElementById("beta-box");
const betaNote = document.getElementById("beta-note");

// The parts of the banner that each state displays; every other one is hidden.
const BANNER_PARTS = [installButton, downloadLink, laterButton, closeButton, retryButton, progressBar];
const BANNER_STATES = {
  checking: [],
  info: [closeButton],
  error: [closeButton],
  available: [installButton, laterButton],
  deb: [downloadLink, laterButton],
  downloading: [progressBar],
  skipped: [retryButton, closeButton],
};

// Tried in order; the first that matches anywhere in the failure's message decides the words.
const PLAIN_WORDS = [
  // Release information that no built-in key signed, or that is older than what was seen here:
  // a hostile site or a stale cache, told as such.
  [
    /isn't signed by its publisher/i,
    "The update information isn't signed by its publisher, so nothing was offered.",
  ],
  [/update information is out of date/i, "The update information is out of date. Try again later."],
  [/signature|minisign|verif/i, "The download could not be verified, so nothing was installed."],
  [
    /valid release JSON|status code|404/i,
    "No update information is available right now. Try again later.",
  ],
  // A certificate that does not hold may be an interception: not told as a lost connection.
  [
    /certificate/i,
    "The update server's certificate isn't valid, so Mirastel didn't connect to it.",
  ],
  [
    /request|connect|dns|resolve|timed? ?out|network|tls/i,
    "Mirastel's update server couldn't be reached. Check your connection and try again.",
  ],
  [
    /permission|denied|read-only|EACCES/i,
    "The app isn't allowed to replace itself where it is installed. Download the new version from " +
      DOWNLOAD_PAGE,
  ],
];

function show(element) {
  element.classList.remove("hidden");
}

function hide(element) {
  element.classList.add("hidden");
}

function countOf(value) {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

function installedByPackageManager() {
  if (bundleType === null) return false;
  const kind = String(bundleType).toLowerCase();
  return kind === "deb" || kind === "rpm";
}

// `parts` replaces the state's own controls (a failed installation also offers "Try again").
function showBanner(state, text, parts) {
  banner.dataset.state = state;
  bannerText.textContent = text;
  figure.textContent = "";
  const shown = parts || BANNER_STATES[state] || [];
  for (const part of BANNER_PARTS) {
    if (shown.includes(part)) show(part);
    else hide(part);
  }
  show(banner);
}

function hideBanner() {
  if (busy) return;
  hide(banner);
}

function setProgress(fraction, bytes) {
  if (fraction === null || fraction === undefined) {
    progressBar.removeAttribute("value");
    const count = countOf(bytes);
    figure.textContent = count > 0 ? (count / 1048576).toFixed(1) + " MB" : "";
    return;
  }
  const capped = Math.min(fraction, 1);
  progressBar.value = capped;
  // received / total times 100 can land a hair below an exact half (57 / 200 gives
  // 28.499999999999996); twelve significant digits put it back before rounding.
  const percent = Math.round(Number((capped * 100).toPrecision(12)));
  figure.textContent = percent + " %";
}

function messageOf(failure) {
  if (failure === null || failure === undefined) return "";
  const message = failure.message;
  if (message !== null && message !== undefined && String(message) !== "") return String(message);
  return String(failure);
}

function plainWords(failure) {
  const message = messageOf(failure);
  for (const [pattern, words] of PLAIN_WORDS) {
    if (pattern.test(message)) return words;
  }
  return message === "" ? "" : "(" + message + ")";
}

function offer(update) {
  // The running version was pulled back by its publisher: the offered one replaces it, even
  // when it is lower.
  const headline =
    update.replacesWithdrawn === true
      ? "This version was withdrawn by its publisher. Mirastel " + update.version + " replaces it."
      : "Mirastel " + update.version + " is available.";
  if (installedByPackageManager()) {
    showBanner(
      "deb",
      headline + " You installed the .deb package, which " +
        "updates through your package manager: download the new .deb from " + DOWNLOAD_HOST + ".",
    );
  } else {
    showBanner("available", headline);
  }
}

function release(update) {
  try {
    Promise.resolve(update.close()).catch(() => {});
  } catch (_) {
    // The host drops its update records when the program ends; a failed release changes nothing.
  }
}

async function check(manual) {
  if (busy) return;
  busy = true;
  try {
    if (manual) showBanner("checking", "Checking for updates…");
    let answer;
    try {
      // A check the person asked for is offered a release that a staged rollout has not
      // reached here yet; silent checks wait for it.
      answer = (await (manual ? host.updater.check({ manual: true }) : host.updater.check())) || null;
    } catch (error) {
      console.warn("Update check failed:", error);
      if (manual) showBanner("error", "Couldn't check for updates. " + plainWords(error));
      return;
    }
    if (pending !== null && pending !== answer) release(pending);
    pending = answer;
    if (answer !== null) offer(answer);
    else if (manual) await upToDateOrSkipped();
  } finally {
    busy = false;
  }
}

// ---- A version rolled back after its first start here ----

async function readRollback() {
  if (typeof host.updater.rollback !== "function") return null;
  try {
    return (await host.updater.rollback()) || null;
  } catch (error) {
    console.warn("Update check failed:", error);
    return null;
  }
}

// The restored version says once why it runs again; the menu keeps the reason.
async function showRollback() {
  const rollback = await readRollback();
  if (rollback === null) return;
  rollbackNote.textContent =
    "Mirastel " + rollback.version + " couldn't start on this computer" +
    (rollback.reason ? ": " + rollback.reason + "." : ".");
  show(rollbackNote);
  if (rollback.first && rollback.restored === currentVersion) {
    showBanner(
      "info",
      "Mirastel " + rollback.version + " couldn't start on this computer, so Mirastel " +
        rollback.restored + " was restored.",
    );
  }
}

// A manual check found nothing to offer: because the newer version is skipped here, or because
// there is none.
async function upToDateOrSkipped() {
  const rollback = await readRollback();
  if (rollback !== null && rollback.skipped) {
    retryButton.dataset.retry = "rollback";
    retryButton.dataset.version = rollback.version;
    showBanner(
      "skipped",
      "Mirastel " + rollback.version + " was skipped because it couldn't start on this computer.",
    );
  } else {
    showBanner("info", "You're up to date (version " + currentVersion + ").");
  }
}

async function tryAgain() {
  if (busy) return;
  // After a failed installation the held update is installed again from the start.
  if (retryButton.dataset.retry === "install") {
    await install();
    return;
  }
  try {
    await host.updater.tryAgain(retryButton.dataset.version || "");
  } catch (error) {
    console.warn("Update check failed:", error);
  }
  hide(rollbackNote);
  await check(true);
}

async function install() {
  if (pending === null || busy) return;
  busy = true;
  const update = pending;
  let total = 0;
  let received = 0;
  // Progress messages travel apart from the call's answer and may come after it; once the call
  // has settled they would only overwrite what the banner says about its outcome.
  let settled = false;
  const onEvent = (message) => {
    if (settled || message === null || typeof message !== "object") return;
    const data = message.data || {};
    if (message.event === "Started") {
      total = countOf(data.contentLength);
    } else if (message.event === "Progress") {
      received += countOf(data.chunkLength);
      if (total > 0) setProgress(received / total, received);
      else setProgress(null, received);
    } else if (message.event === "Finished") {
      showBanner("downloading", "Installing Mirastel " + update.version + "…");
      setProgress(1, received);
    }
  };
  try {
    progressBar.setAttribute("aria-label", "Download of Mirastel " + update.version);
    showBanner("downloading", "Downloading Mirastel " + update.version + "…");
    setProgress(null, 0);
    try {
      await update.downloadAndInstall(onEvent);
    } finally {
      settled = true;
    }
    showBanner("downloading", "Restarting Mirastel…");
    await host.process.relaunch();
  } catch (error) {
    console.warn("Update install failed:", error);
    retryButton.dataset.retry = "install";
    showBanner("error", "Couldn't install the update. " + plainWords(error), [
      retryButton,
      closeButton,
    ]);
  } finally {
    busy = false;
  }
}

// Names and states for assistive technology, which the page file does not carry.
menuButton.setAttribute("aria-label", "About and updates");
menuButton.setAttribute("aria-expanded", "false");
menuButton.setAttribute("aria-controls", "menu");
progressBar.setAttribute("aria-label", "Update download");

function openMenu() {
  show(menu);
  menuButton.setAttribute("aria-expanded", "true");
}

function closeMenu() {
  hide(menu);
  menuButton.setAttribute("aria-expanded", "false");
}

function menuItems() {
  return Array.from(menu.querySelectorAll('[role="menuitem"], [role="menuitemcheckbox"]')).filter(
    (item) => !item.classList.contains("hidden"),
  );
}

function wireMenu() {
  menuButton.addEventListener("click", (event) => {
    event.stopPropagation();
    if (menu.classList.contains("hidden")) openMenu();
    else closeMenu();
  });
  // From the keyboard the menu opens with its first item focused.
  menuButton.addEventListener("keydown", (event) => {
    if (event.key !== "Enter" && event.key !== " " && event.key !== "ArrowDown") return;
    event.preventDefault();
    openMenu();
    menuItems()[0]?.focus();
  });
  menu.addEventListener("keydown", (event) => {
    const items = menuItems();
    const at = items.indexOf(document.activeElement);
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      const step = event.key === "ArrowDown" ? 1 : -1;
      items[(at + step + items.length) % items.length]?.focus();
    } else if (event.key === "Tab") {
      // Tab leaves the menu as a whole (the arrow keys move between its items): the focus goes on
      // from the menu button, and the menu closes behind it.
      menuButton.focus();
      closeMenu();
    }
  });
  document.addEventListener("click", (event) => {
    if (!(event.target instanceof Node) || !menu.contains(event.target)) closeMenu();
  });
  document.addEventListener("keydown", (event) => {
    if (event.key !== "Escape") return;
    const focusInMenu = menu.contains(document.activeElement);
    closeMenu();
    if (focusInMenu) menuButton.focus();
  });
}

// "Get beta versions": the channel is kept by the host. Leaving beta keeps the beta that runs
// until a stable release passes it.
function isPreRelease(version) {
  return version.split("+")[0].includes("-");
}

function showChannel(beta) {
  betaItem.setAttribute("aria-checked", beta ? "true" : "false");
  betaBox.textContent = beta ? "☑" : "☐";
  if (!beta && isPreRelease(currentVersion)) {
    betaNote.textContent =
      "You'll get the next stable version when it's newer than " + currentVersion + ".";
    show(betaNote);
  } else {
    hide(betaNote);
  }
}

async function wireChannel() {
  if (typeof host.updater.getChannel !== "function") return;
  let channel;
  try {
    channel = await host.updater.getChannel();
  } catch (error) {
    console.warn("Release channel unavailable:", error);
    return;
  }
  // A build whose download site names no beta manifest has no beta channel to offer.
  if (channel !== "stable" && channel !== "beta") return;
  const beta = channel === "beta";
  showChannel(beta);
  show(betaItem);
  betaItem.addEventListener("click", async () => {
    const wanted = betaItem.getAttribute("aria-checked") !== "true";
    try {
      await host.updater.setChannel(wanted ? "beta" : "stable");
    } catch (error) {
      console.warn("Release channel not changed:", error);
      return;
    }
    showChannel(wanted);
    if (wanted) check(false);
  });
}

async function init() {
  if (!host || !host.updater || !host.app) return;

  currentVersion = String(await host.app.getVersion());

  if (typeof host.app.getBundleType === "function") {
    try {
      const kind = await host.app.getBundleType();
      bundleType = kind === null || kind === undefined || kind === "" ? null : String(kind);
    } catch (_) {
      bundleType = null;
    }
  }

  for (const element of document.querySelectorAll("[data-app-version]")) {
    element.textContent = currentVersion;
  }
  for (const element of document.querySelectorAll("[data-updates]")) show(element);
  for (const element of document.querySelectorAll("[data-check-updates]")) {
    element.addEventListener("click", () => {
      closeMenu();
      check(true);
    });
  }
  laterButton.addEventListener("click", hideBanner);
  closeButton.addEventListener("click", hideBanner);
  installButton.addEventListener("click", install);
  retryButton.addEventListener("click", tryAgain);
  wireMenu();
  wireChannel();
  await showRollback();

  setTimeout(() => check(false), CHECK_DELAY_MS);
  setInterval(() => check(false), CHECK_INTERVAL_MS);
}

init().catch((error) => console.warn("Updater unavailable:", error));
