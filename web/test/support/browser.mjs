// Chromium for the browser suites, through playwright-core: found on the machine (CHROMIUM,
// else on PATH), launched headless once per suite, one fresh context per page.

import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import { after, before } from "node:test";

export function findChromium() {
  // A browser named by the build must be there: a missing one fails rather than skips.
  if (process.env.CHROMIUM) {
    if (!existsSync(process.env.CHROMIUM)) throw new Error(`CHROMIUM names no file: ${process.env.CHROMIUM}`);
    return process.env.CHROMIUM;
  }
  for (const name of ["chromium", "chromium-browser", "google-chrome"]) {
    try {
      const path = execFileSync("sh", ["-c", `command -v ${name}`], { encoding: "utf8" }).trim();
      if (path) return path;
    } catch {
      /* not on PATH */
    }
  }
  return null;
}

export const NO_CHROMIUM = "chromium is not installed (apt-get install chromium, or set CHROMIUM)";

// What the browser reports of a page that outlives its host: each failed attempt to reach the
// stopped host, and a request sent as the host closed the socket.
export const HOST_AWAY_ERRORS = /WebSocket connection to .* failed|WebSocket is already in CLOSING or CLOSED state/;

// Playwright gives the browser a fresh profile of its own and adds --no-sandbox itself.
// `args`: further command-line switches of a suite's own.
export async function launchChromium(executablePath, { args = [] } = {}) {
  const { chromium } = await import("playwright-core");
  return chromium.launch({
    executablePath,
    headless: true,
    timeout: 30000,
    args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync", ...args],
  });
}

// One browser for the tests of the module this is called in: launched before them, closed
// after them. `skip` is the reason there is none (false where there is one); `open` is
// openPage in that browser.
export function chromiumForSuite({ args } = {}) {
  const executablePath = findChromium();
  let browser = null;
  before(async () => {
    if (executablePath) browser = await launchChromium(executablePath, { args });
  });
  after(async () => {
    await browser?.close();
  });
  return {
    skip: executablePath ? false : NO_CHROMIUM,
    get browser() {
      return browser;
    },
    open: (url, options) => openPage(browser, url, options),
  };
}

// A page in a fresh context of its own (or in `context`) at `url` (none: the caller navigates),
// with console errors and uncaught errors gathered in `problems` (a test ends by asserting it
// is empty) and the page's WebSockets in `sockets`. Options:
// - expectedErrors: console errors matching it are expected, not problems;
// - failedRequests: a request that fails is a problem too;
// - clock: the context's clock is the test's (true, or Playwright's clock.install options);
// - initScript: runs in the page before its own scripts, on every load;
// - any other is a browser-context option, over the defaults below.
export async function openPage(
  browser,
  url,
  { timeout = 20000, context, expectedErrors, failedRequests = false, clock, initScript, ...contextOptions } = {},
) {
  context ??= await browser.newContext({ viewport: { width: 1280, height: 900 }, locale: "en-US", colorScheme: "light", ...contextOptions });
  if (clock) await context.clock.install(clock === true ? undefined : clock);
  const page = await context.newPage();
  page.setDefaultTimeout(timeout);
  if (initScript) await page.addInitScript(initScript);
  const problems = [];
  const sockets = [];
  page.on("console", (message) => {
    if (message.type() === "error" && !expectedErrors?.test(message.text())) problems.push(`console: ${message.text()}`);
  });
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  if (failedRequests) page.on("requestfailed", (request) => problems.push(`request failed: ${request.url()}`));
  page.on("websocket", (socket) => sockets.push(socket));
  const response = url ? await page.goto(url) : null;
  return { page, context, problems, sockets, response };
}
