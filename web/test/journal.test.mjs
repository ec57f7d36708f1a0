// The events cards keep what happened: a project renamed and a run cancelled on one host
// process show, after that process stopped and a new one started on the same project, on a new
// page's "Recent events" and "Analysis events" cards, read from the project's journal. Live
// events follow them, and an event both read and received is listed once.

import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { TestFrontEnd, openProject } from "./support/bayeux.mjs";
import { chromiumForSuite } from "./support/browser.mjs";
import { Orlix, waitUntil } from "./support/orlix.mjs";

const chromium = chromiumForSuite();
const { skip } = chromium;
const WAIT = { timeout: 20000 };
const ANALYSIS_EVENTS = '[data-widget-id="analysisEvents"]';

async function frontEnd(host) {
  return new TestFrontEnd(host.cometdUrl, host.session).open(host.token);
}

async function showAnalysis(page) {
  await page.locator('#grid[data-ready="Overview"]').waitFor(WAIT);
  await page.locator('#layout-tabs .tab[data-layout="Analysis"]').click();
  await page.locator('#grid[data-ready="Analysis"]').waitFor(WAIT);
}

// Runs an analysis from the page's progress card and cancels it once it has made progress.
// The click is made in the page as soon as the progress shows, so that a slow test process
// cannot let the short run finish first.
async function runAndCancel(page) {
  const widget = page.locator('[data-widget-id="analysisProgress"]');
  await widget.getByRole("button", { name: "Run analysis" }).click();
  await page.waitForFunction(
    () => {
      const root = document.querySelector('[data-widget-id="analysisProgress"]');
      const bar = root?.querySelector("progress");
      const cancel = root && [...root.querySelectorAll("button")].find((b) => b.textContent === "Cancel");
      if (!bar || !(bar.value > 0 && bar.value < 100) || !cancel || cancel.disabled) return false;
      cancel.click();
      return true;
    },
    null,
    WAIT,
  );
  await widget.locator(".outcome.failure").waitFor(WAIT);
}

function eventTexts(page, widgetId) {
  return page.locator(`[data-widget-id="${widgetId}"] li`).evaluateAll((items) => items.map((item) => `${item.dataset.event}: ${item.lastElementChild.textContent}`));
}

describe("the events cards after a restart", { skip }, () => {
  test("a new page on a new host process lists the project's events from before, then live ones once each", async () => {
    let host = await Orlix.start();
    try {
      const client = await frontEnd(host);
      const project = await openProject(client);
      await client.call("ProjectService", "setProjectName", { projectPath: project, name: "Journal demo" });
      await client.close();

      const before = await chromium.open(host.pageUrl());
      try {
        await showAnalysis(before.page);
        await runAndCancel(before.page);
        await before.page.locator(`${ANALYSIS_EVENTS} li[data-event="analysisCancelled"]`).waitFor(WAIT);
        assert.deepEqual(before.problems, []);
      } finally {
        await before.context.close();
      }
      await host.stop();

      host = await Orlix.start();
      const { page, context, problems } = await chromium.open(host.pageUrl());
      try {
        await page.locator('#grid[data-ready="Overview"]').waitFor(WAIT);
        await page.locator('[data-widget-id="projectEvents"] li[data-event="projectNameChanged"]', { hasText: "Project renamed to Journal demo" }).waitFor(WAIT);
        // Newest first: the new process's opening, the first one's closing at its stop, the
        // renaming (which lasts as long as the process), the first one's opening.
        assert.deepEqual(await eventTexts(page, "projectEvents"), [
          "projectOpened: Project Demo opened",
          "projectClosed: Project Demo closed",
          "projectNameChanged: Project renamed to Journal demo",
          "projectOpened: Project Demo opened",
        ]);

        await page.locator('#layout-tabs .tab[data-layout="Analysis"]').click();
        await page.locator('#grid[data-ready="Analysis"]').waitFor(WAIT);
        await page.locator(`${ANALYSIS_EVENTS} li[data-event="analysisCancelled"]`, { hasText: "Analysis of Cruise controller cancelled" }).waitFor(WAIT);
        assert.deepEqual(await eventTexts(page, "analysisEvents"), [
          "analysisCancelled: Analysis of Cruise controller cancelled",
          "analysisStarted: Analysis of Cruise controller started (8 steps)",
        ]);

        // The run said it was the page's.
        const reader = await frontEnd(host);
        const { result: runs } = await reader.call("ExecutionService", "getAnalysisRuns", { projectPath: project });
        await reader.close();
        assert.deepEqual(
          runs.result.map((run) => [run.outcome, run.settings?.startedBy]),
          [["cancelled", "page"]],
        );

        // A live run follows; refreshing the card reads the journal again, which now holds the
        // run too, and every event stays listed once.
        const widget = page.locator('[data-widget-id="analysisProgress"]');
        await widget.getByRole("button", { name: "Run analysis" }).click();
        await widget.locator(".outcome.success").waitFor(WAIT);
        await page.locator(`${ANALYSIS_EVENTS} li[data-event="analysisFinished"]`).waitFor(WAIT);
        await page.locator(`${ANALYSIS_EVENTS} li`).evaluateAll((items) => items.forEach((item) => item.classList.add("before-refresh")));
        await page.locator(`${ANALYSIS_EVENTS} .refresh`).click();
        await page.waitForFunction((selector) => document.querySelectorAll(`${selector} li`).length > 0 && !document.querySelector(`${selector} li.before-refresh`), ANALYSIS_EVENTS, WAIT);
        const listed = await eventTexts(page, "analysisEvents");
        const counts = (name) => listed.filter((text) => text.startsWith(`${name}:`)).length;
        assert.deepEqual(
          ["analysisStarted", "analysisFinished", "analysisCancelled"].map(counts),
          [2, 1, 1],
          String(listed),
        );
        assert.equal(listed[0], "analysisFinished: Analysis of Cruise controller completed", "the live run is the newest");
        assert.ok(counts("analysisProgress") > 0, "the live run's progress stays listed, though the journal holds none");
        assert.deepEqual(problems, []);
      } finally {
        await context.close();
      }
    } finally {
      await host.stop();
    }
  });

  test("a journal that cannot be read leaves the cards to their live events", async () => {
    const host = await Orlix.start();
    try {
      // The page's journal calls fail as a refused call would; nothing else changes.
      const { page, context, problems } = await chromium.open(undefined);
      let refused = 0;
      await page.routeWebSocket(/\/cometd/, (socket) => {
        const server = socket.connectToServer();
        socket.onMessage((message) => {
          if (typeof message === "string" && message.includes('"getJournal"')) {
            refused++;
            message = message.replace('"getJournal"', '"getJournalGone"');
          }
          server.send(message);
        });
      });
      try {
        await page.goto(host.pageUrl());
        await showAnalysis(page);
        const card = page.locator(ANALYSIS_EVENTS);
        await card.locator(".empty").waitFor(WAIT);
        await waitUntil(() => refused > 0, WAIT.timeout, "the card asked for no journal");
        assert.equal(await card.locator(".card-error").count(), 0, "no error in the card");
        const widget = page.locator('[data-widget-id="analysisProgress"]');
        await widget.getByRole("button", { name: "Run analysis" }).click();
        await card.locator('li[data-event="analysisFinished"]').waitFor(WAIT);
        assert.equal(await page.locator(".toast").count(), 0, "no toast");
        assert.deepEqual(problems, []);
      } finally {
        await context.close();
      }
    } finally {
      await host.stop();
    }
  });
});
