// Loading the dashboard page: the time from navigation to the first chart drawn, in Chromium
// with an empty cache, against the real `orlix serve` through a relay that adds a round-trip
// time (bench/page_load/DelayRelay.mjs), with and without the delay; the bytes that crossed
// the relay (HTTP and WebSocket, both ways) and the requests the page made.
//
//   node bench/page_load.mjs [--orlix PATH] [--before PATH] [--rounds N] [--rtt MS]
//
// --before: a second build's program, measured in the same run (cases interleaved round by
// round), to compare a change with what it changes. Each figure is the median over the rounds.
// "added round trips" is (time with the delay − time without) / round-trip time: how many
// round trips lie on the load's critical path.
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";
import { DelayRelay } from "./page_load/DelayRelay.mjs";

const repo = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const { values } = parseArgs({
  options: {
    orlix: { type: "string", default: join(repo, "build", "default", "bin", "orlix") },
    before: { type: "string" },
    rounds: { type: "string", default: "5" },
    rtt: { type: "string", default: "100" },
  },
});
const rounds = Number(values.rounds);
const rtt = Number(values.rtt);

const { findChromium, launchChromium } = await import(join(repo, "web", "test", "support", "browser.mjs"));

// The first canvas a chart was drawn on (ChartView marks it with its theme) inside a card
// that is filled; its time since the navigation started.
const FIRST_CHART_PROBE = () => {
  const check = () => {
    if (window.__firstChart !== undefined) return;
    for (const canvas of document.querySelectorAll("canvas[data-theme]")) {
      if (canvas.closest("[data-state]")?.dataset.state === "ready") {
        window.__firstChart = performance.now();
        return;
      }
    }
  };
  new MutationObserver(check).observe(document, { subtree: true, childList: true, attributes: true });
};

// `orlix serve` of one build, with its own page, module and demo project (the build folder is
// its installation root); resolves once it printed its link.
function serve(program) {
  const token = randomBytes(16).toString("hex");
  const child = spawn(program, ["serve", "--port", "0", "--no-browser", "--token", token, "--root", resolve(dirname(program), "..")], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  return new Promise((resolveStart, rejectStart) => {
    let output = "";
    const timer = setTimeout(() => rejectStart(new Error(`${program} printed no link:\n${output}`)), 15000);
    const onData = (chunk) => {
      output += chunk;
      const match = /dashboard: (https?:\/\/\S+?:(\d+)\/\S*)/.exec(output);
      if (!match) return;
      clearTimeout(timer);
      resolveStart({ url: match[1], port: Number(match[2]), stop: () => new Promise((done) => child.once("exit", done).kill("SIGTERM")) });
    };
    child.stdout.on("data", onData);
    child.stderr.on("data", onData);
    child.on("exit", (code) => rejectStart(new Error(`${program} ended (${code}):\n${output}`)));
  });
}

async function startCase(label, program) {
  if (!existsSync(program)) throw new Error(`${label}: no program at ${program}`);
  const host = await serve(program);
  const relay = await DelayRelay.start(host.port);
  return { label, host, relay, samples: { 0: [], [rtt]: [] } };
}

async function loadOnce(browser, testCase, delay) {
  testCase.relay.rttMs = delay;
  testCase.relay.resetCounts();
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    await page.addInitScript(FIRST_CHART_PROBE);
    let requests = 0;
    page.on("request", () => requests++);
    page.on("websocket", () => requests++);
    const url = new URL(testCase.host.url);
    url.port = String(testCase.relay.port);
    await page.goto(url.href);
    await page.waitForFunction(() => window.__firstChart !== undefined, null, { timeout: 60000 });
    const firstChart = await page.evaluate(() => window.__firstChart);
    // What the load still has in flight (the other cards) finishes before the bytes are read.
    await page.waitForLoadState("networkidle");
    return { firstChart, bytes: testCase.relay.bytesUp + testCase.relay.bytesDown, requests };
  } finally {
    await context.close();
  }
}

const median = (list) => {
  const sorted = [...list].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

const chromium = findChromium();
if (!chromium) throw new Error("chromium is not installed");
const browser = await launchChromium(chromium);
const cases = [];
try {
  if (values.before) cases.push(await startCase("before", values.before));
  cases.push(await startCase(values.before ? "after" : "this build", values.orlix));
  // One load each to warm the servers' file caches, which a first page pays once per start.
  for (const testCase of cases) await loadOnce(browser, testCase, 0);
  for (let round = 0; round < rounds; round++) {
    for (const testCase of cases) {
      for (const delay of round % 2 ? [rtt, 0] : [0, rtt]) testCase.samples[delay].push(await loadOnce(browser, testCase, delay));
    }
  }
} finally {
  await browser.close();
  for (const testCase of cases) {
    await testCase.relay.close();
    await testCase.host.stop();
  }
}

const fmt = (n, digits = 0) => n.toLocaleString("en-US", { maximumFractionDigits: digits, minimumFractionDigits: digits });
console.log(`Load average after the run: ${(await import("node:os")).loadavg().map((l) => l.toFixed(2)).join(" ")}; ${rounds} rounds, +${rtt} ms round trip.\n`);
console.log(`| build | first chart, no delay ms | first chart, +${rtt} ms RTT ms | with / without | added round trips | KB transferred | requests |`);
console.log("|---|---:|---:|---:|---:|---:|---:|");
for (const { label, samples } of cases) {
  const without = median(samples[0].map((s) => s.firstChart));
  const withDelay = median(samples[rtt].map((s) => s.firstChart));
  const bytes = median(samples[rtt].map((s) => s.bytes));
  const requests = median(samples[rtt].map((s) => s.requests));
  console.log(
    `| ${label} | ${fmt(without)} | ${fmt(withDelay)} | ${fmt(withDelay / without, 2)} | ${fmt((withDelay - without) / rtt, 1)} | ${fmt(bytes / 1000, 1)} | ${requests} |`,
  );
}

// The goals, for the build measured last.
{
  const { samples } = cases.at(-1);
  const without = median(samples[0].map((s) => s.firstChart));
  const withDelay = median(samples[rtt].map((s) => s.firstChart));
  const kilobytes = median(samples[rtt].map((s) => s.bytes)) / 1000;
  const holds = (ok) => (ok ? "yes" : "**no**");
  console.log("\n| goal | measured | bound | holds |");
  console.log("|---|---:|---:|:---:|");
  console.log(`| first chart at +${rtt} ms RTT / without delay | ${fmt(withDelay / without, 2)} | ≤ 1.5 | ${holds(withDelay / without <= 1.5)} |`);
  console.log(`| round trips on the critical path | ${fmt((withDelay - without) / rtt, 1)} | ≤ 6 | ${holds((withDelay - without) / rtt <= 6)} |`);
  console.log(`| KB transferred, first load | ${fmt(kilobytes)} | ≤ 200 | ${holds(kilobytes <= 200)} |`);
}
