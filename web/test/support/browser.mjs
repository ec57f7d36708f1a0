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
