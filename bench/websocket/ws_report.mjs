// Turns the WebSocket benchmark's results into the Markdown of docs/performance.md: the
// medians over the rounds per case, then the goals as ratios measured in the same run, and
// beside them the same ratios over TLS (figures, not goals) with what TLS costs the bridge.
//
//   node ws_report.mjs <results.json> <load before> <load after> [session index ratio]

import { readFileSync } from "node:fs";

const [resultsPath, loadBefore, loadAfter, sessionRatio] = process.argv.slice(2);
const { cases, results } = JSON.parse(readFileSync(resultsPath, "utf8"));

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
// NaN for a case that did not run (BENCH_CASES), so that its goal is left out.
const figure = (name, key) => (results[name] ? median(results[name].map((r) => r[key])) : NaN);
const total = (name, key) => (results[name] ?? []).reduce((sum, r) => sum + r[key], 0);
const round = (value, digits = 0) => Number(value.toFixed(digits)).toLocaleString("en-US");

const lines = [];
lines.push(`Load average before / after the run: ${loadBefore} / ${loadAfter}; ${results[cases[0]].length} rounds, cases interleaved.`);
lines.push("");
lines.push("| case | req/s | p50 µs | p99 µs | server CPU µs/req | allocations/req | server RSS MiB | unanswered | pages dropped |");
lines.push("|---|---:|---:|---:|---:|---:|---:|---:|---:|");
for (const name of cases) {
  lines.push(
    `| ${name} | ${round(figure(name, "reqPerSec"))} | ${round(figure(name, "p50"))} | ${round(figure(name, "p99"))} | ` +
      `${round(figure(name, "cpuUsPerRequest"), 1)} | ${round(figure(name, "allocationsPerRequest"), 1)} | ` +
      `${round(figure(name, "rssMiB"), 1)} | ${total(name, "unanswered")} | ${total(name, "dropped")} |`,
  );
}

const ratio = (a, b) => a / b;
const goal = (text, value, limit, holds) =>
  Number.isFinite(value) ? `| ${text} | ${value.toFixed(2)} | ${limit} | ${holds ? "yes" : "**no**"} |` : [];
const raw = (pages) => `raw getAnalysisOptions, ${pages} pages`;
const echo = (pages) => `echo, ${pages} pages`;
const idle = (count) => `raw getAnalysisOptions, 1 busy + ${count} idle`;
const rawTls = (pages) => `raw getAnalysisOptions over TLS, ${pages} pages`;
const echoTls = (pages) => `echo over TLS, ${pages} pages`;
const cometd = (pages) => `cometd getAnalysisOptions, ${pages} pages`;
const polling = (pages) => `long-polling getAnalysisOptions, ${pages} pages`;
// A ratio shown for comparison, with no bound of its own.
const figureRow = (text, value) => (Number.isFinite(value) ? `| ${text} | ${value.toFixed(2)} | — | — |` : []);

lines.push("");
lines.push("| goal | measured | bound | holds |");
lines.push("|---|---:|---:|:---:|");
const p50One = ratio(figure(raw(1), "p50"), figure(echo(1), "p50"));
lines.push(goal("one page: p50, bridge / echo", p50One, "≤ 2.5", p50One <= 2.5));
lines.push(figureRow("one page over TLS: p50, bridge / echo", ratio(figure(rawTls(1), "p50"), figure(echoTls(1), "p50"))));
lines.push(figureRow("one page: p50, bridge over TLS / in the clear", ratio(figure(rawTls(1), "p50"), figure(raw(1), "p50"))));
lines.push(figureRow("one page: p50, echo over TLS / in the clear", ratio(figure(echoTls(1), "p50"), figure(echo(1), "p50"))));
const thr8 = ratio(figure(raw(8), "reqPerSec"), figure(echo(8), "reqPerSec"));
lines.push(goal("8 pages: throughput, bridge / echo", thr8, "≥ 0.5", thr8 >= 0.5));
lines.push(figureRow("8 pages over TLS: throughput, bridge / echo", ratio(figure(rawTls(8), "reqPerSec"), figure(echoTls(8), "reqPerSec"))));
lines.push(figureRow("8 pages: throughput, bridge over TLS / in the clear", ratio(figure(rawTls(8), "reqPerSec"), figure(raw(8), "reqPerSec"))));
lines.push(figureRow("8 pages: throughput, echo over TLS / in the clear", ratio(figure(echoTls(8), "reqPerSec"), figure(echo(8), "reqPerSec"))));
lines.push(figureRow("one page: p50, long-polling / WebSocket (published client)", ratio(figure(polling(1), "p50"), figure(cometd(1), "p50"))));
lines.push(figureRow("8 pages: throughput, long-polling / WebSocket (published client)", ratio(figure(polling(8), "reqPerSec"), figure(cometd(8), "reqPerSec"))));
const tail = ratio(figure(raw(1000), "p99"), figure(raw(1000), "p50"));
const lost = total(raw(1000), "unanswered") + total(raw(1000), "dropped");
lines.push(goal(`1,000 busy pages: p99 / p50 (unanswered + dropped: ${lost})`, tail, "≤ 4, none lost", tail <= 4 && lost === 0));
const idleP50 = ratio(figure(idle(1000), "p50"), figure(raw(1), "p50"));
lines.push(goal("1,000 idle pages: busy page's p50, with / without", idleP50, "≤ 1.3", idleP50 <= 1.3));
const idleCpu = ratio(figure(idle(1000), "cpuUsPerRequest"), figure(raw(1), "cpuUsPerRequest"));
lines.push(goal("1,000 idle pages: server CPU per request, with / without", idleCpu, "≤ 1.3", idleCpu <= 1.3));
if (sessionRatio) {
  const value = Number(sessionRatio);
  lines.push(goal("1,000 sessions: in-process cost per request, 1,000 / 1", value, "≤ 1.2", value <= 1.2));
}
for (const name of [raw(1), "raw getLayoutNames, 1 pages"]) {
  const value = figure(name, "allocationsPerRequest");
  lines.push(goal(`allocations per REST request (${name})`, value, "≤ 80", value <= 80));
}
console.log(lines.flat().join("\n"));
