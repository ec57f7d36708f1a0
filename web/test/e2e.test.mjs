// The dashboard page in a real browser against the real host program: it connects, draws the
// shipped layouts, switches locale, runs and cancels an analysis, carries out host actions
// and answers state queries, and shows a refused connection. No console errors allowed.

import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { chromiumForSuite } from "./support/browser.mjs";
import { ASK_UNTIL_ANSWERED, Orlix, artefactDir, writeScript } from "./support/orlix.mjs";

const chromium = chromiumForSuite();
const { skip } = chromium;
const WAIT = { timeout: 20000 };

function openPage(url, options = {}) {
  return chromium.open(url, { failedRequests: true, ...options });
}

describe("dashboard page", { skip }, () => {
  const host = Orlix.forSuite();

  test("connects, lists the shipped layouts, draws them, switches locale, runs and cancels an analysis", async () => {
    const { page, context, problems } = await openPage(host.pageUrl());
    try {
      await page.locator('#connection-state[data-state="connected"]').waitFor(WAIT);
      assert.equal(new URL(page.url()).searchParams.has("token"), false, "the token is taken out of the address bar");

      // The layouts of the shipped file, the first one drawn with its widgets on the grid.
      await page.locator('#grid[data-ready="Overview"]').waitFor(WAIT);
      assert.deepEqual(
        await page.locator("#layout-tabs .tab").evaluateAll((tabs) => tabs.map((tab) => tab.dataset.layout)),
        ["Overview", "Analysis", "Reports"],
      );
      assert.equal(await page.locator("#layout-title").textContent(), "Project overview");
      assert.deepEqual(
        await page.locator("#grid .widget").evaluateAll((nodes) => nodes.map((n) => n.dataset.widgetId)),
        ["projectInfo", "artifacts", "projectEvents", "complexity", "coverage"],
      );
      const artifactRows = await page.locator('[data-widget-id="artifacts"] tbody tr').count();
      assert.ok(artifactRows >= 1, "the artifacts table is filled from the artifact service");
      assert.equal(await page.locator('[data-widget-id="projectInfo"] .metric-value').textContent(), String(artifactRows));
      const box = await page.locator('[data-widget-id="artifacts"]').boundingBox();
      assert.ok(box.width > 700, "a nine-column widget spans most of a 1280 px window");
      await page.screenshot({ path: join(artefactDir(), "dashboard.png"), fullPage: true });

      // German: the layout comes in the locale's variant, the page's own texts follow.
      await page.locator("#locale-select").selectOption("de_DE");
      await page.locator("#layout-title", { hasText: "Projektübersicht" }).waitFor(WAIT);
      assert.equal(await page.locator("html").getAttribute("lang"), "de-DE");
      assert.equal(await page.locator("#connection-state .state-text").textContent(), "Verbunden");
      // Every shipped layout has its German variant.
      await page.locator('#layout-tabs .tab[data-layout="Reports"]').click();
      await page.locator("#layout-title", { hasText: "Berichte und Konfiguration" }).waitFor(WAIT);
      await page.locator("#locale-select").selectOption("en_US");

      // The analysis: progress while it runs, Cancel stops it and the outcome says so.
      await page.locator('#layout-tabs .tab[data-layout="Analysis"]').click();
      await page.locator('#grid[data-ready="Analysis"]').waitFor(WAIT);
      const widget = page.locator('[data-widget-id="analysisProgress"]');
      // A run, to completion: the metrics grid counts it.
      await widget.getByRole("button", { name: "Run analysis" }).click();
      await widget.locator(".outcome.success").waitFor(WAIT);
      assert.match(await widget.locator(".outcome").textContent(), /Completed \(8 steps\)/, "the demo configuration's steps");
      assert.equal(await widget.locator("progress").evaluate((p) => p.value), 100);
      await page.locator('[data-widget-id="metrics"] tbody tr', { hasText: "controller" }).locator("td").last().filter({ hasText: "1" }).waitFor(WAIT);
      await page.locator('[data-widget-id="analysisEvents"] li[data-event="analysisFinished"]', { hasText: "Analysis of Cruise controller completed" }).first().waitFor(WAIT);

      // A second run, cancelled after its first progress event. The click is made in the page
      // as soon as the progress shows, so that a slow test process cannot let the one-second
      // run finish first.
      await widget.getByRole("button", { name: "Run analysis" }).click();
      await page.waitForFunction(() => {
        const root = document.querySelector('[data-widget-id="analysisProgress"]');
        if (!root) return false;
        const bar = root.querySelector("progress");
        const cancel = [...root.querySelectorAll("button")].find((b) => b.textContent === "Cancel");
        if (!bar || !(bar.value > 0 && bar.value < 100) || !cancel || cancel.disabled) return false;
        cancel.click();
        return true;
      }, null, WAIT);
      await widget.locator(".outcome.failure").waitFor(WAIT);
      assert.match(await widget.locator(".outcome").textContent(), /Cancelled/);
      assert.ok((await widget.locator("progress").evaluate((p) => p.value)) < 100);
      assert.equal(await widget.getByRole("button", { name: "Run analysis" }).isEnabled(), true);
      await page.locator('[data-widget-id="analysisEvents"] li[data-event="analysisCancelled"]', { hasText: "Analysis of Cruise controller cancelled at" }).first().waitFor(WAIT);

      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("a narrow window stacks the widgets in one column", async () => {
    const { page, context, problems } = await openPage(host.pageUrl(), { viewport: { width: 420, height: 800 } });
    try {
      await page.locator('#grid[data-ready="Overview"]').waitFor(WAIT);
      const boxes = await page.locator("#grid .widget").evaluateAll((nodes) => nodes.map((n) => n.getBoundingClientRect().toJSON()));
      for (const b of boxes) assert.ok(b.width > 350 && b.right <= 420, `widget fits the window: ${JSON.stringify(b)}`);
      const scrollWidth = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(scrollWidth <= 420, "no sideways scrolling");
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("a wrong token shows the connection as refused", async () => {
    const { page, context, problems } = await openPage(host.pageUrl({ token: "wrong-token" }));
    try {
      await page.locator('#connection-state[data-state="refused"]').waitFor(WAIT);
      assert.equal(await page.locator("#connection-state .state-text").textContent(), "Connection refused");
      assert.equal(await page.locator("#grid .widget").count(), 0);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});

describe("host actions and state", { skip }, () => {
  // The script asks again every two seconds until the page has answered, so it does not
  // depend on when the page connects.
  const script = writeScript(`${ASK_UNTIL_ANSWERED}
print("selectLayout: " .. ask(function() return ui:executeAction("selectLayout", "selectLayout", session, 2, '["Analysis"]') end))
print("selectedLayout: " .. ask(function() return ui:getState("selectedLayout", session, 2) end))
print("highlightWidget: " .. ask(function() return ui:executeAction("highlightWidget", "highlightWidget", session, 2, '["analysisRuns"]') end))
`);
  const host = Orlix.forSuite({ script });

  test("the page selects a layout, reports the selection and highlights a widget when host code asks", async () => {
    const { page, context, problems } = await openPage(host.pageUrl());
    try {
      const selected = await host.waitForOutput(/selectLayout: (.*)/, 60000);
      assert.equal(selected[1], "Analysis");
      await page.locator('#grid[data-layout="Analysis"]').waitFor(WAIT);
      assert.equal(await page.locator('#layout-tabs .tab[aria-selected="true"]').textContent(), "Analysis");

      const state = await host.waitForOutput(/selectedLayout: (.*)/, 60000);
      assert.equal(state[1], "Analysis");

      const highlighted = await host.waitForOutput(/highlightWidget: (.*)/, 60000);
      assert.equal(highlighted[1], "analysisRuns");
      assert.deepEqual(
        await page.locator("#grid .widget.highlighted").evaluateAll((nodes) => nodes.map((n) => n.dataset.widgetId)),
        ["analysisRuns"],
      );
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});
