// The WebSocket benchmark's coordinator. It starts one client process (ws_client.mjs) per core
// of CLIENT_CPUS, each pinned to its core, and spreads every case's pages over them, so that
// the client is never the limit (each process's CPU share is reported beside the figures).
// Cases run interleaved: every round runs every case once, in a new random order, against
// servers that stay up for the whole run. The server's figures (CPU, context switches,
// allocations) are read after each case's warm-up, so they count the measured requests only. Then, against fresh servers started with their
// defaults, the many-pages part: 100 busy pages alone, the same 100 among as many idle pages
// as make up MANY_PAGES, the time to connect them, memory per idle page and idle CPU.
//
//   node ws_bench.mjs run <web folder> <results.json> <rounds> <seconds per case>
//   node ws_bench.mjs probe <web folder> <reply.json>     (one reply of orlix, for the peer)
//
// Environment: CLIENT_CPUS (e.g. "4,5,6,7,8,9"), ECHO_PORT (the bare echo floor), ORLIX_URL
// (the dashboard link of `orlix serve`), FAYE_PORT (the Node peer), ECHO_PID / ORLIX_PID /
// FAYE_PID (CPU, context switches, RSS), ALLOC_DIR (where the echo's and orlix's allocation
// counters are written on SIGUSR2), BENCH_CASES (optional: a regular expression of the case
// names to run). Over TLS (left out without them): ECHO_TLS_PORT, ORLIX_TLS_URL (https),
// ECHO_TLS_PID, ORLIX_TLS_PID, TLS_CA. A second build to compare (its cases named with a
// " [B]" suffix, each run right after or before its twin): ORLIX_B_URL, ORLIX_B_PID, and over
// TLS ORLIX_B_TLS_URL, ORLIX_B_TLS_PID. The many-pages part (left out without them):
// MANY_PAGES (default 10000), IDLE_SECONDS (default 30, the connect hold, so that every
// idle page renews its connect once in the interval), MANY_ECHO_PORT, MANY_ORLIX_URL,
// MANY_FAYE_PORT and their *_PID.

import { fork } from "node:child_process";
import { readdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const [mode, webDir, outPath, roundsText, secondsText] = process.argv.slice(2);
const rounds = Number(roundsText ?? 3);
const seconds = Number(secondsText ?? 2);
const env = process.env;
const here = dirname(fileURLToPath(import.meta.url));

const REPLIES = "/DashboardUiService/FrontEndResponse";
// Connections that are not pages yet, from all clients together: below the server's bound
// per client address (64), which every client process shares.
const OPENING_AT_ONCE = 48;

// --- client processes -------------------------------------------------------------------

class Client {
  #child;
  #seq = 0;
  #pending = new Map();

  constructor(cpu) {
    this.cpu = cpu;
    this.#child = fork(join(here, "ws_client.mjs"), [webDir], {
      execPath: "taskset",
      execArgv: ["-c", String(cpu), process.execPath],
      stdio: ["ignore", "inherit", "inherit", "ipc"],
    });
    this.ready = new Promise((resolve) => this.#child.once("message", resolve));
    this.#child.on("message", (message) => {
      const resolve = this.#pending.get(message.seq);
      if (!resolve) return;
      this.#pending.delete(message.seq);
      resolve(message);
    });
  }

  async call(op, args = {}) {
    const seq = ++this.#seq;
    const answer = await new Promise((resolve) => {
      this.#pending.set(seq, resolve);
      this.#child.send({ seq, op, ...args });
    });
    if (answer.error) throw new Error(`client on cpu ${this.cpu}, ${op}: ${answer.error}`);
    return answer;
  }

  exit() {
    this.#child.send({ op: "exit" });
  }
}

const cpus = (env.CLIENT_CPUS ?? "").split(",").filter(Boolean);
const clients = (cpus.length ? cpus : ["0"]).map((cpu) => new Client(cpu));
await Promise.all(clients.map((c) => c.ready));

// `count` pages spread over the clients, as evenly as they go: [client, its share].
function spread(count) {
  return clients.map((client, i) => [client, Math.floor(count / clients.length) + (i < count % clients.length)]).filter(([, n]) => n > 0);
}

async function openPages(set, kind, server, count) {
  const shares = spread(count);
  const concurrency = Math.max(1, Math.floor(OPENING_AT_ONCE / shares.length));
  const started = process.hrtime.bigint();
  await Promise.all(shares.map(([client, n]) => client.call("open", { set, kind, server, count: n, concurrency })));
  return Number(process.hrtime.bigint() - started) / 1e9;
}

const busyClients = () => clients.filter((c) => c.busy);

// The busy pages' requests for a while, not measured: connections, caches and the server's
// threads settle first.
async function warmBusy(call) {
  await Promise.all(busyClients().map((c) => c.call("warm", { ms: 300, call })));
}

// The busy pages' closed loop on every client with a share; latencies merged.
async function runBusy(call, ms) {
  const busy = busyClients();
  const started = process.hrtime.bigint();
  const answers = await Promise.all(busy.map((c) => c.call("run", { ms, call })));
  const elapsed = Number(process.hrtime.bigint() - started) / 1e9;
  const latencies = answers.flatMap((a) => a.latencies).sort((a, b) => a - b);
  return {
    elapsed,
    latencies,
    unanswered: answers.reduce((sum, a) => sum + a.unanswered, 0),
    clientCpu: answers.map((a) => Math.round(a.cpuShare * 100)),
  };
}

async function closeAll() {
  const answers = await Promise.all(clients.map((c) => c.call("close")));
  for (const c of clients) c.busy = false;
  await new Promise((r) => setTimeout(r, 200)); // let the servers see the pages go
  return answers.reduce((sum, a) => sum + a.dropped, 0);
}

// --- servers --------------------------------------------------------------------------------

const orlixSession = env.ORLIX_URL ? new URL(env.ORLIX_URL).searchParams.get("session") ?? "" : "";

function orlixServer(name, link, pid, tls) {
  const url = new URL(link);
  return {
    name,
    pid: Number(pid),
    tls,
    counted: true,
    token: url.searchParams.get("token"),
    session: url.searchParams.get("session") ?? "",
    origin: url.origin,
    bayeuxUrl: `${tls ? "wss" : "ws"}://${url.host}/cometd`,
  };
}

function echoServer(name, port, pid, tls) {
  return { name, pid: Number(pid), tls, counted: true, session: orlixSession, url: `${tls ? "wss" : "ws"}://127.0.0.1:${port}/` };
}

// The peer's pages send what orlix's pages send (the session too, so that frames are as long)
// and subscribe to the replies and to an events channel that no page publishes on.
function fayeServer(name, port, pid) {
  const origin = `http://127.0.0.1:${port}`;
  return {
    name,
    pid: Number(pid),
    tls: false,
    counted: false,
    token: "",
    session: orlixSession,
    origin,
    bayeuxUrl: `ws://127.0.0.1:${port}/cometd`,
    subscriptions: [REPLIES, "/DashboardUiService/PeerEvents"],
  };
}

const withTls = Boolean(env.ORLIX_TLS_URL && env.ECHO_TLS_PORT && env.TLS_CA);

// --- server-side figures ----------------------------------------------------------------

function cpuSeconds(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  return (Number(fields[11]) + Number(fields[12])) / 100; // utime + stime, in ticks of 10 ms
}

// Voluntary and involuntary context switches of every thread of the process, by thread id.
function threadSwitches(pid) {
  const byThread = {};
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    try {
      byThread[task] = 0;
      for (const line of readFileSync(`/proc/${pid}/task/${task}/status`, "utf8").split("\n")) {
        if (line.includes("ctxt_switches:")) byThread[task] += Number(line.split(/\s+/)[1]);
      }
    } catch {} // a thread that ended meanwhile
  }
  return byThread;
}

const contextSwitches = (pid) => Object.values(threadSwitches(pid)).reduce((sum, n) => sum + n, 0);

// Per request, the threads that switched most over a run: "#index (in order of creation): n".
function busiestThreads(before, after, requests) {
  const ids = Object.keys(after).sort((a, b) => Number(a) - Number(b));
  return ids
    .map((id, index) => ({ index, perRequest: (after[id] - (before[id] ?? 0)) / requests }))
    .filter((t) => t.perRequest >= 0.05)
    .sort((a, b) => b.perRequest - a.perRequest)
    .slice(0, 6);
}

function rssKiB(pid) {
  const line = readFileSync(`/proc/${pid}/status`, "utf8").split("\n").find((l) => l.startsWith("VmRSS:"));
  return Number(line.split(/\s+/)[1]);
}

async function allocations(server) {
  if (!server.counted) return NaN;
  const file = join(env.ALLOC_DIR, `${server.name}.count`);
  const read = () => {
    try {
      return readFileSync(file, "utf8");
    } catch {
      return "";
    }
  };
  const before = read();
  process.kill(server.pid, "SIGUSR2");
  for (let i = 0; i < 100; ++i) {
    await new Promise((r) => setTimeout(r, 5));
    const now = read();
    if (now && now !== before) return Number(now);
  }
  throw new Error(`no allocation count from ${server.name}`);
}

async function serverFigures(server) {
  return { cpu: cpuSeconds(server.pid), threads: threadSwitches(server.pid), allocations: await allocations(server) };
}

function percentile(sorted, p) {
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))] : NaN;
}

// A measured run of the busy pages on `server`, with the server's figures over it: read after
// the warm-up, so that they count the measured requests only.
async function measure(server, call, ms) {
  await warmBusy(call);
  const before = await serverFigures(server);
  const run = await runBusy(call, ms);
  const after = await serverFigures(server);
  const requests = Math.max(1, run.latencies.length);
  return {
    requests: run.latencies.length,
    reqPerSec: run.latencies.length / run.elapsed,
    p50: percentile(run.latencies, 50),
    p99: percentile(run.latencies, 99),
    cpuUsPerRequest: ((after.cpu - before.cpu) * 1e6) / requests,
    switchesPerRequest: Object.values(after.threads).reduce((sum, n) => sum + n, 0) / requests -
      Object.values(before.threads).reduce((sum, n) => sum + n, 0) / requests,
    busiestThreads: busiestThreads(before.threads, after.threads, requests),
    allocationsPerRequest: (after.allocations - before.allocations) / requests,
    unanswered: run.unanswered,
    clientCpu: run.clientCpu,
  };
}

// --- the interleaved cases --------------------------------------------------------------

async function runCase({ server, kind, call, busy }) {
  await openPages("busy", kind, server, busy);
  for (const [client] of spread(busy)) client.busy = true;
  const result = await measure(server, call, seconds * 1000);
  result.rssMiB = rssKiB(server.pid) / 1024;
  result.dropped = await closeAll();
  return result;
}

// The second build's cases of a comparison (ORLIX_B_URL set) are named as the first build's
// with this suffix.
const OTHER_BUILD = " [B]";
// A client process above this share of a core may be the limit of its case.
const CLIENT_CPU_WARNING = 80;

// Each case names its floor: the echo case with as many pages, in the clear or over TLS.
function interleavedCases() {
  const orlix = orlixServer("orlix", env.ORLIX_URL, env.ORLIX_PID, false);
  const echo = echoServer("echo", env.ECHO_PORT, env.ECHO_PID, false);
  const faye = env.FAYE_PORT && fayeServer("faye", env.FAYE_PORT, env.FAYE_PID);
  const cases = [];
  const add = (name, server, kind, busy, call = "getAnalysisOptions") =>
    server && cases.push({ name, server, kind, call, busy, floor: `echo${server.tls ? " over TLS" : ""}, ${busy} pages` });
  for (const busy of [1, 8, 64, 1000]) {
    add(`echo, ${busy} pages`, echo, "echo", busy);
    add(`raw getAnalysisOptions, ${busy} pages`, orlix, "raw", busy);
    if (busy !== 1000) add(`faye getAnalysisOptions, ${busy} pages`, faye, "raw", busy);
  }
  add("raw getLayoutNames, 1 pages", orlix, "raw", 1, "getLayoutNames");
  for (const busy of [1, 8]) {
    add(`cometd getAnalysisOptions, ${busy} pages`, orlix, "cometd", busy);
    add(`long-polling getAnalysisOptions, ${busy} pages`, orlix, "long-polling", busy);
    add(`faye long-polling getAnalysisOptions, ${busy} pages`, faye, "long-polling", busy);
  }
  if (withTls) {
    const orlixTls = orlixServer("orlix-tls", env.ORLIX_TLS_URL, env.ORLIX_TLS_PID, true);
    const echoTls = echoServer("echo-tls", env.ECHO_TLS_PORT, env.ECHO_TLS_PID, true);
    for (const busy of [1, 8]) {
      add(`echo over TLS, ${busy} pages`, echoTls, "echo", busy);
      add(`raw getAnalysisOptions over TLS, ${busy} pages`, orlixTls, "raw", busy);
      add(`cometd getAnalysisOptions over TLS, ${busy} pages`, orlixTls, "cometd", busy);
    }
  }
  // BENCH_CASES (a regular expression) runs only the cases it matches, e.g. for a profile.
  const only = env.BENCH_CASES ? new RegExp(env.BENCH_CASES) : null;
  return withTwins(only ? cases.filter((c) => only.test(c.name)) : cases);
}

// With a second build (ORLIX_B_URL, ORLIX_B_PID; over TLS ORLIX_B_TLS_URL, ORLIX_B_TLS_PID),
// every case of orlix gets a twin on it: a list of units, each a case with its twin if any.
function withTwins(cases) {
  const other = {
    orlix: env.ORLIX_B_URL && orlixServer("orlix-b", env.ORLIX_B_URL, env.ORLIX_B_PID, false),
    "orlix-tls": env.ORLIX_B_TLS_URL && orlixServer("orlix-b-tls", env.ORLIX_B_TLS_URL, env.ORLIX_B_TLS_PID, true),
  };
  return cases.map((c) => {
    const server = other[c.server.name];
    return server ? [c, { ...c, name: c.name + OTHER_BUILD, server }] : [c];
  });
}

function logRound(round, testCase, result) {
  console.error(
    `round ${round + 1} ${testCase.name}: ${Math.round(result.reqPerSec)} req/s, p50 ${result.p50.toFixed(0)} us, ` +
      `clients' CPU ${result.clientCpu.join("/")} %`,
  );
  const busiest = Math.max(...result.clientCpu);
  if (busiest > CLIENT_CPU_WARNING) {
    console.error(`  warning: a client process used ${busiest} % of a core: the client may be the limit`);
  }
}

// Every round runs every unit once, in a new random order; a case and its twin run one after
// the other, the first build first in even rounds and second in odd ones.
async function runInterleaved() {
  const units = interleavedCases();
  const cases = units.flat();
  const results = Object.fromEntries(cases.map((c) => [c.name, []]));
  for (let round = 0; round < rounds; ++round) {
    for (const unit of [...units].sort(() => Math.random() - 0.5)) {
      for (const testCase of round % 2 ? [...unit].reverse() : unit) {
        const result = await runCase(testCase);
        results[testCase.name].push(result);
        logRound(round, testCase, result);
      }
    }
  }
  return {
    cases: cases.map((c) => c.name),
    results,
    floors: Object.fromEntries(cases.map((c) => [c.name, c.floor])),
    twins: Object.fromEntries(units.filter((u) => u.length === 2).map(([a, b]) => [a.name, b.name])),
    clientCpuWarning: CLIENT_CPU_WARNING,
  };
}

// --- many pages -----------------------------------------------------------------------------

const MANY_BUSY = 100;
const MANY_REPEATS = 3;

// The busy pages measured `MANY_REPEATS` times: each figure is the median of the runs (a
// loaded machine moves single runs by more than the bound tested here).
async function measureRepeated(server, call, ms) {
  const runs = [];
  for (let i = 0; i < MANY_REPEATS; ++i) runs.push(await measure(server, call, ms));
  const middle = (key) => runs.map((r) => r[key]).sort((a, b) => a - b)[Math.floor(runs.length / 2)];
  const byThroughput = [...runs].sort((a, b) => a.reqPerSec - b.reqPerSec)[Math.floor(runs.length / 2)];
  return {
    reqPerSec: middle("reqPerSec"),
    p50: middle("p50"),
    p99: middle("p99"),
    unanswered: runs.reduce((sum, r) => sum + r.unanswered, 0),
    clientCpu: byThroughput.clientCpu,
  };
}

async function manyPages(server, kind) {
  const total = Number(env.MANY_PAGES ?? 10000);
  const idleSeconds = Number(env.IDLE_SECONDS ?? 30);
  const call = "getAnalysisOptions";
  const rssFresh = rssKiB(server.pid);
  const busyOpen = await openPages("busy", kind, server, MANY_BUSY);
  for (const [client] of spread(MANY_BUSY)) client.busy = true;
  const alone = await measureRepeated(server, call, seconds * 1000);
  const rssBusy = rssKiB(server.pid);
  const idleOpen = await openPages("idle", kind, server, total - MANY_BUSY);
  await new Promise((r) => setTimeout(r, 500)); // the last pages' held connects arrive
  const rssAll = rssKiB(server.pid);
  const among = await measureRepeated(server, call, seconds * 1000);
  // A quiet interval: only the idle pages' held connects, renewed once each.
  const quiet0 = { cpu: cpuSeconds(server.pid), switches: contextSwitches(server.pid) };
  await new Promise((r) => setTimeout(r, idleSeconds * 1000));
  const quiet1 = { cpu: cpuSeconds(server.pid), switches: contextSwitches(server.pid) };
  const rssQuiet = rssKiB(server.pid);
  const dropped = await closeAll();
  console.error(`many pages, ${server.name}: ${total} connected in ${(busyOpen + idleOpen).toFixed(1)} s`);
  return {
    pages: total,
    connectSeconds: busyOpen + idleOpen,
    alone,
    among,
    rssFreshKiB: rssFresh,
    rssBusyKiB: rssBusy,
    rssAllKiB: rssAll,
    rssQuietKiB: rssQuiet,
    idleKiBPerPage: (rssAll - rssBusy) / (total - MANY_BUSY),
    idleCpuUsPerPageSecond: ((quiet1.cpu - quiet0.cpu) * 1e6) / total / idleSeconds,
    idleSwitchesPerSecond: (quiet1.switches - quiet0.switches) / idleSeconds,
    idleSeconds,
    dropped,
  };
}

async function runManyPages() {
  const many = {};
  const servers = [
    ["orlix", env.MANY_ORLIX_URL && orlixServer("orlix-many", env.MANY_ORLIX_URL, env.MANY_ORLIX_PID, false), "raw"],
    ["echo", env.MANY_ECHO_PORT && echoServer("echo-many", env.MANY_ECHO_PORT, env.MANY_ECHO_PID, false), "echo"],
    ["faye", env.MANY_FAYE_PORT && fayeServer("faye-many", env.MANY_FAYE_PORT, env.MANY_FAYE_PID), "raw"],
  ];
  for (const [name, server, kind] of servers) {
    if (server) many[name] = await manyPages({ ...server, counted: false }, kind);
  }
  return many;
}

// --- main -----------------------------------------------------------------------------------

try {
  if (mode === "probe") {
    const server = orlixServer("orlix", env.ORLIX_URL, env.ORLIX_PID, false);
    const { data } = await clients[0].call("probe", { server, call: "getAnalysisOptions" });
    writeFileSync(outPath, JSON.stringify(data));
  } else {
    const interleaved = await runInterleaved();
    const many = await runManyPages();
    writeFileSync(outPath, JSON.stringify({ ...interleaved, many, clients: cpus }, null, 1));
  }
} finally {
  for (const client of clients) client.exit();
}
