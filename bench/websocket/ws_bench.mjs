// The WebSocket benchmark's client: many pages in one Node process, each sending a request and
// waiting for its answer before the next (closed loop). Cases run interleaved: every round runs
// every case once, in a new random order, against servers that stay up for the whole run.
//
//   node ws_bench.mjs <web folder> <results.json> <rounds> <seconds per case>
//
// Environment: ECHO_PORT (the bare echo floor), ORLIX_URL (the dashboard link of `orlix serve`),
// ECHO_PID / ORLIX_PID (for CPU, RSS and the allocation counter), ALLOC_DIR (where each
// server's counter is written on SIGUSR2), BENCH_CASES (optional: a regular expression of the
// case names to run). For the cases "over TLS" (left out without them): ECHO_TLS_PORT,
// ORLIX_TLS_URL (an https link), ECHO_TLS_PID, ORLIX_TLS_PID, and TLS_CA (the PEM certificate
// both TLS servers present, trusted by every client socket to wss://).
//
// Server paths: "echo" sends the Bayeux publish frame of a request to the echo server, which
// writes it back; "raw" speaks Bayeux frames over a plain WebSocket as a page does (handshake,
// a /meta/connect held by the server, subscriptions, publish, reply by messageId); "cometd" is
// the published Bayeux client; "long-polling" is that client with WebSocket turned off (each
// request a POST beside the held connect, its reply in the connect's answer).

import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const [webDir, resultsPath, roundsText, secondsText] = process.argv.slice(2);
const rounds = Number(roundsText ?? 3);
const seconds = Number(secondsText ?? 2);
const load = (path) => import(pathToFileURL(join(webDir, "node_modules", path)).href);
const { default: WebSocket } = await load("ws/wrapper.mjs");
const { CometD } = await load("cometd/cometd.js");
const { adapt } = await load("cometd-nodejs-client/cometd-nodejs-client.js");
adapt();

// The published client makes its sockets with `new window.WebSocket(url[, protocol])`; over TLS
// they must trust the servers' certificate, in the clear they are made as before.
const ca = process.env.TLS_CA ? readFileSync(process.env.TLS_CA) : undefined;
window.WebSocket = class TrustingWebSocket extends window.WebSocket {
  constructor(url, protocols) {
    if (String(url).startsWith("wss:")) super(url, protocols, { ca });
    else super(url, protocols);
  }
};

const REQUESTS = "/DashboardUiService/FrontEndEvent";
const REPLIES = "/DashboardUiService/FrontEndResponse";
const ANSWER_LIMIT_MS = 10000;

// A server under test: where its pages connect, and the figures it is measured by.
function bridgeServer(name, link, pid, tls) {
  const url = new URL(link);
  return {
    name,
    pid: Number(pid),
    token: url.searchParams.get("token"),
    session: url.searchParams.get("session") ?? "",
    origin: url.origin,
    bayeuxUrl: `${tls ? "wss" : "ws"}://${url.host}/cometd`,
    socketOptions: tls ? { ca } : {},
  };
}

function echoServer(name, port, pid, tls) {
  return { name, pid: Number(pid), url: `${tls ? "wss" : "ws"}://127.0.0.1:${port}/`, socketOptions: tls ? { ca } : {} };
}

const env = process.env;
const withTls = Boolean(env.ORLIX_TLS_URL && env.ECHO_TLS_PORT && ca);
const SERVERS = {
  orlix: bridgeServer("orlix", env.ORLIX_URL, env.ORLIX_PID, false),
  echo: echoServer("echo", env.ECHO_PORT, env.ECHO_PID, false),
  ...(withTls && {
    "orlix-tls": bridgeServer("orlix-tls", env.ORLIX_TLS_URL, env.ORLIX_TLS_PID, true),
    "echo-tls": echoServer("echo-tls", env.ECHO_TLS_PORT, env.ECHO_TLS_PID, true),
  }),
};

const CALLS = {
  getAnalysisOptions: {
    serviceClass: "UiService",
    serviceCall: "getAnalysisOptions",
    servicePayload: { projectPath: "/projects/demo", artifactId: "model", artifactClass: "m" },
  },
  getLayoutNames: { serviceClass: "UiConfiguration", serviceCall: "getLayoutNames", servicePayload: { projectPath: "" } },
};

let nextMessageId = Math.floor(Math.random() * 2 ** 40) * 4096;

function requestData(call, session) {
  return { messageId: ++nextMessageId, session, REST: true, ...CALLS[call] };
}

function opened(socket) {
  return new Promise((resolve, reject) => {
    socket.once("open", resolve);
    socket.once("error", reject);
  });
}

// A page speaking Bayeux frames itself.
class RawPage {
  #server;
  #socket;
  #clientId = "";
  #nextId = 0;
  #waiting = new Map(); // Bayeux id or messageId -> resolve
  closed = false;

  constructor(server) {
    this.#server = server;
  }

  async open() {
    const { bayeuxUrl, origin, token, socketOptions } = this.#server;
    this.#socket = new WebSocket(bayeuxUrl, { origin, perMessageDeflate: false, ...socketOptions });
    this.#socket.on("message", (data) => this.#onFrame(data));
    this.#socket.on("close", () => (this.closed = true));
    await opened(this.#socket);
    const shake = await this.#meta({
      channel: "/meta/handshake",
      version: "1.0",
      supportedConnectionTypes: ["websocket"],
      ext: { token },
    });
    if (!shake.successful) throw new Error(`handshake refused: ${shake.error}`);
    this.#clientId = shake.clientId;
    await this.#meta({ channel: "/meta/connect", clientId: this.#clientId, connectionType: "websocket", advice: { timeout: 0 } });
    this.#connect();
    for (const subscription of [REPLIES, REQUESTS]) {
      const reply = await this.#meta({ channel: "/meta/subscribe", clientId: this.#clientId, subscription });
      if (!reply.successful) throw new Error(`subscription refused: ${reply.error}`);
    }
    return this;
  }

  // One request; resolves with its reply's data.
  request(call) {
    const data = requestData(call, this.#server.session);
    return new Promise((resolve) => {
      this.#waiting.set(data.messageId, resolve);
      this.#send({ id: String(++this.#nextId), channel: REQUESTS, clientId: this.#clientId, data });
    });
  }

  close() {
    this.#socket.terminate();
  }

  #meta(message) {
    const id = String(++this.#nextId);
    return new Promise((resolve) => {
      this.#waiting.set(id, resolve);
      this.#send({ id, ...message });
    });
  }

  // The held connect of a live page, sent again whenever it is answered.
  #connect() {
    this.#send({ id: String(++this.#nextId), channel: "/meta/connect", clientId: this.#clientId, connectionType: "websocket" });
  }

  #send(message) {
    this.#socket.send(JSON.stringify([message]));
  }

  #onFrame(data) {
    for (const message of JSON.parse(data.toString())) {
      const byId = message.id !== undefined && this.#waiting.get(message.id);
      if (byId) {
        this.#waiting.delete(message.id);
        byId(message);
      } else if (message.channel === "/meta/connect" && message.successful) {
        this.#connect();
      } else if (message.channel === REPLIES && typeof message.data?.messageId === "number") {
        const resolve = this.#waiting.get(message.data.messageId);
        if (resolve) {
          this.#waiting.delete(message.data.messageId);
          resolve(message.data);
        }
      }
    }
  }
}

// A page with the published Bayeux client, on `transport`.
class CometdPage {
  #server;
  #transport;
  #cometd = new CometD();
  #waiting = new Map();
  closed = false;

  constructor(server, transport = "websocket") {
    this.#server = server;
    this.#transport = transport;
  }

  async open() {
    const { origin, token } = this.#server;
    for (const type of this.#cometd.getTransportTypes()) {
      if (type !== this.#transport) this.#cometd.unregisterTransport(type);
    }
    this.#cometd.configure({ url: `${origin}/cometd`, logLevel: "warn" });
    if (this.#transport === "long-polling") {
      // Every long-polling request shows the token.
      this.#cometd.registerExtension("token", { outgoing: (m) => ((m.ext = { ...m.ext, token }), m) });
    }
    const shake = await new Promise((resolve) => this.#cometd.handshake({ ext: { token } }, resolve));
    if (!shake.successful) throw new Error(`handshake refused: ${shake.error}`);
    for (const channel of [REPLIES, REQUESTS]) {
      await new Promise((resolve) =>
        this.#cometd.subscribe(channel, (m) => channel === REPLIES && this.#onReply(m.data), resolve),
      );
    }
    return this;
  }

  request(call) {
    const data = requestData(call, this.#server.session);
    return new Promise((resolve) => {
      this.#waiting.set(data.messageId, resolve);
      this.#cometd.publish(REQUESTS, data);
    });
  }

  close() {
    this.#cometd.disconnect();
  }

  #onReply(data) {
    const resolve = this.#waiting.get(data?.messageId);
    if (resolve) {
      this.#waiting.delete(data.messageId);
      resolve(data);
    }
  }
}

// A page of the echo floor: the same publish frame, written back by the server.
class EchoPage {
  #server;
  #socket;
  #answer = null;
  closed = false;

  constructor(server) {
    this.#server = server;
  }

  async open() {
    const { url, socketOptions } = this.#server;
    this.#socket = new WebSocket(url, { perMessageDeflate: false, ...socketOptions });
    this.#socket.on("message", () => {
      const answer = this.#answer;
      this.#answer = null;
      answer?.();
    });
    this.#socket.on("close", () => (this.closed = true));
    await opened(this.#socket);
    return this;
  }

  request(call) {
    // The bridge's session id, so that the frame is as long as the bridge's.
    const data = requestData(call, SERVERS.orlix.session);
    const frame = JSON.stringify([{ id: "1", channel: REQUESTS, clientId: "echo", data }]);
    return new Promise((resolve) => {
      this.#answer = resolve;
      this.#socket.send(frame);
    });
  }

  close() {
    this.#socket.terminate();
  }
}

class LongPollingPage extends CometdPage {
  constructor(server) {
    super(server, "long-polling");
  }
}

const PAGE_TYPES = { echo: EchoPage, raw: RawPage, cometd: CometdPage, "long-polling": LongPollingPage };

async function openPages(type, server, count) {
  const pages = [];
  // In groups, so that 1,000 handshakes do not all wait at once.
  for (let i = 0; i < count; i += 50) {
    const group = Array.from({ length: Math.min(50, count - i) }, () => new PAGE_TYPES[type](server).open());
    pages.push(...(await Promise.all(group)));
  }
  return pages;
}

// --- server-side figures --------------------------------------------------------------

function cpuSeconds(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  return (Number(fields[11]) + Number(fields[12])) / 100; // utime + stime, in ticks of 10 ms
}

function rssMiB(pid) {
  const line = readFileSync(`/proc/${pid}/status`, "utf8").split("\n").find((l) => l.startsWith("VmRSS:"));
  return Number(line.split(/\s+/)[1]) / 1024;
}

async function allocations(name, pid) {
  const file = join(process.env.ALLOC_DIR, `${name}.count`);
  let before = "";
  try {
    before = readFileSync(file, "utf8");
  } catch {}
  process.kill(pid, "SIGUSR2");
  for (let i = 0; i < 100; ++i) {
    await new Promise((r) => setTimeout(r, 5));
    let now = "";
    try {
      now = readFileSync(file, "utf8");
    } catch {}
    if (now && now !== before) return Number(now);
  }
  throw new Error(`no allocation count from ${name}`);
}

// --- cases --------------------------------------------------------------------------------

function percentile(sorted, p) {
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))] : NaN;
}

async function runCase({ type, tls, call, busy, idle }) {
  const server = SERVERS[(type === "echo" ? "echo" : "orlix") + (tls ? "-tls" : "")];
  const pages = await openPages(type, server, busy);
  const idlePages = await openPages(type, server, idle);
  // Warm up, then measure.
  const warmEnd = Date.now() + 300;
  await Promise.all(pages.map(async (page) => { while (Date.now() < warmEnd) await page.request(call); }));

  const latencies = [];
  let unanswered = 0;
  const cpu0 = cpuSeconds(server.pid);
  const alloc0 = await allocations(server.name, server.pid);
  const start = process.hrtime.bigint();
  const end = Date.now() + seconds * 1000;
  await Promise.all(
    pages.map(async (page) => {
      while (Date.now() < end && !page.closed) {
        const sent = process.hrtime.bigint();
        const answered = await Promise.race([
          page.request(call).then(() => true),
          new Promise((r) => setTimeout(() => r(false), ANSWER_LIMIT_MS)),
        ]);
        if (!answered) {
          ++unanswered;
          break;
        }
        latencies.push(Number(process.hrtime.bigint() - sent) / 1000);
      }
    }),
  );
  const elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  const alloc1 = await allocations(server.name, server.pid);
  const cpu1 = cpuSeconds(server.pid);
  const dropped = [...pages, ...idlePages].filter((p) => p.closed).length;
  const rss = rssMiB(server.pid);
  for (const page of [...pages, ...idlePages]) page.close();
  await new Promise((r) => setTimeout(r, 200)); // let the server see the pages go
  latencies.sort((a, b) => a - b);
  const requests = latencies.length;
  return {
    requests,
    reqPerSec: requests / elapsed,
    p50: percentile(latencies, 50),
    p99: percentile(latencies, 99),
    cpuUsPerRequest: ((cpu1 - cpu0) * 1e6) / Math.max(1, requests),
    allocationsPerRequest: (alloc1 - alloc0) / Math.max(1, requests),
    rssMiB: rss,
    unanswered,
    dropped,
  };
}

const CASES = [];
for (const busy of [1, 8, 100, 1000]) {
  CASES.push({ name: `echo, ${busy} pages`, type: "echo", call: "getAnalysisOptions", busy, idle: 0 });
  CASES.push({ name: `raw getAnalysisOptions, ${busy} pages`, type: "raw", call: "getAnalysisOptions", busy, idle: 0 });
}
for (const busy of [1, 8]) {
  CASES.push({ name: `raw getLayoutNames, ${busy} pages`, type: "raw", call: "getLayoutNames", busy, idle: 0 });
  CASES.push({ name: `cometd getAnalysisOptions, ${busy} pages`, type: "cometd", call: "getAnalysisOptions", busy, idle: 0 });
  CASES.push({ name: `long-polling getAnalysisOptions, ${busy} pages`, type: "long-polling", call: "getAnalysisOptions", busy, idle: 0 });
}
for (const idle of [100, 1000]) {
  CASES.push({ name: `raw getAnalysisOptions, 1 busy + ${idle} idle`, type: "raw", call: "getAnalysisOptions", busy: 1, idle });
}
// The same requests over TLS, to servers of their own with the same settings.
for (const busy of withTls ? [1, 8] : []) {
  for (const type of ["echo", "raw", "cometd"]) {
    const name = type === "echo" ? `echo over TLS, ${busy} pages` : `${type} getAnalysisOptions over TLS, ${busy} pages`;
    CASES.push({ name, type, tls: true, call: "getAnalysisOptions", busy, idle: 0 });
  }
}

// BENCH_CASES (a regular expression) runs only the cases it matches, e.g. for a profile.
if (process.env.BENCH_CASES) {
  const only = new RegExp(process.env.BENCH_CASES);
  CASES.splice(0, CASES.length, ...CASES.filter((c) => only.test(c.name)));
}
const results = Object.fromEntries(CASES.map((c) => [c.name, []]));
for (let round = 0; round < rounds; ++round) {
  const order = [...CASES].sort(() => Math.random() - 0.5);
  for (const testCase of order) {
    const result = await runCase(testCase);
    results[testCase.name].push(result);
    console.error(`round ${round + 1} ${testCase.name}: ${Math.round(result.reqPerSec)} req/s, p50 ${result.p50.toFixed(0)} us`);
  }
}
writeFileSync(resultsPath, JSON.stringify({ cases: CASES.map((c) => c.name), results }, null, 1));
process.exit(0);
