// Chromium for the browser suites, through playwright-core: found on the machine (CHROMIUM,
// else on PATH), launched headless once per suite, one fresh context per page.

import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";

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

// Playwright gives the browser a fresh profile of its own and adds --no-sandbox itself.
export async function launchChromium(executablePath) {
  const { chromium } = await import("playwright-core");
  return chromium.launch({
    executablePath,
    headless: true,
    timeout: 30000,
    args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
}

// A page in a fresh context of its own (or in `context`), its console errors and uncaught
// errors gathered in `problems` (a test ends by asserting it is empty).
export async function openPage(browser, url, { locale = "en-US", colorScheme = "light", viewport = { width: 1280, height: 900 }, timeout = 20000, acceptDownloads = false, context } = {}) {
  context ??= await browser.newContext({ viewport, locale, colorScheme, acceptDownloads });
  const page = await context.newPage();
  page.setDefaultTimeout(timeout);
  const problems = [];
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(`console: ${message.text()}`);
  });
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  await page.goto(url);
  return { page, context, problems };
}
