// Turns the WebSocket benchmark's results into the Markdown of docs/performance.md: the medians
// over the rounds per case (with every client process's CPU share), the many-pages part for
// the echo, orlix and the Node peer, then the goals as ratios measured in the same run, and
// beside them figures to compare (TLS, long-polling, the published client) with no bound.
//
//   node ws_report.mjs <results.json> <load before> <load after> [session index ratio]
// Environment: SERVER_CPUS, CLIENT_CPUS, CPU_SOURCE (shown), BOUND_LINE (the many-pages
// server's warning that it lowered its page bound; empty when it kept the default); BUILD_A and
// BUILD_B name the two builds of a comparison (their table follows the main one).

import { readFileSync } from "node:fs";

const [resultsPath, loadBefore, loadAfter, sessionRatio] = process.argv.slice(2);
const { cases, results, many, floors = {}, twins = {}, clientCpuWarning = 80 } = JSON.parse(readFileSync(resultsPath, "utf8"));
const env = process.env;

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
// NaN for a case that did not run (BENCH_CASES) or has no such figure (the peer's allocations,
// null in the results' JSON), so that it shows as "—" and its goal is left out.
const figure = (name, key) => {
  const values = (results[name] ?? []).map((r) => r[key]).filter(Number.isFinite);
  return values.length ? median(values) : NaN;
};
const total = (name, key) => (results[name] ?? []).reduce((sum, r) => sum + r[key], 0);
const round = (value, digits = 0) => (Number.isFinite(value) ? Number(value.toFixed(digits)).toLocaleString("en-US") : "—");
// Each client process's CPU share in the round with the median throughput.
const clientCpu = (name) => {
  const runs = [...(results[name] ?? [])].sort((a, b) => a.reqPerSec - b.reqPerSec);
  return runs.length ? runs[Math.floor(runs.length / 2)].clientCpu.join(" / ") : "—";
};

const lines = [];
const rounds = results[cases[0]]?.length ?? 0;
lines.push(
  `Load average before / after the run: ${loadBefore} / ${loadAfter}; ${rounds} rounds, cases interleaved; ` +
    `servers on cores ${env.SERVER_CPUS}, one client process on each of cores ${env.CLIENT_CPUS}` +
    (env.CPU_SOURCE ? ` (${env.CPU_SOURCE})` : "") + ".",
);
if (Object.keys(twins).length) {
  lines.push("", `Two builds compared: A ${env.BUILD_A}, B ${env.BUILD_B} (rows ending in "[B]").`);
}
lines.push("");
lines.push(
  "| case | req/s | p50 µs | p99 µs | server CPU µs/req | context switches/req | allocations/req | server RSS MiB | clients' CPU % | unanswered | pages dropped |",
);
lines.push("|---|---:|---:|---:|---:|---:|---:|---:|---|---:|---:|");
for (const name of cases) {
  lines.push(
    `| ${name} | ${round(figure(name, "reqPerSec"))} | ${round(figure(name, "p50"))} | ${round(figure(name, "p99"))} | ` +
      `${round(figure(name, "cpuUsPerRequest"), 1)} | ${round(figure(name, "switchesPerRequest"), 2)} | ` +
      `${round(figure(name, "allocationsPerRequest"), 1)} | ${round(figure(name, "rssMiB"), 1)} | ${clientCpu(name)} | ` +
      `${total(name, "unanswered")} | ${total(name, "dropped")} |`,
  );
}

// Every case whose median round had a client process above the warning's share of a core.
const busyClients = cases
  .map((name) => [name, Math.max(...clientCpu(name).split(" / ").map(Number))])
  .filter(([, share]) => share > clientCpuWarning);
if (busyClients.length) {
  lines.push("", `**Warning**: a client process used more than ${clientCpuWarning} % of a core (there the client may be the limit): ` +
    busyClients.map(([name, share]) => `${name} (${share} %)`).join("; ") + ".");
}

// Where the context switches of the 8-page cases happen, thread by thread (median round).
const switchLines = [];
for (const name of cases.filter((c) => / 8 pages$/.test(c))) {
  const runs = [...results[name]].sort((a, b) => a.switchesPerRequest - b.switchesPerRequest);
  const threads = runs[Math.floor(runs.length / 2)].busiestThreads;
  if (threads?.length) switchLines.push(`- ${name}: ${threads.map((t) => `#${t.index} ${t.perRequest.toFixed(2)}`).join(", ")}`);
}
if (switchLines.length) {
  lines.push("", "Context switches per request by thread (#n: the n-th thread of the server in order of creation, 0 the main thread):", "");
  lines.push(...switchLines);
}

// The comparison of two builds: every figure per round, as a ratio to the echo of that round
// (p50: the case's over the echo's; throughput: the echo's over the case's, so that for both
// lower is better), and B's over A's of the same round (run one after the other); each the
// median over the rounds, with the lowest and highest in brackets.
function spread(values) {
  const finite = values.filter(Number.isFinite);
  if (!finite.length) return "—";
  const text = (v) => v.toFixed(2);
  return `${text(median(finite))} (${text(Math.min(...finite))}–${text(Math.max(...finite))})`;
}
const perRound = (name, value) => (results[name] ?? []).map((r, i) => value(r, i));
const floorOf = (name, i) => results[floors[name]]?.[i];
const toEcho = {
  p50: (name) => perRound(name, (r, i) => r.p50 / floorOf(name, i)?.p50),
  throughput: (name) => perRound(name, (r, i) => floorOf(name, i)?.reqPerSec / r.reqPerSec),
};
const byRound = (a, b, value) => perRound(a, (r, i) => value(results[b][i], i, b) / value(r, i, a));
const pair = (a, b, key, digits) => `${round(figure(a, key), digits)} / ${round(figure(b, key), digits)}`;
if (Object.keys(twins).length) {
  lines.push("");
  lines.push(
    "| case | p50 / echo, A | p50 / echo, B | p50, B / A | echo / throughput, A | echo / throughput, B | throughput, A / B | server CPU µs/req, A / B | switches/req, A / B | allocations/req, A / B |",
  );
  lines.push("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|");
  for (const [a, b] of Object.entries(twins)) {
    lines.push(
      `| ${a} | ${spread(toEcho.p50(a))} | ${spread(toEcho.p50(b))} | ${spread(byRound(a, b, (r) => r.p50))} | ` +
        `${spread(toEcho.throughput(a))} | ${spread(toEcho.throughput(b))} | ${spread(byRound(a, b, (r) => 1 / r.reqPerSec))} | ` +
        `${pair(a, b, "cpuUsPerRequest", 1)} | ${pair(a, b, "switchesPerRequest", 2)} | ${pair(a, b, "allocationsPerRequest", 1)} |`,
    );
  }
  lines.push("", "Ratios per round, median (lowest–highest) over the rounds; below 1 in \"p50, B / A\" and \"throughput, A / B\", B is faster.");
}

const servers = ["echo", "orlix", "faye"].filter((s) => many?.[s]);
if (servers.length) {
  const pages = many[servers[0]].pages;
  lines.push("");
  lines.push(
    `${pages.toLocaleString("en-US")} pages against a fresh server with its defaults: 100 busy pages alone, then the same 100 ` +
      `among ${(pages - 100).toLocaleString("en-US")} idle ones (each the median of 3 runs); memory per idle page from the RSS with and without them; ` +
      `idle CPU over ${many[servers[0]].idleSeconds} s with only the idle pages (each renews its held connect once).`,
  );
  lines.push("");
  lines.push(`| figure | ${servers.join(" | ")} |`);
  lines.push(`|---|${servers.map(() => "---:").join("|")}|`);
  const row = (text, value) => lines.push(`| ${text} | ${servers.map((s) => value(many[s])).join(" | ")} |`);
  row(`seconds to connect all ${pages.toLocaleString("en-US")}`, (m) => round(m.connectSeconds, 1));
  row("100 busy alone: req/s", (m) => round(m.alone.reqPerSec));
  row("100 busy alone: p50 / p99 µs", (m) => `${round(m.alone.p50)} / ${round(m.alone.p99)}`);
  row("100 busy among the idle: req/s", (m) => round(m.among.reqPerSec));
  row("100 busy among the idle: p50 / p99 µs", (m) => `${round(m.among.p50)} / ${round(m.among.p99)}`);
  row("clients' CPU %, among the idle", (m) => m.among.clientCpu.join(" / "));
  row("RSS MiB: fresh / 100 pages / all / after the quiet interval", (m) =>
    [m.rssFreshKiB, m.rssBusyKiB, m.rssAllKiB, m.rssQuietKiB].map((k) => round(k / 1024, 1)).join(" / "),
  );
  row("KiB per idle page", (m) => round(m.idleKiBPerPage, 1));
  row("KiB per page, RSS with all / pages", (m) => round(m.rssAllKiB / m.pages, 1));
  row("idle CPU µs per page per second", (m) => round(m.idleCpuUsPerPageSecond, 2));
  row("idle context switches per second", (m) => round(m.idleSwitchesPerSecond));
  row("unanswered + pages dropped", (m) => m.alone.unanswered + m.among.unanswered + m.dropped);
  lines.push("");
  lines.push(
    env.BOUND_LINE ? `orlix lowered its page bound: "${env.BOUND_LINE}"` : "orlix kept its default page bound (no warning that it lowered it).",
  );
}

const ratio = (a, b) => a / b;
const goal = (text, value, limit, holds) =>
  Number.isFinite(value) ? `| ${text} | ${value.toFixed(2)} | ${limit} | ${holds ? "yes" : "**no**"} |` : [];
// A figure shown for comparison, with no bound of its own.
const figureRow = (text, value) => (Number.isFinite(value) ? `| ${text} | ${value.toFixed(2)} | — | — |` : []);
const raw = (pages) => `raw getAnalysisOptions, ${pages} pages`;
const echo = (pages) => `echo, ${pages} pages`;
const faye = (pages) => `faye getAnalysisOptions, ${pages} pages`;
const rawTls = (pages) => `raw getAnalysisOptions over TLS, ${pages} pages`;
const echoTls = (pages) => `echo over TLS, ${pages} pages`;
const cometd = (pages) => `cometd getAnalysisOptions, ${pages} pages`;
const polling = (pages) => `long-polling getAnalysisOptions, ${pages} pages`;

lines.push("");
lines.push("| goal | measured | bound | holds |");
lines.push("|---|---:|---:|:---:|");
const p50One = ratio(figure(raw(1), "p50"), figure(echo(1), "p50"));
lines.push(goal("1 page: p50, orlix / echo", p50One, "≤ 2.0", p50One <= 2));
const p50Peer = ratio(figure(raw(1), "p50"), figure(faye(1), "p50"));
lines.push(goal("1 page: p50, orlix / Node peer", p50Peer, "< 1", p50Peer < 1));
for (const pages of [8, 64]) {
  const bound = pages === 8 ? 0.5 : 0.6;
  const value = ratio(figure(raw(pages), "reqPerSec"), figure(echo(pages), "reqPerSec"));
  lines.push(goal(`${pages} pages: throughput, orlix / echo`, value, `≥ ${bound}`, value >= bound));
  lines.push(figureRow(`${pages} pages: throughput, orlix / Node peer`, ratio(figure(raw(pages), "reqPerSec"), figure(faye(pages), "reqPerSec"))));
}
const switches = figure(raw(8), "switchesPerRequest");
lines.push(goal("8 pages: context switches per request (orlix)", switches, "≤ 0.7", switches <= 0.7));
const allocs = figure(raw(1), "allocationsPerRequest");
lines.push(goal("allocations per REST request (raw getAnalysisOptions, 1 pages)", allocs, "≤ 60", allocs <= 60));
lines.push(figureRow("allocations per REST request (raw getLayoutNames, 1 pages)", figure("raw getLayoutNames, 1 pages", "allocationsPerRequest")));
if (many?.orlix) {
  const m = many.orlix;
  const lost = m.alone.unanswered + m.among.unanswered + m.dropped;
  lines.push(goal(`${m.pages.toLocaleString("en-US")} pages: seconds to connect them all (lost: ${lost})`, m.connectSeconds, "≤ 10, none lost", m.connectSeconds <= 10 && lost === 0));
  const p50 = ratio(m.among.p50, m.alone.p50);
  const p99 = ratio(m.among.p99, m.alone.p99);
  lines.push(goal("100 busy among them: p50, with / without the idle", p50, "≤ 1.3", p50 <= 1.3));
  lines.push(goal("100 busy among them: p99, with / without the idle", p99, "≤ 1.3", p99 <= 1.3));
  lines.push(goal("KiB per idle page", m.idleKiBPerPage, "≤ 12", m.idleKiBPerPage <= 12));
  lines.push(goal("idle CPU µs per page per second", m.idleCpuUsPerPageSecond, "≤ 5", m.idleCpuUsPerPageSecond <= 5));
}
const tail = ratio(figure(raw(1000), "p99"), figure(raw(1000), "p50"));
const lost = total(raw(1000), "unanswered") + total(raw(1000), "dropped");
lines.push(goal(`1,000 busy pages: p99 / p50 (unanswered + dropped: ${lost})`, tail, "≤ 4, none lost", tail <= 4 && lost === 0));
if (sessionRatio) {
  const value = Number(sessionRatio);
  lines.push(goal("1,000 sessions: in-process cost per request, 1,000 / 1", value, "≤ 1.2", value <= 1.2));
}
lines.push(figureRow("1 page over TLS: p50, orlix / echo", ratio(figure(rawTls(1), "p50"), figure(echoTls(1), "p50"))));
lines.push(figureRow("1 page: p50, orlix over TLS / in the clear", ratio(figure(rawTls(1), "p50"), figure(raw(1), "p50"))));
lines.push(figureRow("1 page: p50, echo over TLS / in the clear", ratio(figure(echoTls(1), "p50"), figure(echo(1), "p50"))));
lines.push(figureRow("8 pages over TLS: throughput, orlix / echo", ratio(figure(rawTls(8), "reqPerSec"), figure(echoTls(8), "reqPerSec"))));
lines.push(figureRow("8 pages: throughput, orlix over TLS / in the clear", ratio(figure(rawTls(8), "reqPerSec"), figure(raw(8), "reqPerSec"))));
lines.push(figureRow("1 page: p50, published client / raw frames", ratio(figure(cometd(1), "p50"), figure(raw(1), "p50"))));
lines.push(figureRow("1 page: p50, long-polling / WebSocket (published client)", ratio(figure(polling(1), "p50"), figure(cometd(1), "p50"))));
lines.push(figureRow("8 pages: throughput, long-polling / WebSocket (published client)", ratio(figure(polling(8), "reqPerSec"), figure(cometd(8), "reqPerSec"))));
const fayePolling = (pages) => `faye long-polling getAnalysisOptions, ${pages} pages`;
lines.push(figureRow("1 page: p50 over long-polling, orlix / Node peer", ratio(figure(polling(1), "p50"), figure(fayePolling(1), "p50"))));
lines.push(figureRow("8 pages: throughput over long-polling, orlix / Node peer", ratio(figure(polling(8), "reqPerSec"), figure(fayePolling(8), "reqPerSec"))));
console.log(lines.flat().join("\n"));
