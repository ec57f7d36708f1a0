// The widgets in Chromium against the real host program: charts read back from their own
// instance and their canvas pixels, numbers and missing values, the grid's sorting and CSV
// export, German, the themes, the tab pattern and the layout in the address, two pages
// agreeing on a run, a layout file of one's own (the layout guide's example), the scripting
// guide's first example, the language kept over a reload, a narrow screen, the progress card
// and the keyboard, runs that wait for the long-work lane (their place in the queue, moving up,
// then running), a run's events in sentences, "Updated" on the page's clock and the refresh
// buttons, a card removed while it loads, and a screenshot of each layout in each theme.

import assert from "node:assert/strict";
import { cpSync, existsSync, mkdtempSync, readFileSync, symlinkSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, test } from "node:test";
import { chromiumForSuite } from "./support/browser.mjs";
import { TestFrontEnd, openProject } from "./support/bayeux.mjs";
import { ASK_UNTIL_ANSWERED, artefactDir, buildDir, Orlix, scratchFolder, waitUntil, writeScript } from "./support/orlix.mjs";

const chromium = chromiumForSuite();
const { skip } = chromium;
const WAIT = { timeout: 20000 };
const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");
const scratch = scratchFolder("dashboard-widgets-");

function openPage(url, options = {}) {
  return chromium.open(url, { acceptDownloads: true, ...options });
}

async function showLayout(page, name) {
  await page.locator(`#layout-tabs .tab[data-layout="${name}"]`).click();
  await page.locator(`#grid[data-ready="${name}"]`).waitFor(WAIT);
}

// A project folder with the given project.json.
function writeProject(name, description) {
  const dir = mkdtempSync(join(scratch, `${name}-`));
  writeFileSync(join(dir, "project.json"), JSON.stringify(description));
  return dir;
}

function hexToRgb(hex) {
  const value = Number.parseInt(hex.trim().replace("#", ""), 16);
  return [(value >> 16) & 255, (value >> 8) & 255, value & 255];
}

function assertColour(actual, hex, what) {
  const expected = hexToRgb(hex);
  const close = expected.every((channel, i) => Math.abs(channel - actual[i]) <= 12);
  assert.ok(close, `${what}: pixel ${actual.slice(0, 3)} is not ${hex} (${expected})`);
}

// What a chart shows, read from the library's own instance, and the canvas's pixels at the
// threshold line, just below it, and inside the first bar.
function readChart(page, widgetId) {
  return page.evaluate((id) => {
    const canvas = document.querySelector(`[data-widget-id="${id}"] canvas`);
    const chart = globalThis.Chart.getChart(canvas);
    const y = chart.scales.y;
    const ratio = chart.currentDevicePixelRatio;
    const context = canvas.getContext("2d");
    const pixel = (px, py) => [...context.getImageData(Math.floor(px * ratio), Math.floor(py * ratio), 1, 1).data];
    const line = chart.options.plugins.thresholds.lines[0];
    const middle = (chart.chartArea.left + chart.chartArea.right) / 2;
    const lineY = line ? Math.round(y.getPixelForValue(line.value)) - 0.5 : null;
    const bar = chart.getDatasetMeta(0).data[0];
    const style = getComputedStyle(document.documentElement);
    return {
      theme: canvas.dataset.theme,
      labels: chart.data.labels,
      values: chart.data.datasets[0].data,
      ticks: y.ticks.map((tick) => tick.label),
      yMin: y.min,
      yMax: y.max,
      yTitle: y.options.title.text,
      threshold: line ?? null,
      atThreshold: line ? pixel(middle, lineY) : null,
      belowThreshold: line ? pixel(middle, lineY + 12) : null,
      insideBar: bar ? pixel(bar.x, (bar.y + bar.base) / 2) : null,
      colours: { threshold: style.getPropertyValue("--chart-threshold"), series: style.getPropertyValue("--chart-series") },
      summary: canvas.getAttribute("aria-label"),
      note: document.querySelector(`[data-widget-id="${id}"] .chart-note`)?.textContent ?? "",
    };
  }, widgetId);
}

describe("widgets on the demo project", { skip }, () => {
  const host = Orlix.forSuite();

  test("bar charts: axes, ticks, the configuration's thresholds as lines on the canvas, percentages on 0–100 %, redrawn in the theme's colours", async () => {
    const { page, context, problems } = await openPage(host.pageUrl());
    try {
      await page.locator('#grid[data-ready="Overview"]').waitFor(WAIT);
      const complexity = await readChart(page, "complexity");
      // The harness has no complexity: it is left out and named, not drawn as 0.
      assert.deepEqual(complexity.labels, ["controller", "plant", "sensors"]);
      assert.deepEqual(complexity.values, [14, 9, 21]);
      assert.match(complexity.note, /No value for: harness/);
      assert.equal(complexity.yTitle, "Complexity");
      assert.equal(complexity.yMin, 0);
      assert.ok(complexity.ticks.includes("0") && complexity.ticks.includes("20"), `ticks: ${complexity.ticks}`);
      assert.equal(complexity.threshold.value, 20);
      assert.equal(complexity.threshold.label, "Threshold 20");
      assert.match(complexity.summary, /controller 14, plant 9, sensors 21 \(over the threshold\); Threshold 20/);
      assertColour(complexity.atThreshold, complexity.colours.threshold, "the threshold line");
      assert.throws(() => assertColour(complexity.belowThreshold, complexity.colours.threshold, "below"), "only the line has the threshold's colour");
      assertColour(complexity.insideBar, complexity.colours.series, "a bar");

      const coverage = await readChart(page, "coverage");
      assert.deepEqual([coverage.yMin, coverage.yMax], [0, 100]);
      assert.equal(coverage.yTitle, "Coverage (%)");
      assert.equal(coverage.threshold.value, 80);
      assert.equal(coverage.threshold.label, "Threshold 80.0%");
      assertColour(coverage.atThreshold, coverage.colours.threshold, "the coverage threshold");

      const [png] = await Promise.all([page.waitForEvent("download"), page.locator('[data-widget-id="complexity"]').getByRole("button", { name: "Export PNG" }).click()]);
      assert.equal(png.suggestedFilename(), "complexity.png");
      assert.deepEqual([...readFileSync(await png.path()).subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a], "a PNG image");

      // The toggle switches to the dark theme; the charts draw again in its colours.
      const light = complexity.colours;
      await page.locator("#theme-toggle").click();
      await page.locator('[data-widget-id="complexity"] canvas[data-theme="dark"]').waitFor(WAIT);
      const dark = await readChart(page, "complexity");
      assert.notEqual(dark.colours.series, light.series);
      assertColour(dark.insideBar, dark.colours.series, "a bar in the dark theme");
      assertColour(dark.atThreshold, dark.colours.threshold, "the threshold in the dark theme");
      assert.throws(() => assertColour(dark.insideBar, light.series, "old colour"), "the bar is no longer in the light theme's colour");
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("dark theme under prefers-color-scheme: dark; the toggle's choice is remembered over the system's", async () => {
    const { page, context, problems } = await openPage(host.pageUrl(), { colorScheme: "dark" });
    try {
      await page.locator('#grid[data-ready="Overview"]').waitFor(WAIT);
      const background = () => page.evaluate(() => getComputedStyle(document.body.parentElement).backgroundColor);
      assert.equal(await page.locator("html").getAttribute("data-theme"), "dark");
      assert.equal(await background(), "rgb(13, 21, 32)");
      assert.equal(await page.locator("#theme-toggle").getAttribute("aria-pressed"), "true");
      await page.locator("#theme-toggle").click();
      assert.equal(await page.locator("html").getAttribute("data-theme"), "light");
      await page.reload();
      await page.locator('#grid[data-ready="Overview"]').waitFor(WAIT);
      assert.equal(await page.locator("html").getAttribute("data-theme"), "light");
      assert.equal(await background(), "rgb(244, 246, 250)");
      assert.equal(await page.locator("#theme-toggle").getAttribute("aria-pressed"), "false");
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("an address naming a layout the project lacks says so over the first layout, on load and on a change of the address", async () => {
    const { page, context, problems } = await openPage(`${host.pageUrl()}#layout=Nope`);
    try {
      const notice = page.locator("#notice");
      await page.locator('#grid[data-ready="Overview"]').waitFor(WAIT);
      await waitUntil(async () => !(await notice.isHidden()), WAIT.timeout, "the unknown layout's notice");
      assert.equal(await notice.textContent(), 'There is no layout "Nope" in this project; showing "Project overview".');
      // Another layout chosen: the notice goes.
      await page.evaluate(() => (location.hash = "layout=Analysis"));
      await page.locator('#grid[data-ready="Analysis"]').waitFor(WAIT);
      assert.equal(await notice.isHidden(), true);
      await page.evaluate(() => (location.hash = "layout=Gone"));
      await page.locator('#grid[data-ready="Overview"]').waitFor(WAIT);
      await waitUntil(async () => (await notice.textContent()).includes('"Gone"'), WAIT.timeout, "the notice for the changed address");
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("tabs: titles as labels, names as keys, arrow keys, Home and End, aria-controls and the tab panel; the layout in the address", async () => {
    const { page, context, problems } = await openPage(`${host.pageUrl()}#layout=Analysis`);
    try {
      // A link with #layout=Analysis opens that layout.
      await page.locator('#grid[data-ready="Analysis"]').waitFor(WAIT);
      const tabs = page.locator("#layout-tabs .tab");
      await waitUntil(async () => (await tabs.first().textContent()) === "Project overview", WAIT.timeout, "tab titles");
      assert.deepEqual(await tabs.allTextContents(), ["Project overview", "Analysis", "Reports and configuration"]);
      const selected = page.locator('#layout-tabs .tab[aria-selected="true"]');
      const expectSelected = async (name) => {
        await page.locator(`#grid[data-ready="${name}"]`).waitFor(WAIT);
        assert.equal(await selected.getAttribute("data-layout"), name);
        assert.equal(await page.evaluate(() => document.activeElement.dataset.layout), name, "focus follows the selection");
        assert.equal(await page.evaluate(() => location.hash), `#layout=${name}`);
        const [controls, labelledBy, role, tabId, tabIndexes] = await page.evaluate(() => {
          const tab = document.querySelector('#layout-tabs [aria-selected="true"]');
          const panel = document.getElementById(tab.getAttribute("aria-controls"));
          return [panel?.id, panel?.getAttribute("aria-labelledby"), panel?.getAttribute("role"), tab.id, [...document.querySelectorAll("#layout-tabs .tab")].map((t) => t.tabIndex)];
        });
        assert.equal(controls, "grid");
        assert.equal(role, "tabpanel");
        assert.equal(labelledBy, tabId);
        assert.equal(tabIndexes.filter((i) => i === 0).length, 1, "one tab in the focus order");
      };
      await selected.focus();
      await page.keyboard.press("ArrowRight");
      await expectSelected("Reports");
      await page.keyboard.press("ArrowRight");
      await expectSelected("Overview");
      await page.keyboard.press("ArrowLeft");
      await expectSelected("Reports");
      await page.keyboard.press("Home");
      await expectSelected("Overview");
      await page.keyboard.press("End");
      await expectSelected("Reports");
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("German: the locale's layout titles on the tabs, numbers and units in German", async () => {
    const { page, context, problems } = await openPage(`${host.pageUrl()}#layout=Analysis`, { locale: "de-DE" });
    try {
      await page.locator('#grid[data-ready="Analysis"]').waitFor(WAIT);
      const tabs = page.locator("#layout-tabs .tab");
      await waitUntil(async () => (await tabs.first().textContent()) === "Projektübersicht", WAIT.timeout, "German tab titles");
      assert.deepEqual(await tabs.allTextContents(), ["Projektübersicht", "Analyse", "Berichte und Konfiguration"]);
      assert.deepEqual(await tabs.evaluateAll((n) => n.map((tab) => tab.dataset.layout)), ["Overview", "Analysis", "Reports"]);
      const row = page.locator('[data-widget-id="metrics"] tbody tr', { hasText: "sensors" });
      // (Intl puts a no-break space before the percent sign.)
      const spaced = (texts) => texts.map((text) => text.replace(/[\u00a0\u202f]/g, " "));
      assert.deepEqual(spaced(await row.locator("th, td").allTextContents()), ["sensors", "21", "74,3 %", "305", "5", "–", "–"]);
      await showLayout(page, "Overview");
      const coverage = await readChart(page, "coverage");
      assert.deepEqual(spaced([coverage.threshold.label]), ["Schwelle 80,0 %"]);
      assert.equal(coverage.yTitle, "Abdeckung (%)");
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});

describe("the results grid of a project of one's own", { skip }, () => {
  // Names that a spreadsheet would run as formulas, and metrics some artifacts lack.
  const project = writeProject("grid", {
    name: "Grid",
    artifacts: [{ id: "alpha" }, { id: "=HYPERLINK(\"http://x\")" }, { id: "-beta" }],
    results: {
      alpha: { complexity: 14, coverage: 87.5 },
      "=HYPERLINK(\"http://x\")": { complexity: 3 },
      "-beta": { coverage: 92, warnings: 1 },
    },
    configuration: { thresholds: { complexity: 20, coverage: 80 } },
  });
  const host = Orlix.forSuite({ args: ["--project", project] });

  test("a missing metric reads –, one format per metric, columns sort with missing values last, the CSV export holds the grid's values", async () => {
    const { page, context, problems } = await openPage(`${host.pageUrl()}#layout=Analysis`);
    try {
      await page.locator('#grid[data-ready="Analysis"]').waitFor(WAIT);
      const grid = page.locator('[data-widget-id="metrics"]');
      const cells = () => grid.locator("tbody tr").evaluateAll((rows) => rows.map((r) => [...r.children].map((c) => c.textContent)));
      assert.deepEqual(await grid.locator("thead th").allTextContents(), ["Artifact", "Complexity", "Coverage", "Warnings"]);
      const byName = Object.fromEntries((await cells()).map((row) => [row[0], row.slice(1)]));
      assert.deepEqual(byName.alpha, ["14", "87.5%", "–"]);
      assert.deepEqual(byName["-beta"], ["–", "92.0%", "1"]);
      assert.deepEqual(byName['=HYPERLINK("http://x")'], ["3", "–", "–"]);

      await grid.getByRole("button", { name: "Complexity" }).click();
      assert.deepEqual((await cells()).map((r) => r[0]), ['=HYPERLINK("http://x")', "alpha", "-beta"]);
      assert.equal(await grid.locator('th[data-key="complexity"]').getAttribute("aria-sort"), "ascending");
      await grid.getByRole("button", { name: "Complexity" }).click();
      assert.deepEqual((await cells()).map((r) => r[0]), ["alpha", '=HYPERLINK("http://x")', "-beta"], "descending, the missing value still last");

      const [download] = await Promise.all([page.waitForEvent("download"), grid.getByRole("button", { name: "Export CSV" }).click()]);
      assert.equal(download.suggestedFilename(), "metrics.csv");
      const text = readFileSync(await download.path(), "utf8");
      assert.equal(
        text,
        "\ufeffArtifact,Complexity,Coverage,Warnings\r\n" +
          "alpha,14,87.5,\r\n" +
          "\"'=HYPERLINK(\"\"http://x\"\")\",3,,\r\n" +
          "'-beta,,92,1\r\n",
      );
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});

describe("two pages of one session", { skip }, () => {
  // A run long enough to be seen while it is in progress.
  const project = writeProject("runs", {
    name: "Runs",
    artifacts: [{ id: "controller" }, { id: "plant" }],
    configuration: { analysisSteps: 60, stepMillis: 100 },
  });
  const host = Orlix.forSuite({ args: ["--project", project] });

  test("a run started in one page shows in the others (one opened while it runs too), whose Run is disabled until it ends", async () => {
    const first = await openPage(`${host.pageUrl()}#layout=Analysis`);
    const second = await openPage(`${host.pageUrl()}#layout=Analysis`);
    try {
      for (const { page } of [first, second]) await page.locator('#grid[data-ready="Analysis"]').waitFor(WAIT);
      const one = first.page.locator('[data-widget-id="analysisProgress"]');
      const two = second.page.locator('[data-widget-id="analysisProgress"]');
      await one.getByRole("button", { name: "Run analysis" }).click();
      const clicked = Date.now();
      await first.page.locator('[data-widget-id="analysisProgress"][data-operation-id]').waitFor(WAIT);
      const operationId = await one.getAttribute("data-operation-id");
      await second.page.locator(`[data-widget-id="analysisProgress"][data-operation-id="${operationId}"]`).waitFor(WAIT);
      await waitUntil(async () => (await two.locator("progress").evaluate((p) => p.value)) > 0, WAIT.timeout, "the second page shows no progress");
      assert.equal(await two.getByRole("button", { name: "Run analysis" }).isDisabled(), true);
      // The progress over time is drawn as it comes.
      const drawnPoints = () =>
        second.page.evaluate(() => globalThis.Chart.getChart(document.querySelector('[data-widget-id="analysisProgress"] canvas')).getDatasetMeta(0).data.length);
      await waitUntil(async () => (await drawnPoints()) >= 2, WAIT.timeout, "the progress chart draws no line");
      // With the run's steps known from its start, an estimate too.
      assert.match(await two.locator("progress").getAttribute("aria-valuetext"), /^\d+%, \d+\.\d sec elapsed · about \d+\.\d sec left$/);

      // A page opened while the run is in progress shows it as soon as its layout is drawn,
      // from the running analyses: with the time since the run's start, not since the page
      // heard of it.
      await new Promise((r) => setTimeout(r, Math.max(0, 1500 - (Date.now() - clicked))));
      const third = await openPage(`${host.pageUrl()}#layout=Analysis`);
      try {
        const three = third.page.locator('[data-widget-id="analysisProgress"]');
        const atReady = await third.page.waitForFunction(() => {
          if (document.getElementById("grid").dataset.ready !== "Analysis") return false;
          const card = document.querySelector('[data-widget-id="analysisProgress"]');
          return { operationId: card.dataset.operationId ?? "", timing: card.querySelector(".timing").textContent };
        }, null, WAIT).then((handle) => handle.jsonValue());
        assert.equal(atReady.operationId, operationId);
        const elapsed = Number(/^(\d+\.\d) sec elapsed · about \d+\.\d sec left$/.exec(atReady.timing)?.[1]);
        assert.ok(elapsed >= 1.0, `elapsed since the run's start: ${atReady.timing}`);
        assert.equal(await three.getByRole("button", { name: "Run analysis" }).isDisabled(), true);
        assert.deepEqual(third.problems, []);
      } finally {
        await third.context.close();
      }
      // The second page may cancel the first page's run; both then agree that it ended.
      await two.getByRole("button", { name: "Cancel" }).click();
      await one.locator(".outcome", { hasText: "Cancelled" }).waitFor(WAIT);
      await two.locator(".outcome", { hasText: "Cancelled" }).waitFor(WAIT);
      for (const widget of [one, two]) assert.equal(await widget.getByRole("button", { name: "Run analysis" }).isEnabled(), true);
      // Only the start and the end were announced.
      assert.equal(await two.locator('[aria-live="polite"]').textContent(), "Analysis of controller cancelled.");
      // The runs chart lists the cancelled run, with its duration.
      const runs = () =>
        first.page.evaluate(() => {
          const chart = globalThis.Chart.getChart(document.querySelector('[data-widget-id="analysisRuns"] canvas'));
          return chart ? { points: chart.data.datasets[0].data, xTitle: chart.scales.x.options.title.text, yTitle: chart.scales.y.options.title.text } : null;
        });
      const drawn = await waitUntil(async () => (await runs())?.points.length === 1 && (await runs()), WAIT.timeout, "the runs chart shows no run");
      assert.equal(drawn.xTitle, "Start time");
      assert.equal(drawn.yTitle, "Duration (ms)");
      assert.ok(drawn.points[0].y > 0 && drawn.points[0].y < 4000, `a cancelled run's duration: ${drawn.points[0].y}`);
      assert.deepEqual([...first.problems, ...second.problems], []);
    } finally {
      await first.context.close();
      await second.context.close();
    }
  });
});

// The first code block of the language in a guide.
function codeBlock(file, language) {
  const text = readFileSync(join(repoRoot, "docs", file), "utf8");
  const match = new RegExp("```" + language + "\\n([\\s\\S]*?)```").exec(text);
  assert.ok(match, `docs/${file} has a ${language} block`);
  return match[1];
}

describe("the guides' examples", { skip }, () => {
  test("the layout guide's example, made a project's own layout file, is drawn without a card error; cards that fail say so in words, with a retry", async () => {
    const example = JSON.parse(codeBlock("layouts.md", "json"));
    const names = example.entries[0].content.Layouts.map((l) => l.content.Name);
    // The example as it is, and one more layout of cards that fail: a chart type the page does
    // not know, a call the host answers with a JSON library error, one that fails until the
    // artifact it names exists, and one that answers only after 20 s.
    const at = (X) => ({ X, Y: 0, W: 4, H: 3 });
    example.entries[0].content.Layouts.push({
      content: {
        Name: "Broken",
        Title: "Broken",
        Widgets: [
          { Id: "pie", Kind: "chart", Title: "Pie", Position: at(0), Data: { serviceClass: "ResultService", serviceCall: "getResults", chart: "pie", metric: "complexity" } },
          { Id: "typed", Kind: "metric", Title: "Typed", Position: at(4), Data: { serviceClass: "ResultService", serviceCall: "getMetrics", args: { artifactId: 5 } } },
          { Id: "later", Kind: "table", Title: "Later", Position: at(8), Data: { serviceClass: "ResultService", serviceCall: "getMetrics", args: { artifactId: "later" }, columns: [{ key: "metric" }, { key: "value" }], emptyText: "No metrics of later." } },
          { Id: "slow", Kind: "metric", Title: "Slow", Position: { X: 0, Y: 3, W: 4, H: 2 }, Data: { serviceClass: "ExecutionService", serviceCall: "runAnalysis", args: { artifactId: "controller", steps: 200, stepMillis: 100 } } },
        ],
      },
    });
    const file = join(scratch, "guide-layouts.json");
    writeFileSync(file, JSON.stringify(example));
    const script = join(scratch, "guide-layouts.lua");
    writeFileSync(script, `dashboard.internal.UiConfiguration():setLayoutConfigFile(serve.project, ${JSON.stringify(file)})\n`);
    const host = await Orlix.start({ script });
    const { page, context, problems } = await openPage(host.pageUrl());
    try {
      await page.locator(`#grid[data-ready="${names[0]}"]`).waitFor(WAIT);
      assert.deepEqual(await page.locator("#layout-tabs .tab").evaluateAll((n) => n.map((tab) => tab.dataset.layout)), [...names, "Broken"]);
      const states = await page.locator("#grid .widget").evaluateAll((n) => n.map((w) => `${w.dataset.widgetId}:${w.dataset.state ?? "live"}`));
      assert.ok(states.length >= 3, `the example has widgets: ${states}`);
      assert.deepEqual(states.filter((s) => s.endsWith(":error") || s.endsWith(":loading")), [], "no card of the example fails");

      await page.locator('#layout-tabs .tab[data-layout="Broken"]').click();
      // A card waiting for its answer shows a placeholder, and after 10 s says it gave up.
      const slow = page.locator('[data-widget-id="slow"]');
      await page.locator('[data-widget-id="slow"][data-state="loading"] .placeholder').waitFor(WAIT);
      await page.locator('#grid[data-ready="Broken"]').waitFor(WAIT);
      assert.equal(await slow.locator(".widget-error").textContent(), "The service did not answer within 10 seconds.");
      assert.equal(await slow.getByRole("button", { name: "Retry" }).count(), 1);
      const card = page.locator('[data-widget-id="pie"]');
      assert.equal(await card.getAttribute("data-state"), "error");
      assert.match(await card.locator(".widget-error").textContent(), /chart type "pie".*bar, line/);
      assert.equal(await card.locator("canvas").count(), 0, "nothing drawn in its place");

      // The library's text is folded away under "Technical details", not shown as the error.
      const typed = page.locator('[data-widget-id="typed"]');
      assert.equal(await typed.getAttribute("data-state"), "error");
      assert.equal(await typed.locator(".widget-error").textContent(), "This card could not be loaded.");
      assert.equal(await typed.locator("details").evaluate((d) => d.open), false);
      assert.match(await typed.locator("details code").textContent(), /json\.exception\.type_error/);
      assert.doesNotMatch(await typed.innerText(), /json\.exception/, "no raw library text in view");

      // Retry calls again: once the artifact exists, the card fills (here: its empty state).
      const later = page.locator('[data-widget-id="later"]');
      assert.equal(await later.getAttribute("data-state"), "error");
      assert.match(await later.locator(".widget-error").textContent(), /^This card could not be loaded\./);
      const client = await new TestFrontEnd(host.cometdUrl, host.session).open(host.token);
      try {
        const [projectPath] = (await client.call("ProjectFactory", "getOpenProjects")).result.result;
        const added = await client.call("ArtifactService", "addArtifact", { projectPath, artifactId: "later", artifactClass: "model" });
        assert.equal(added.error, undefined, JSON.stringify(added.error));
      } finally {
        client.close();
      }
      await later.getByRole("button", { name: "Retry" }).click();
      await page.locator('[data-widget-id="later"][data-state="empty"]').waitFor(WAIT);
      assert.equal(await later.locator(".empty").textContent(), "No metrics of later.");
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
      await host.stop();
    }
  });

  test("the scripting guide's first example runs under orlix serve as shipped, with a page connected", async () => {
    const script = join(scratch, "first-example.lua");
    writeFileSync(script, codeBlock("scripting.md", "lua"));
    const host = await Orlix.start({ script });
    const { page, context, problems } = await openPage(host.pageUrl());
    try {
      const shown = await host.waitForOutput(/The page shows: (.*)/, 60000);
      assert.equal(shown[1], "Analysis");
      await page.locator('#grid[data-ready="Analysis"]').waitFor(WAIT);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
      await host.stop();
    }
  });
});

describe("screenshots", { skip }, () => {
  const host = Orlix.forSuite();

  test("each shipped layout, light and dark, kept as artefacts", async () => {
    for (const colorScheme of ["light", "dark"]) {
      const { page, context, problems } = await openPage(host.pageUrl(), { colorScheme });
      try {
        await page.locator('#grid[data-ready="Overview"]').waitFor(WAIT);
        for (const name of ["Overview", "Analysis", "Reports"]) {
          await showLayout(page, name);
          if (name === "Analysis") {
            // With a run done, the progress card and the runs chart have something to show.
            const widget = page.locator('[data-widget-id="analysisProgress"]');
            await widget.getByRole("button", { name: "Run analysis" }).click();
            await widget.locator(".outcome.success").waitFor(WAIT);
            await page.waitForTimeout(400); // the cards' refresh after the run's events
          }
          const file = join(artefactDir(), `layout-${name}-${colorScheme}.png`);
          await page.screenshot({ path: file, fullPage: true });
          assert.ok(readFileSync(file).length > 10000, `${file} holds a picture`);
        }
        assert.deepEqual(problems, []);
      } finally {
        await context.close();
      }
    }
  });
});

describe("a narrow screen", { skip }, () => {
  const host = Orlix.forSuite();

  // What lies outside the viewport: the page's own width, and the cards and buttons that do
  // not fit. A button inside a part of its card that scrolls sideways (a wide table) is
  // reached by scrolling that part, which must fit itself.
  function overflow(page) {
    return page.evaluate(() => {
      const outside = (node) => {
        const box = node.getBoundingClientRect();
        return box.width > 0 && (box.left < 0 || box.right > innerWidth);
      };
      const scroller = (node) => {
        for (let at = node.parentElement; at && !at.classList.contains("widget"); at = at.parentElement) {
          if (/auto|scroll/.test(getComputedStyle(at).overflowX) && at.scrollWidth > at.clientWidth) return at;
        }
        return null;
      };
      const name = (node) => `${node.closest("[data-widget-id]")?.dataset.widgetId ?? "page"}: ${node.tagName.toLowerCase()} "${node.textContent.trim().slice(0, 20)}"`;
      const cards = [...document.querySelectorAll("#grid .widget")];
      return {
        scrollWidth: document.documentElement.scrollWidth,
        innerWidth,
        cards: cards.length,
        columns: new Set(cards.map((card) => Math.round(card.getBoundingClientRect().left))).size,
        outside: [...cards, ...document.querySelectorAll("button, select")].map((node) => scroller(node) ?? node).filter(outside).map(name),
      };
    });
  }

  test("at 390 px every shipped layout stacks its cards in one column, and nothing leaves the viewport", async () => {
    const { page, context, problems } = await openPage(host.pageUrl(), { viewport: { width: 390, height: 844 } });
    try {
      await page.locator('#grid[data-ready="Overview"]').waitFor(WAIT);
      const names = await page.locator("#layout-tabs .tab").evaluateAll((tabs) => tabs.map((tab) => tab.dataset.layout));
      assert.deepEqual(names, ["Overview", "Analysis", "Reports"]);
      for (const name of names) {
        await showLayout(page, name);
        if (name === "Analysis") {
          // With a run done, its events, outcome and the runs chart are there too.
          const widget = page.locator('[data-widget-id="analysisProgress"]');
          await widget.getByRole("button", { name: "Run analysis" }).click();
          await widget.locator(".outcome.success").waitFor(WAIT);
          await page.locator('[data-widget-id="analysisEvents"] .event-list li').first().waitFor(WAIT);
        }
        const seen = await overflow(page);
        assert.ok(seen.cards > 1, `${name} has cards`);
        assert.equal(seen.columns, 1, `${name}: the cards stack`);
        assert.ok(seen.scrollWidth <= seen.innerWidth, `${name}: the page is ${seen.scrollWidth} px wide`);
        assert.deepEqual(seen.outside, [], `${name}: outside the viewport`);
      }
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});

describe("the progress card and the keyboard", { skip }, () => {
  const project = writeProject("focus", {
    name: "Focus",
    artifacts: [{ id: "controller" }],
    configuration: { analysisSteps: 30, stepMillis: 100 },
  });
  const host = Orlix.forSuite({ args: ["--project", project] });

  test("Enter on Run moves the focus to Cancel; the focus is back on Run when the run ends, completed or cancelled", async () => {
    const { page, context, problems } = await openPage(`${host.pageUrl()}#layout=Analysis`);
    try {
      await page.locator('#grid[data-ready="Analysis"]').waitFor(WAIT);
      const widget = page.locator('[data-widget-id="analysisProgress"]');
      const focusIsOn = (label, what) =>
        page
          .waitForFunction(
            (text) => document.activeElement?.closest('[data-widget-id="analysisProgress"]') && document.activeElement.textContent === text,
            label,
            WAIT,
          )
          .catch(async () => assert.fail(`${what}: the focus is on ${await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 80))}`));
      for (const end of ["completed", "cancelled"]) {
        await widget.getByRole("button", { name: "Run analysis" }).focus();
        await page.keyboard.press("Enter");
        await focusIsOn("Cancel", `${end}: after Enter on Run`);
        if (end === "cancelled") {
          await page.keyboard.press("Enter");
          await widget.locator(".outcome", { hasText: "Cancelled" }).waitFor(WAIT);
        } else {
          await widget.locator(".outcome.success").waitFor(WAIT);
        }
        await focusIsOn("Run analysis", `${end}: after the run`);
      }
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});

// The first core this test process may run on: the host pinned to it has its narrowest
// long-work lane, so that a few runs are enough to make some wait, however many cores the
// machine has.
function firstUsableCore() {
  return /Cpus_allowed_list:\s*(\d+)/.exec(readFileSync("/proc/self/status", "utf8"))?.[1] ?? "0";
}

// The queue as the page keeps it, in Node: the host says a run's place when it queues it; the
// page moves those behind up as runs ahead start or end, and a late word changes nothing.
test("the run tracker's queue: places given, moved up as runs ahead start or end, a queued word after the start ignored", async () => {
  const { RunTracker } = await import("../public/app/widgets/RunTracker.js");
  let now = 1000;
  const said = [];
  const tracker = new RunTracker({ now: () => now, onStarted: (r) => said.push(`started ${r.operationId}`), onQueued: (r) => said.push(`queued ${r.operationId} ${r.queued}`), onSample: () => undefined });
  const places = () => Object.fromEntries([...tracker.runs.values()].filter((r) => !r.ended).map((r) => [r.operationId, r.queued]));
  tracker.track({ operationId: "a", artifactId: "x" }, { startedAt: 900 });
  for (const [id, place] of [["b", 1], ["c", 2], ["d", 3]]) tracker.queue({ operationId: id, artifactId: id }, place);
  assert.deepEqual(places(), { a: null, b: 1, c: 2, d: 3 });
  assert.equal(tracker.runOf("c")?.operationId, "c", "a waiting run is the artifact's run");
  // The first in line starts when "a" ends; the others move up.
  tracker.end(tracker.get("a"), "completed");
  now = 2000;
  tracker.track({ operationId: "b", artifactId: "b", steps: 10, stepMillis: 100 }, { startHeard: 2000 });
  assert.deepEqual(places(), { b: null, c: 1, d: 2 });
  assert.equal(tracker.get("b").startedAt, 2000, "its run counts from its start, not from its queueing");
  // One cancelled while it waits: the one behind it moves up.
  tracker.end(tracker.get("c"), "cancelled");
  assert.deepEqual(places(), { b: null, d: 1 });
  // A queued word that comes after the run started (a replay), or places that are no place.
  tracker.queue({ operationId: "b" }, 4);
  tracker.queue({ operationId: "e" }, 0);
  tracker.queue({ operationId: "" }, 1);
  assert.deepEqual(places(), { b: null, d: 1 });
  // The listing says it again: its place stands.
  tracker.queue({ operationId: "d" }, 1);
  // A progress without a start event starts it too.
  tracker.track({ operationId: "d", percent: 10 });
  assert.deepEqual(places(), { b: null, d: null });
  assert.deepEqual(said, ["started a", "queued b 1", "queued c 2", "queued d 3", "started b", "started d"]);
});

describe("runs that wait for the long-work lane", { skip }, () => {
  const artifacts = ["Alpha", "Beta", "Gamma", "Delta", "Epsilon", "Zeta"].map((name) => ({ id: name.toLowerCase(), name }));
  const project = writeProject("queue", { name: "Queue", artifacts, configuration: { analysisSteps: 600, stepMillis: 100 } });
  // The progress card as shipped, naming its queued event, and an events card that lists it.
  const layout = {
    Name: "Queue",
    Title: "Queue",
    Widgets: [
      {
        Id: "analysisProgress",
        Kind: "progress",
        Title: "Analysis progress",
        Position: { X: 0, Y: 0, W: 12, H: 3 },
        Data: {
          serviceClass: "ExecutionService",
          serviceCall: "runAnalysis",
          argsFromSelection: { artifactId: "artifacts" },
          runningCall: "getRunningAnalyses",
          queuedEvent: "analysisQueued",
          startedEvent: "analysisStarted",
          progressEvent: "analysisProgress",
          doneEvents: ["analysisFinished", "analysisCancelled"],
        },
      },
      {
        Id: "analysisEvents",
        Kind: "events",
        Title: "Analysis events",
        Position: { X: 0, Y: 3, W: 12, H: 3 },
        Data: { serviceClass: "ExecutionService", events: ["analysisQueued", "analysisStarted", "analysisFinished", "analysisCancelled"] },
      },
    ],
  };
  const layoutFile = join(scratch, "queue-layouts.json");
  writeFileSync(layoutFile, JSON.stringify({ entries: [{ content: { Layouts: [{ content: layout }] } }] }));
  const script = writeScript(`dashboard.internal.UiConfiguration():setLayoutConfigFile(serve.project, ${JSON.stringify(layoutFile)})\n`);
  const host = Orlix.forSuite({ args: ["--project", project], script, launcher: ["taskset", "-c", firstUsableCore()] });

  test("a run beyond the lane's width shows its place in the queue, moves up as a run ahead ends, and runs once it starts; the events card says it was queued", async () => {
    const first = await openPage(`${host.pageUrl()}#layout=Queue`);
    const client = await new TestFrontEnd(host.cometdUrl, host.session).open(host.token);
    let second = null;
    const runs = [];
    try {
      await first.page.locator('#grid[data-ready="Queue"]').waitFor(WAIT);
      const projectPath = await openProject(client);
      const listing = async () => (await client.call("ExecutionService", "getRunningAnalyses", { projectPath })).result.result;
      // A run an artifact, until two of them wait.
      for (const { id } of artifacts) {
        const { result } = await client.call("ExecutionService", "runAnalysis", { projectPath, artifactId: id }, { rest: false });
        runs.push(result.operationId);
        const listed = await waitUntil(async () => {
          const entries = await listing();
          return entries.some((e) => e.operationId === result.operationId) && entries;
        }, WAIT.timeout, `run ${runs.length} is not listed (the host must list the runs that wait too)`);
        if (listed.filter((e) => e.state === "queued").length === 2) break;
      }
      const entries = await listing();
      const waiting = entries.filter((e) => e.state === "queued");
      assert.equal(waiting.length, 2, `no runs wait after ${runs.length} started: ${JSON.stringify(entries)}`);
      // Running ones first, in start order, then the queued ones by place.
      assert.deepEqual(entries.map((e) => e.state), [...Array(entries.length - 2).fill("running"), "queued", "queued"]);
      for (const [i, entry] of waiting.entries()) {
        assert.equal(entry.position, i + 1);
        assert.equal(entry.percent, 0);
        assert.equal(entry.startedAt, null);
        assert.ok(Number.isFinite(entry.queuedAt), "the time it was queued");
      }
      const [next, after] = waiting;
      const nameOf = (id) => artifacts.find((a) => a.id === id).name;

      // The page that was open heard them queued; one opened now reads the listing (German).
      second = await openPage(`${host.pageUrl()}#layout=Queue`, { locale: "de-DE" });
      await second.page.locator('#grid[data-ready="Queue"]').waitFor(WAIT);
      const shows = async ({ page }, artifactId, outcome) => {
        const card = page.locator('[data-widget-id="analysisProgress"]');
        await card.locator(".artifact-picker").selectOption(artifactId);
        await card.locator(".outcome", { hasText: outcome }).waitFor(WAIT);
        return card;
      };
      for (const [artifactId, english, german] of [
        [next.artifactId, "Queued (1st)", "Wartet (1.)"],
        [after.artifactId, "Queued (2nd)", "Wartet (2.)"],
      ]) {
        const card = await shows(first, artifactId, english);
        assert.equal(await card.getAttribute("class").then((c) => c.split(" ").includes("queued")), true);
        assert.equal(await card.getByRole("button", { name: "Run analysis" }).isDisabled(), true, "no second run of an artifact that waits");
        assert.equal(await card.getByRole("button", { name: "Cancel" }).isEnabled(), true, "a waiting run can be cancelled");
        assert.equal(await card.locator("progress").getAttribute("aria-valuetext"), english);
        await shows(second, artifactId, german);
      }
      await first.page
        .locator('[data-widget-id="analysisEvents"] li[data-event="analysisQueued"]', { hasText: `Analysis of ${nameOf(after.artifactId)} queued (2nd in line)` })
        .waitFor(WAIT);

      // A running run ends: the next starts, the one after it moves up.
      const ahead = entries.find((e) => e.state === "running");
      await client.call("UiService", "cancelOperations", { operations: [ahead.operationId] });
      for (const [page, running, moved] of [
        [first, "Running…", "Queued (1st)"],
        [second, "Läuft…", "Wartet (1.)"],
      ]) {
        const card = await shows(page, next.artifactId, running);
        await page.page.locator(`[data-widget-id="analysisProgress"].running[data-operation-id="${next.operationId}"]`).waitFor(WAIT);
        assert.equal(await card.getByRole("button", { name: page === first ? "Run analysis" : "Analyse starten" }).isDisabled(), true);
        await shows(page, after.artifactId, moved);
      }
      assert.deepEqual([...first.problems, ...second.problems], []);
    } finally {
      if (runs.length) await client.call("UiService", "cancelOperations", { operations: runs }).catch(() => undefined);
      await client.close();
      await first.context.close();
      await second?.context.close();
    }
  });
});

// Counts the page's requests by service call as they leave over its WebSocket.
function countRequests() {
  window.requests = {};
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (data) {
    for (const message of JSON.parse(data)) {
      const call = message.data?.serviceCall;
      if (call) window.requests[call] = (window.requests[call] ?? 0) + 1;
    }
    return send.call(this, data);
  };
}

// The seconds an "Updated …" text says, in English or German; null for any other text.
function secondsIn(text) {
  const match = /^(?:Updated (?:now|(\d+) seconds? ago)|Aktualisiert (?:jetzt|vor (\d+) Sekunden?))$/.exec(text ?? "");
  return match ? Number(match[1] ?? match[2] ?? 0) : null;
}

describe("what the cards say and when", { skip }, () => {
  const project = writeProject("said", {
    name: "Said",
    artifacts: [{ id: "prs", name: "Parser" }],
    configuration: { analysisSteps: 4, stepMillis: 50 },
  });
  const host = Orlix.forSuite({ args: ["--project", project] });

  test("a run's events read as sentences naming the artifact, in English and in German", async () => {
    // The second page also lists the first page's run, from the project's journal, which
    // keeps no progress.
    for (const [round, [locale, expected, earlier]] of [
      ["en-US", ["Analysis of Parser completed", "Analysis of Parser: 100%", "Analysis of Parser: 75%", "Analysis of Parser: 50%", "Analysis of Parser: 25%", "Analysis of Parser started (4 steps)"], []],
      ["de-DE", ["Analyse von Parser abgeschlossen", "Analyse von Parser: 100 %", "Analyse von Parser: 75 %", "Analyse von Parser: 50 %", "Analyse von Parser: 25 %", "Analyse von Parser gestartet (4 Schritte)"], ["Analyse von Parser abgeschlossen", "Analyse von Parser gestartet (4 Schritte)"]],
    ].entries()) {
      const { page, context, problems } = await openPage(`${host.pageUrl()}#layout=Analysis`, { locale });
      try {
        await page.locator('#grid[data-ready="Analysis"]').waitFor(WAIT);
        const progress = page.locator('[data-widget-id="analysisProgress"]');
        await progress.locator("button.primary").click();
        const events = page.locator('[data-widget-id="analysisEvents"] .event-list li');
        await page.waitForFunction((runs) => document.querySelectorAll('[data-widget-id="analysisEvents"] li[data-event="analysisFinished"]').length === runs, round + 1, WAIT);
        const texts = (await events.locator(".event-text").allTextContents()).map((text) => text.replace(/[\u00a0\u202f]/g, " "));
        assert.deepEqual(texts, [...expected, ...earlier], locale);
        assert.equal(await events.locator(".event-raw").count(), 0, "every event of the run has a sentence");
        assert.deepEqual(problems, []);
      } finally {
        await context.close();
      }
    }
  });

  test("'Updated' moves on with the page's clock, in the page's language; the card's and the layout's refresh fetch again, a removed card's never", async () => {
    // Only uncaught errors count here: the page's console is not watched.
    const { page, context, problems } = await openPage(host.pageUrl(), { initScript: countRequests, clock: true, expectedErrors: /.*/ });
    const requests = (call) => page.evaluate((name) => window.requests[name] ?? 0, call);
    const requestsReach = (call, count) => page.waitForFunction(([name, n]) => (window.requests[name] ?? 0) >= n, [call, count], WAIT);
    try {
      await page.locator('#grid[data-ready="Overview"]').waitFor(WAIT);
      const card = page.locator('[data-widget-id="projectInfo"]');
      const updated = card.locator("time.widget-updated");
      const ago = () => updated.textContent();
      // The page's clock runs on meanwhile: a time is read as "less than the jump", not as one value.
      const fresh = async (words) => {
        const text = await ago();
        assert.ok(secondsIn(text) !== null && secondsIn(text) < 12 && text.startsWith(words), `fresh: "${text}"`);
      };
      const movedOn = (what) => waitUntil(async () => secondsIn(await ago()) >= 12, WAIT.timeout, what);
      await fresh("Updated ");
      const arrived = await updated.getAttribute("datetime");
      assert.ok(!Number.isNaN(Date.parse(arrived)), `datetime ${arrived}`);
      assert.ok((await updated.getAttribute("title")) !== "", "the absolute time as its tooltip");

      // (Jumps stay under the connection's allowance for a held connect, 15 s.)
      await page.clock.fastForward(12000);
      await movedOn("the time did not move on");
      assert.match(await ago(), /^Updated \d+ seconds ago$/);
      assert.equal(await updated.getAttribute("datetime"), arrived, "the absolute time stays");

      const before = await requests("getProjectInfo");
      await card.getByRole("button", { name: "Refresh Artifact count" }).click();
      await requestsReach("getProjectInfo", before + 1);
      await waitUntil(async () => secondsIn(await ago()) < 12, WAIT.timeout, "the refreshed card's time");
      assert.notEqual(await updated.getAttribute("datetime"), arrived);

      // The layout's refresh: every card fetches again (the artifacts table and the events
      // card's names, the two charts' results).
      const counts = { getProjectInfo: await requests("getProjectInfo"), getArtifacts: await requests("getArtifacts"), getResults: await requests("getResults") };
      await page.getByRole("button", { name: "Refresh all cards" }).click();
      await requestsReach("getProjectInfo", counts.getProjectInfo + 1);
      await requestsReach("getArtifacts", counts.getArtifacts + 2);
      await requestsReach("getResults", counts.getResults + 2);

      // In German, after a change of language that draws the layout again; the old card's
      // refresh button, clicked once it is gone, asks for nothing.
      await page.evaluate(() => (window.oldRefresh = document.querySelector('[data-widget-id="projectInfo"] .refresh')));
      await page.locator("#locale-select").selectOption("de_DE");
      await page.locator('#grid[data-ready="Overview"]').waitFor(WAIT);
      await fresh("Aktualisiert ");
      await page.clock.fastForward(12000);
      await movedOn("the German time did not move on");
      assert.match(await ago(), /^Aktualisiert vor \d+ Sekunden$/);
      const afterRedraw = { getProjectInfo: await requests("getProjectInfo"), getArtifacts: await requests("getArtifacts") };
      await page.evaluate(() => window.oldRefresh.click());
      await page.getByRole("button", { name: "Alle Karten aktualisieren" }).click();
      await requestsReach("getArtifacts", afterRedraw.getArtifacts + 2);
      assert.equal(await requests("getProjectInfo"), afterRedraw.getProjectInfo + 1, "only the shown card asked again");

      // The relative time in larger units, as the page writes it.
      const phrases = await page.evaluate(async () => {
        const { timeAgo } = await import(new URL("app/freshness.js", location.href).href);
        const now = Date.now();
        return ["en_US", "de_DE"].flatMap((locale) => [59, 60, 7200, 86400 * 3].map((seconds) => timeAgo(locale, now - seconds * 1000, now)));
      });
      assert.deepEqual(phrases, ["59 seconds ago", "1 minute ago", "2 hours ago", "3 days ago", "vor 59 Sekunden", "vor 1 Minute", "vor 2 Stunden", "vor 3 Tagen"]);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});

// Watches the page's own timers and sockets: intervals started by the cards' module that are
// still live, and the next request for the artifacts once `holdArtifacts` is set, held back
// until releaseHeld(), with the count of its replies that have arrived since.
function watchCards() {
  const live = new Map();
  const nativeSetInterval = window.setInterval.bind(window);
  const nativeClearInterval = window.clearInterval.bind(window);
  window.setInterval = (callback, ms, ...rest) => {
    const id = nativeSetInterval(callback, ms, ...rest);
    if (/\/app\/widgets\//.test(new Error().stack)) live.set(id, true);
    return id;
  };
  window.clearInterval = (id) => {
    live.delete(id);
    nativeClearInterval(id);
  };
  window.cardIntervals = () => live.size;
  window.holdArtifacts = false;
  window.held = [];
  window.heldIds = new Set();
  window.landed = 0;
  const Native = window.WebSocket;
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      this.addEventListener("message", (event) => {
        for (const message of JSON.parse(event.data)) if (window.heldIds.has(message.data?.messageId)) window.landed++;
      });
    }

    send(data) {
      if (window.holdArtifacts && data.includes('"getArtifacts"')) {
        window.holdArtifacts = false; // only the next one
        for (const message of JSON.parse(data)) if (message.data?.messageId) window.heldIds.add(message.data.messageId);
        window.held.push(() => super.send(data));
        return;
      }
      super.send(data);
    }
  };
  window.releaseHeld = () => {
    for (const send of window.held.splice(0)) send();
  };
}

describe("a card removed while it loads", { skip }, () => {
  // A run long enough to be going on all through the test.
  const project = writeProject("removed", {
    name: "Removed",
    artifacts: [{ id: "controller" }, { id: "plant" }],
    configuration: { analysisSteps: 600, stepMillis: 100 },
  });
  const host = Orlix.forSuite({ args: ["--project", project] });

  test("a progress card removed before its refresh lands never acts again: no timer, no change of its element, no change of the selection", async () => {
    const { page, context, problems } = await openPage(host.pageUrl(), { initScript: watchCards });
    const client = await new TestFrontEnd(host.cometdUrl, host.session).open(host.token);
    try {
      await page.locator('#grid[data-ready="Overview"]').waitFor(WAIT);
      // A run that another front end started, which the card would list and follow.
      const projectPath = (await client.call("ProjectFactory", "getOpenProjects")).result.result[0];
      await client.send("ExecutionService", "runAnalysis", { projectPath, artifactId: "plant" }, { rest: false });
      await client.event((e) => e.eventName === "analysisProgress", WAIT.timeout, "the run's progress");

      await page.evaluate(() => (window.holdArtifacts = true));
      await page.locator('#layout-tabs .tab[data-layout="Analysis"]').click();
      await page.waitForFunction(() => window.held.length > 0 && document.querySelector('[data-widget-id="analysisProgress"]'), null, WAIT);
      await page.evaluate(() => (window.removedCard = document.querySelector('[data-widget-id="analysisProgress"]')));
      await showLayout(page, "Overview");

      // From now on every change of the removed card's element is counted.
      await page.evaluate(() => {
        window.changes = 0;
        new MutationObserver((records) => (window.changes += records.length)).observe(window.removedCard, { subtree: true, childList: true, attributes: true, characterData: true });
        window.releaseHeld();
      });
      await page.waitForFunction(() => window.landed >= window.heldIds.size, null, WAIT);
      // Long enough for a ticking card to have ticked a few times.
      await page.waitForTimeout(1000);
      assert.equal(await page.evaluate(() => window.changes), 0, "the removed card's element changed");
      assert.equal(await page.evaluate(() => window.cardIntervals()), 0, "a card's interval runs on");
      // No artifact was chosen, and none is: a sort draws the table from the selection again.
      const table = page.locator('[data-widget-id="artifacts"]');
      await table.locator("thead button").first().click();
      assert.equal(await table.locator('tbody tr[aria-selected="true"]').count(), 0, "the removed card chose an artifact");
      assert.deepEqual(problems, []);
    } finally {
      await client.close();
      await context.close();
    }
  });
});

// An installation of the built program whose front end is a copy, with `kindModule` added as
// widgets/<fileName> and one line for it, as the kind "greeting", in the copy's list of kinds.
function installationWithKind(fileName, kindModule) {
  const root = scratchFolder("dashboard-kind-");
  for (const part of ["bin", "lib", "toolbox", "demo", "share"]) {
    if (existsSync(join(buildDir, part))) symlinkSync(resolve(buildDir, part), join(root, part));
  }
  cpSync(join(buildDir, "www"), join(root, "www"), { recursive: true });
  const widgets = join(root, "www", "app", "widgets");
  writeFileSync(join(widgets, fileName), kindModule);
  const list = join(widgets, "kinds.json");
  writeFileSync(list, JSON.stringify({ ...JSON.parse(readFileSync(list, "utf8")), greeting: fileName }, null, 2));
  return root;
}

// A layout file of one layout, "Kinds", with the given cards, and the host script that makes
// it the demo project's.
function layoutScript(widgets) {
  const file = join(scratch, `kinds-${widgets.map((w) => w.Id).join("-")}.json`);
  writeFileSync(file, JSON.stringify({ entries: [{ content: { Layouts: [{ content: { Name: "Kinds", Title: "Kinds", Widgets: widgets } }] } }] }));
  return writeScript(`dashboard.internal.UiConfiguration():setLayoutConfigFile(serve.project, ${JSON.stringify(file)})\n`);
}

const greetingKind = `import { el } from "../dom.js";
import { Widget } from "./Widget.js";

export const description = { kind: "greeting", label: "kindMetric", fields: [{ key: "serviceCall", type: "service", label: "fieldServiceCall" }] };

export default class GreetingWidget extends Widget {
  render(info) {
    this.body.replaceChildren(el("p", { class: "greeting", text: "Hello, " + info.name }));
  }
}
`;

describe("a widget kind added as one module and one line in the list of kinds", { skip }, () => {
  const greeting = { Id: "hello", Kind: "greeting", Title: "Greeting", Position: { X: 0, Y: 0, W: 4, H: 2 }, Data: { serviceClass: "ProjectService", serviceCall: "getProjectInfo" } };

  test("the new kind draws its card from its call, and the kinds' descriptions list it, their labels in English and German", async () => {
    const root = installationWithKind("GreetingWidget.js", greetingKind);
    const host = await Orlix.start({ script: layoutScript([greeting]), args: ["--root", root] });
    const { page, context, problems } = await openPage(host.pageUrl());
    try {
      await page.locator('#grid[data-ready="Kinds"]').waitFor(WAIT);
      const card = page.locator('[data-widget-id="hello"]');
      assert.equal(await card.getAttribute("data-state"), "ready");
      assert.match(await card.locator(".greeting").textContent(), /^Hello, \S/);

      const descriptions = await page.evaluate(async () => {
        const { kindDescriptions } = await import(new URL("app/widgets/registry.js", location.href).href);
        const { setLanguage, t } = await import(new URL("app/i18n.js", location.href).href);
        const labelled = (language) => {
          setLanguage(language);
          return kindDescriptions().map((d) => ({ ...d, label: t(d.label), fields: d.fields.map((f) => ({ ...f, label: t(f.label) })) }));
        };
        return { keys: kindDescriptions(), en: labelled("en_US"), de: labelled("de_DE") };
      });
      assert.deepEqual(descriptions.keys.map((d) => d.kind), ["metric", "table", "grid", "chart", "events", "progress", "greeting"]);
      const types = ["text", "number", "choice", "boolean", "list", "service"];
      descriptions.keys.forEach((kind, k) => {
        assert.notEqual(descriptions.en[k].label, kind.label, `${kind.kind}: its label has an English text`);
        assert.notEqual(descriptions.de[k].label, descriptions.en[k].label, `${kind.kind}: its label has a German text`);
        kind.fields.forEach((field, f) => {
          const where = `${kind.kind}.${field.key}`;
          assert.ok(types.includes(field.type), `${where}: type ${field.type}`);
          assert.equal(Array.isArray(field.choices), field.type === "choice", `${where}: choices exactly for a choice`);
          assert.notEqual(descriptions.en[k].fields[f].label, field.label, `${where}: its label has an English text`);
          assert.notEqual(descriptions.de[k].fields[f].label, descriptions.en[k].fields[f].label, `${where}: its label has a German text`);
        });
      });
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
      await host.stop();
    }
  });

  test("a kind that replaces part of the base's lifecycle is refused before any card is drawn, naming what it overrides", async () => {
    const bypassing = [
      { member: "refresh", replacement: "  refresh() {\n    return Promise.resolve();\n  }\n\n  render(info) {" },
      { member: "constructor", replacement: "  constructor(spec, context) {\n    super(spec, context);\n  }\n\n  render(info) {" },
    ];
    for (const { member, replacement } of bypassing) {
      const root = installationWithKind("GreetingWidget.js", greetingKind.replace("  render(info) {", replacement));
      const host = await Orlix.start({ script: layoutScript([greeting]), args: ["--root", root] });
      const { page, context } = await openPage(host.pageUrl());
      try {
        await page.locator('#notice[data-kind="error"]').waitFor(WAIT);
        assert.match(await page.locator("#notice").textContent(), new RegExp(`"greeting" overrides Widget\\.${member}\\b`));
        assert.equal(await page.locator("#grid .widget").count(), 0, `${member}: no card is drawn`);
      } finally {
        await context.close();
        await host.stop();
      }
    }
  });
});

describe("the language chosen in the page", { skip }, () => {
  // Once the page shows the Reports layout, host code sets English.
  const script = writeScript(`${ASK_UNTIL_ANSWERED}
repeat host.pump(0.2) until ask(function() return ui:getState("selectedLayout", session, 2) end) == "Reports"
print("setLocale: " .. ask(function() return ui:executeAction("setLocale", "setLocale", session, 2, '["en_US"]') end))
`);
  const host = Orlix.forSuite({ script });

  test("German chosen in an English browser is German after a reload; host code's setLocale still wins, for the page as it is", async () => {
    const { page, context, problems } = await openPage(host.pageUrl());
    const firstTab = page.locator("#layout-tabs .tab").first();
    const shows = async (title, lang) => {
      await waitUntil(async () => (await firstTab.textContent()) === title, WAIT.timeout, `the tabs are not in ${lang}`);
      assert.equal(await page.locator("html").getAttribute("lang"), lang);
    };
    try {
      await page.locator('#grid[data-ready="Overview"]').waitFor(WAIT);
      await shows("Project overview", "en-US");
      await page.locator("#locale-select").selectOption("de_DE");
      await shows("Projektübersicht", "de-DE");
      await page.reload();
      await page.locator('#grid[data-ready="Overview"]').waitFor(WAIT);
      await shows("Projektübersicht", "de-DE");
      assert.equal(await page.locator("#locale-select").inputValue(), "de_DE");
      assert.equal(await page.locator("#locale-label").textContent(), "Sprache");

      await showLayout(page, "Reports");
      assert.equal((await host.waitForOutput(/setLocale: (.*)/, 60000))[1], "en_US");
      await shows("Project overview", "en-US");
      // The host's choice is for this page as it is; the page's own stays the remembered one.
      await page.reload();
      await page.locator('#grid[data-ready="Reports"]').waitFor(WAIT);
      await shows("Projektübersicht", "de-DE");
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});
