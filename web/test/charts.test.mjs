// The charts' judgement and text alternatives in Chromium against the real host program: bars
// past their threshold marked in the chart's own instance, its tooltip and its accessible
// name, the threshold's label clear of the bars, the runs chart's one line per artifact with
// a legend of their names, its time ranges, the runs of a host before its restart, and the
// tables that show the charts' numbers.

import assert from "node:assert/strict";
import { cpSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, describe, test } from "node:test";
import { chromiumForSuite } from "./support/browser.mjs";
import { Orlix, buildDir, scratchFolder, waitUntil } from "./support/orlix.mjs";

const { skip, open: openPage } = chromiumForSuite();
const WAIT = { timeout: 20000 };
const DAY_MS = 24 * 60 * 60 * 1000;

// A copy of the demo project, with `runs` as the run history it starts with.
function demoProject(runs = []) {
  const dir = join(scratchFolder("dashboard-charts-"), "project");
  cpSync(join(buildDir, "demo", "project"), dir, { recursive: true });
  mkdirSync(join(dir, "dashboard"), { recursive: true });
  writeFileSync(join(dir, "dashboard", "runs.jsonl"), runs.map((run) => `${JSON.stringify(run)}\n`).join(""));
  return dir;
}

// What a chart shows, from the library's own instance: per series its label, points, colours
// and the tooltip's texts; the legend; the threshold labels' boxes and the bars' boxes.
function readChart(page, widgetId) {
  return page.evaluate((id) => {
    const card = document.querySelector(`[data-widget-id="${id}"]`);
    const canvas = card.querySelector("canvas");
    const chart = canvas && globalThis.Chart.getChart(canvas);
    if (!chart) return null;
    const { label: tooltipLabel, title: tooltipTitle } = chart.config.options.plugins.tooltip.callbacks;
    const series = chart.data.datasets.map((dataset, datasetIndex) => ({
      label: dataset.label ?? "",
      data: dataset.data,
      colours: dataset.backgroundColor,
      tooltips: dataset.data.map((value, dataIndex) => {
        const parsed = typeof value === "number" ? { y: value } : value;
        const item = { dataIndex, datasetIndex, parsed, label: chart.data.labels?.[dataIndex] };
        return { title: tooltipTitle([item]), label: tooltipLabel(item) };
      }),
    }));
    const bars = chart.getDatasetMeta(0).data.map((bar) => ({
      left: bar.x - bar.width / 2,
      right: bar.x + bar.width / 2,
      top: Math.min(bar.y, bar.base),
      bottom: Math.max(bar.y, bar.base),
    }));
    const style = getComputedStyle(document.documentElement);
    return {
      labels: chart.data.labels ?? [],
      series,
      legend: chart.legend.options.display ? chart.legend.legendItems.map((item) => item.text) : [],
      thresholdLabels: chart.thresholdLabels ?? [],
      bars,
      colours: { over: style.getPropertyValue("--chart-over").trim(), series: style.getPropertyValue("--chart-series").trim() },
      name: canvas.getAttribute("aria-label"),
    };
  }, widgetId);
}

// The card's table alternative: its headings and rows of cell texts, and whether the chart or
// the table shows.
function readTable(page, widgetId) {
  return page.evaluate((id) => {
    const card = document.querySelector(`[data-widget-id="${id}"]`);
    const table = card.querySelector(".chart-table table");
    const texts = (row) => [...row.children].map((cell) => cell.textContent);
    return {
      tableShown: Boolean(table) && !card.querySelector(".chart-table").hidden,
      chartShown: !card.querySelector(".chart-box").hidden,
      headings: table ? texts(table.tHead.rows[0]) : [],
      rows: table ? [...table.tBodies[0].rows].map(texts) : [],
    };
  }, widgetId);
}

function overlaps(a, b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

describe("a threshold finer than the chart's numbers", { skip }, () => {
  const project = demoProject();
  const file = join(project, "project.json");
  const settings = JSON.parse(readFileSync(file, "utf8"));
  settings.configuration.thresholds = { complexity: 20.5, coverage: 80.25 };
  writeFileSync(file, JSON.stringify(settings));
  const host = Orlix.forSuite({ args: ["--project", project] });

  test("is labelled as it is, not rounded to the layout's digits", async () => {
    const { page, context, problems } = await openPage(host.pageUrl());
    try {
      await page.locator('#grid[data-ready="Overview"]').waitFor(WAIT);
      // The complexity card shows whole numbers, the coverage card one decimal.
      assert.match((await readChart(page, "complexity")).name, /sensors 21 \(over the threshold\); Threshold 20\.5$/);
      assert.match((await readChart(page, "coverage")).name, /; Threshold 80\.25%$/);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});

describe("bar charts judge themselves", { skip }, () => {
  const host = Orlix.forSuite({ args: ["--project", demoProject()] });

  test("a bar past its threshold has the over colour and is named so in its tooltip and the chart's name; the label stays clear of the bars", async () => {
    const { page, context, problems } = await openPage(host.pageUrl());
    try {
      await page.locator('#grid[data-ready="Overview"]').waitFor(WAIT);
      // Complexity should stay under 20: sensors (21) is over it. Coverage should stay above
      // 80%: sensors (74.25%) is under it.
      const cases = [
        { id: "complexity", over: [false, false, true], words: "over the threshold", name: /^Complexity per artifact, bar chart of Complexity: controller 14, plant 9, sensors 21 \(over the threshold\); Threshold 20$/ },
        { id: "coverage", over: [false, false, true], words: "under the threshold", name: /controller 87\.5%, plant 92\.0%, sensors 74\.3% \(under the threshold\); Threshold 80\.0%$/ },
      ];
      for (const { id, over, words, name } of cases) {
        const chart = await readChart(page, id);
        assert.deepEqual(chart.labels, ["controller", "plant", "sensors"], id);
        const [bars] = chart.series;
        assert.deepEqual(
          bars.colours.map((colour) => colour === chart.colours.over),
          over,
          `${id}: the over colour on the bars past the threshold only (${bars.colours})`,
        );
        assert.ok(bars.colours.every((colour, i) => over[i] || colour === chart.colours.series), `${id}: the others in the series colour`);
        assert.deepEqual(
          bars.tooltips.map((tip) => tip.label.includes(words)),
          over,
          `${id}: tooltips ${bars.tooltips.map((tip) => tip.label)}`,
        );
        assert.match(chart.name, name);
        // The label sits above the plot area: clear of every bar, the tallest among them.
        assert.equal(chart.thresholdLabels.length, 1, id);
        const [label] = chart.thresholdLabels;
        const tallest = chart.bars.reduce((a, b) => (b.top < a.top ? b : a));
        assert.ok(!overlaps(label, tallest), `${id}: label ${JSON.stringify(label)} over the tallest bar ${JSON.stringify(tallest)}`);
        assert.ok(chart.bars.every((bar) => !overlaps(label, bar)), `${id}: label over a bar`);
      }
      // The colours differ in both themes.
      await page.locator("#theme-toggle").click();
      await page.locator('[data-widget-id="complexity"] canvas[data-theme="dark"]').waitFor(WAIT);
      const dark = await readChart(page, "complexity");
      assert.notEqual(dark.colours.over, dark.colours.series);
      assert.equal(dark.series[0].colours[2], dark.colours.over);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("the table shows the bar chart's numbers as the chart writes them, from the keyboard and back, in English and German", async () => {
    for (const { locale, button, expected } of [
      {
        locale: "en-US",
        button: "Show as table",
        expected: {
          complexity: [
            ["controller", "14", "within"],
            ["plant", "9", "within"],
            ["sensors", "21", "over the threshold"],
          ],
          coverage: [
            ["controller", "87.5%", "within"],
            ["plant", "92.0%", "within"],
            ["sensors", "74.3%", "under the threshold"],
          ],
        },
      },
      {
        locale: "de-DE",
        button: "Als Tabelle zeigen",
        expected: {
          coverage: [
            ["controller", "87,5\u00a0%", "innerhalb"],
            ["plant", "92,0\u00a0%", "innerhalb"],
            ["sensors", "74,3\u00a0%", "unter der Schwelle"],
          ],
        },
      },
    ]) {
      const { page, context, problems } = await openPage(host.pageUrl(), { locale });
      try {
        await page.locator("#grid[data-ready]").waitFor(WAIT);
        for (const [id, rows] of Object.entries(expected)) {
          const chart = await readChart(page, id);
          const toggle = page.locator(`[data-widget-id="${id}"]`).getByRole("button", { name: button });
          assert.equal(await toggle.getAttribute("aria-pressed"), "false");
          await toggle.focus();
          await page.keyboard.press("Enter");
          assert.equal(await toggle.getAttribute("aria-pressed"), "true");
          const table = await readTable(page, id);
          assert.deepEqual([table.tableShown, table.chartShown], [true, false], `${locale} ${id}: the table in place of the chart`);
          assert.deepEqual(table.rows, rows, `${locale} ${id}`);
          // The same numbers as the chart: its labels, and each value as its tooltip writes it.
          assert.deepEqual(
            table.rows.map((row) => row[0]),
            chart.labels,
          );
          table.rows.forEach((row, i) => assert.ok(chart.series[0].tooltips[i].label.startsWith(row[1]), `${row[1]} vs ${chart.series[0].tooltips[i].label}`));
          await page.keyboard.press("Space");
          assert.equal(await toggle.getAttribute("aria-pressed"), "false");
          const back = await readTable(page, id);
          assert.deepEqual([back.tableShown, back.chartShown], [false, true], `${locale} ${id}: the chart again`);
          // Drawn again at its size, not left at the hidden box's nothing.
          await waitUntil(async () => (await readChart(page, id)).bars.every((bar) => bar.right - bar.left > 10 && bar.bottom - bar.top > 10), WAIT.timeout, `${id}: bars drawn again`);
        }
        assert.deepEqual(problems, []);
      } finally {
        await context.close();
      }
    }
  });
});

describe("the runs chart", { skip }, () => {
  const started = Date.now();
  // A run of the plant three days before the test, written before the host starts.
  const oldRun = { operationId: "earlier", artifactId: "plant", startedAt: started - 3 * DAY_MS, durationMillis: 1234, outcome: "completed" };
  const project = demoProject([oldRun]);
  let host;
  after(async () => {
    await host?.stop();
  });

  async function runAnalysis(page, artifactId) {
    const card = page.locator('[data-widget-id="analysisProgress"]');
    await card.getByLabel("Artifact").selectOption(artifactId);
    await card.getByRole("button", { name: "Run analysis" }).click();
    await card.locator(".outcome", { hasText: "Completed" }).waitFor(WAIT);
  }

  const seriesOf = (chart) => chart?.series.map((series) => [series.label, series.data.length]) ?? [];

  async function waitForSeries(page, expected, what) {
    return waitUntil(
      async () => {
        const chart = await readChart(page, "analysisRuns");
        return JSON.stringify(seriesOf(chart)) === JSON.stringify(expected) && chart;
      },
      WAIT.timeout,
      `${what}: the runs chart does not show ${JSON.stringify(expected)}`,
    );
  }

  test("one line per artifact, named in the legend; the runs of the host before its restart; the range narrows and is kept across refreshes", async () => {
    host = await Orlix.start({ args: ["--project", project] });
    const first = await openPage(`${host.pageUrl()}#layout=Analysis`);
    try {
      await first.page.locator('#grid[data-ready="Analysis"]').waitFor(WAIT);
      // The layout's range is the last week: the run of three days ago is there.
      await waitForSeries(first.page, [["Vehicle dynamics", 1]], "before any run");
      await runAnalysis(first.page, "controller");
      await waitForSeries(first.page, [["Vehicle dynamics", 1], ["Cruise controller", 1]], "after a run");
      assert.deepEqual(first.problems, []);
    } finally {
      await first.context.close();
    }
    await host.stop();

    host = await Orlix.start({ args: ["--project", project] });
    const { page, context, problems } = await openPage(`${host.pageUrl()}#layout=Analysis`);
    try {
      await page.locator('#grid[data-ready="Analysis"]').waitFor(WAIT);
      const card = page.locator('[data-widget-id="analysisRuns"]');
      const range = card.getByLabel("Range");
      assert.equal(await range.inputValue(), "week");
      const chart = await waitForSeries(page, [["Vehicle dynamics", 1], ["Cruise controller", 1]], "after the restart");
      assert.deepEqual(chart.legend, ["Vehicle dynamics", "Cruise controller"]);
      assert.match(chart.name, /^Analysis runs, line chart of Duration \(ms\) by Start time: Vehicle dynamics: 1 point, latest 1,234 ms; Cruise controller: 1 point, latest [\d,]+ ms$/);

      // The last hour leaves the old run out; the choice holds when a run refreshes the chart.
      await range.selectOption("hour");
      await waitForSeries(page, [["Cruise controller", 1]], "the last hour");
      await runAnalysis(page, "sensors");
      const hour = await waitForSeries(page, [["Cruise controller", 1], ["Sensor fusion", 1]], "the last hour after another run");
      assert.deepEqual(hour.legend, ["Cruise controller", "Sensor fusion"]);
      assert.equal(await range.inputValue(), "hour");
      await range.selectOption("all");
      const all = await waitForSeries(page, [["Vehicle dynamics", 1], ["Cruise controller", 1], ["Sensor fusion", 1]], "all runs");

      // The table: one row per run, with the chart's series, time and duration as its tooltips
      // write them.
      await card.getByRole("button", { name: "Show as table" }).click();
      const table = await readTable(page, "analysisRuns");
      assert.deepEqual(table.headings, ["Series", "Start time", "Duration (ms)", "Outcome"]);
      const fromChart = all.series.flatMap((series) => series.tooltips.map((tip) => [series.label, tip.title, tip.label]));
      assert.deepEqual(
        table.rows.map(([name, time, duration, outcome]) => [name, time, `${name}: ${duration} · ${outcome}`]),
        fromChart,
      );
      assert.deepEqual(table.rows[0].slice(2), ["1,234 ms", "completed"]);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("a range with no runs says so, with the table and the export off, and a longer one brings them back", async () => {
    const quiet = await Orlix.start({ args: ["--project", demoProject([oldRun])] });
    const { page, context, problems } = await openPage(`${quiet.pageUrl()}#layout=Analysis`);
    try {
      await page.locator('#grid[data-ready="Analysis"]').waitFor(WAIT);
      const card = page.locator('[data-widget-id="analysisRuns"]');
      await waitForSeries(page, [["Vehicle dynamics", 1]], "the last week");
      await card.getByLabel("Range").selectOption("day");
      await card.locator(".empty", { hasText: "Nothing in this range (Last day)." }).waitFor(WAIT);
      for (const name of ["Show as table", "Export PNG"]) assert.equal(await card.getByRole("button", { name }).isDisabled(), true, name);
      await card.getByLabel("Range").selectOption("all");
      await waitForSeries(page, [["Vehicle dynamics", 1]], "all runs");
      assert.equal(await card.getByRole("button", { name: "Show as table" }).isEnabled(), true);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
      await quiet.stop();
    }
  });
});
