// An accessibility check of the page in Chromium with axe-core: no serious or critical finding
// on any shipped layout, light and dark, nor on the login form and the lost-connection banner.
// axe is injected as a script, which the page's Content-Security-Policy forbids; the test's
// browser context bypasses the policy for that.

import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { after, before, describe, test } from "node:test";
import { findChromium, launchChromium } from "./support/browser.mjs";
import { Orlix } from "./support/orlix.mjs";

const chromiumPath = findChromium();
const skip = chromiumPath ? false : "chromium is not installed (apt-get install chromium, or set CHROMIUM)";
const WAIT = { timeout: 20000 };
const axePath = createRequire(import.meta.url).resolve("axe-core/axe.min.js");

let browser;
before(async () => {
  if (!skip) browser = await launchChromium(chromiumPath);
});
after(async () => {
  await browser?.close();
});

async function openPage(url, colorScheme = "light") {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, locale: "en-US", colorScheme, bypassCSP: true });
  const page = await context.newPage();
  page.setDefaultTimeout(WAIT.timeout);
  await page.goto(url);
  return { page, context };
}

// The serious and critical findings, one line each with the elements they are about.
async function seriousFindings(page) {
  if (!(await page.evaluate(() => "axe" in globalThis))) await page.addScriptTag({ path: axePath });
  const results = await page.evaluate(() => globalThis.axe.run(document, { resultTypes: ["violations"] }));
  assert.ok(results.passes.length > 0, "axe checked the page");
  return results.violations
    .filter((v) => v.impact === "serious" || v.impact === "critical")
    .map((v) => `${v.id} (${v.impact}): ${v.help} — ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
}

describe("accessibility", { skip }, () => {
  let host;
  before(async () => {
    host = await Orlix.start();
  });
  after(async () => {
    await host?.stop();
  });

  for (const colorScheme of ["light", "dark"]) {
    test(`every shipped layout, ${colorScheme}`, async () => {
      const { page, context } = await openPage(host.pageUrl(), colorScheme);
      try {
        await page.locator('#grid[data-ready="Overview"]').waitFor(WAIT);
        assert.equal(await page.locator("html").getAttribute("data-theme"), colorScheme);
        for (const name of ["Overview", "Analysis", "Reports"]) {
          await page.locator(`#layout-tabs .tab[data-layout="${name}"]`).click();
          await page.locator(`#grid[data-ready="${name}"]`).waitFor(WAIT);
          assert.deepEqual(await seriousFindings(page), [], `${name}, ${colorScheme}`);
        }
        // A run's progress, its chart and its outcome too.
        await page.locator('#layout-tabs .tab[data-layout="Analysis"]').click();
        await page.locator('#grid[data-ready="Analysis"]').waitFor(WAIT);
        const widget = page.locator('[data-widget-id="analysisProgress"]');
        await widget.getByRole("button", { name: "Run analysis" }).click();
        await widget.locator(".outcome.success").waitFor(WAIT);
        assert.deepEqual(await seriousFindings(page), [], `Analysis after a run, ${colorScheme}`);
      } finally {
        await context.close();
      }
    });
  }

  test("the login form, light and dark", async () => {
    for (const colorScheme of ["light", "dark"]) {
      // Without a token, the page asks for one.
      const { page, context } = await openPage(`${host.origin}/`, colorScheme);
      try {
        await page.locator("#login").waitFor({ state: "visible", ...WAIT });
        assert.deepEqual(await seriousFindings(page), [], colorScheme);
      } finally {
        await context.close();
      }
    }
  });

  test("the lost-connection banner, light and dark", async () => {
    const stopping = await Orlix.start();
    try {
      const pages = [];
      for (const colorScheme of ["light", "dark"]) {
        const opened = await openPage(stopping.pageUrl(), colorScheme);
        pages.push({ ...opened, colorScheme });
        await opened.page.locator('#grid[data-ready="Overview"]').waitFor(WAIT);
      }
      await stopping.stop();
      for (const { page, colorScheme } of pages) {
        await page.locator("#connection-banner").waitFor({ state: "visible", ...WAIT });
        assert.deepEqual(await seriousFindings(page), [], colorScheme);
      }
      for (const { context } of pages) await context.close();
    } finally {
      await stopping.stop();
    }
  });
});
