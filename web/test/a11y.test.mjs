// An accessibility check of the page in Chromium with axe-core: no serious or critical finding
// on any shipped layout, light and dark, nor in the layout editor, on the login form and the
// lost-connection banner (with its hint that the host may have moved, in English and German),
// and what a page says when a proxy's misconfiguration keeps its files or its connection from
// the host;
// and every focus ring at 3:1 or more against what it is drawn on.
// axe is injected as a script, which the page's Content-Security-Policy forbids; the test's
// browser context bypasses the policy for that.

import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { describe, test } from "node:test";
import { chromiumForSuite } from "./support/browser.mjs";
import { startForwarder } from "./support/forwarder.mjs";
import { Orlix } from "./support/orlix.mjs";

const chromium = chromiumForSuite();
const { skip } = chromium;
const WAIT = { timeout: 20000 };
const axePath = createRequire(import.meta.url).resolve("axe-core/axe.min.js");

function openPage(url, colorScheme, options = {}) {
  return chromium.open(url, { colorScheme, bypassCSP: true, ...options });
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

// Tabs through the page; for every element that shows a focus ring, the ring's colour against
// the background it is drawn on (the element's own for an inset ring, else what lies around
// it). Gives the elements whose ring is under 3:1, or has none.
async function weakFocusRings(page, presses = 80) {
  const weak = [];
  const seen = new Set();
  for (let i = 0; i < presses; i++) {
    await page.keyboard.press("Tab");
    const ring = await page.evaluate(() => {
      const element = document.activeElement;
      if (!element || element === document.body) return null;
      const rgb = (text) => (text.match(/[\d.]+/g) ?? []).map(Number);
      const luminance = ([r, g, b]) => {
        const channel = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
        return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
      };
      const style = getComputedStyle(element);
      const inset = Number.parseFloat(style.outlineOffset) < 0;
      let node = inset ? element : element.parentElement;
      let background = null;
      for (; node; node = node.parentElement) {
        const colour = rgb(getComputedStyle(node).backgroundColor);
        if (colour.length >= 3 && (colour.length === 3 || colour[3] > 0)) {
          background = colour;
          break;
        }
      }
      background ??= [255, 255, 255];
      const [a, b] = [luminance(rgb(style.outlineColor)), luminance(background)].sort((x, y) => y - x);
      const name = `${element.tagName.toLowerCase()}${element.id ? `#${element.id}` : ""}.${element.className || ""} "${(element.textContent ?? "").trim().slice(0, 24)}"`;
      const visible = style.outlineStyle !== "none" && Number.parseFloat(style.outlineWidth) >= 2;
      return { name, visible, ratio: (a + 0.05) / (b + 0.05) };
    });
    if (!ring || seen.has(ring.name)) continue;
    seen.add(ring.name);
    if (!ring.visible || ring.ratio < 3) weak.push(`${ring.name}: ${ring.visible ? ring.ratio.toFixed(2) + ":1" : "no ring"}`);
  }
  return { weak, checked: seen.size };
}

describe("accessibility", { skip }, () => {
  const host = Orlix.forSuite();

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
        for (const name of ["Overview", "Analysis"]) {
          await page.locator(`#layout-tabs .tab[data-layout="${name}"]`).click();
          await page.locator(`#grid[data-ready="${name}"]`).waitFor(WAIT);
          const { weak, checked } = await weakFocusRings(page);
          assert.ok(checked >= 8, `the keyboard reached ${checked} elements`);
          assert.deepEqual(weak, [], `focus rings under 3:1 on ${name}, ${colorScheme}`);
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

  test("the layout editor with a card's settings open, light and dark", async () => {
    for (const colorScheme of ["light", "dark"]) {
      const { page, context } = await openPage(host.pageUrl(), colorScheme);
      try {
        await page.locator('#grid[data-ready="Overview"]').waitFor(WAIT);
        await page.getByRole("button", { name: "Edit layout" }).click();
        await page.locator('.edit-frame[data-card-id="coverage"]').click();
        await page.locator("#card-field-Title").waitFor(WAIT);
        assert.deepEqual(await seriousFindings(page), [], colorScheme);
        const { weak, checked } = await weakFocusRings(page, 40);
        assert.ok(checked >= 10, `the keyboard reached ${checked} elements`);
        assert.deepEqual(weak, [], `focus rings under 3:1 in the editor, ${colorScheme}`);
      } finally {
        await context.close();
      }
    }
  });

  test("the login form, light and dark", async () => {
    for (const colorScheme of ["light", "dark"]) {
      // Without a token, the page asks for one.
      const { page, context } = await openPage(`${host.origin}/`, colorScheme);
      try {
        await page.locator("#login").waitFor({ state: "visible", ...WAIT });
        assert.deepEqual(await seriousFindings(page), [], colorScheme);
        const { weak, checked } = await weakFocusRings(page, 20);
        assert.ok(checked >= 2, `the keyboard reached ${checked} elements`);
        assert.deepEqual(weak, [], `focus rings under 3:1 on the login form, ${colorScheme}`);
      } finally {
        await context.close();
      }
    }
  });

  test("the lost-connection banner, light and dark, and its hint after a minute, in English and German", async () => {
    const stopping = await Orlix.start();
    try {
      const pages = [];
      for (const [colorScheme, locale, hint] of [
        ["light", "en-US", /^The host may have restarted at another address: .*orlix list/],
        ["dark", "de-DE", /^Der Host wurde womöglich unter einer anderen Adresse neu gestartet: .*orlix list/],
      ]) {
        const opened = await openPage(stopping.pageUrl(), colorScheme, { locale, clock: true });
        pages.push({ ...opened, colorScheme, hint });
        await opened.page.locator('#grid[data-ready="Overview"]').waitFor(WAIT);
      }
      await stopping.stop();
      for (const { page, colorScheme, hint } of pages) {
        await page.locator("#connection-banner").waitFor({ state: "visible", ...WAIT });
        assert.deepEqual(await seriousFindings(page), [], colorScheme);
        await page.clock.fastForward(61000);
        await page.locator("#connection-banner .banner-hint code").waitFor(WAIT);
        assert.match(await page.locator("#connection-banner .banner-hint").textContent(), hint);
        assert.deepEqual(await seriousFindings(page), [], `${colorScheme}, with the hint`);
        const { weak } = await weakFocusRings(page, 20);
        assert.deepEqual(weak, [], `focus rings under 3:1 with the banner, ${colorScheme}`);
      }
      for (const { context } of pages) await context.close();
    } finally {
      await stopping.stop();
    }
  });

  test("a page refused through a proxy, and one whose connection cannot open: their words, light and dark, in English and German", async () => {
    const host = await Orlix.start();
    const forwarders = [];
    try {
      for (const [mode, said] of [
        ["host", '#load-failure, #connection-banner[data-reason="blocked"]'],
        ["drop", '#connection-banner[data-reason="unreachable"]'],
      ]) {
        const forwarder = await startForwarder(host.port, { mode });
        forwarders.push(forwarder);
        for (const [colorScheme, locale, state] of [
          ["light", "en-US", "Connection blocked"],
          ["dark", "de-DE", "Verbindung blockiert"],
        ]) {
          const { page, context } = await openPage(`${forwarder.origin}/${new URL(host.pageUrl()).search}`, colorScheme, { locale });
          try {
            await page.locator(said).waitFor({ state: "visible", ...WAIT });
            assert.equal(await page.locator("#connection-state .state-text").textContent(), state);
            assert.deepEqual(await seriousFindings(page), [], `${mode}, ${colorScheme}, ${locale}`);
          } finally {
            await context.close();
          }
        }
      }
    } finally {
      for (const forwarder of forwarders) await forwarder.close();
      await host.stop();
    }
  });
});
