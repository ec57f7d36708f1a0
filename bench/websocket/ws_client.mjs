// One client process of the WebSocket benchmark: a share of the pages, driven by the
// coordinator (ws_bench.mjs) over the IPC channel it was started with. The coordinator pins
// each client process to a core of its own and spreads a case's pages over them, so that no
// single client is the limit; each run reports this process's CPU beside its latencies.
//
//   node ws_client.mjs <web folder>        (started by ws_bench.mjs, never by hand)
//
// Each page sends a request and waits for its answer before the next (closed loop). Pages:
// "echo" sends the Bayeux publish frame of a request to the echo server, which writes it
// back; "raw" speaks Bayeux frames over a plain WebSocket as a page does (handshake, a
// /meta/connect held by the server, two subscriptions, publish, reply by messageId), to
// `orlix serve` or the Node peer alike; "cometd" is the published Bayeux client;
// "long-polling" is that client with WebSocket turned off (each request a POST beside the
// held connect, its reply in the connect's answer), its zero-delay timers run at once (below).
//
// Commands (each answered with {seq, ...}): open {set, kind, server, count, concurrency},
// warm {ms, call}, run {ms, call}, probe {server, call}, close {}, exit {}.

import { readFileSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const [webDir] = process.argv.slice(2);
const load = (path) => import(pathToFileURL(join(webDir, "node_modules", path)).href);
const { default: WebSocket } = await load("ws/wrapper.mjs");
const { CometD } = await load("cometd/cometd.js");
const { adapt } = await load("cometd-nodejs-client/cometd-nodejs-client.js");
adapt();

// The published client makes its sockets with `new window.WebSocket(url[, protocol])`; over
// TLS they must trust the servers' certificate, in the clear they are made as before.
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

const CALLS = {
  getAnalysisOptions: {
    serviceClass: "UiService",
    serviceCall: "getAnalysisOptions",
    servicePayload: { projectPath: "/projects/demo", artifactId: "model", artifactClass: "m" },
  },
  getLayoutNames: { serviceClass: "UiConfiguration", serviceCall: "getLayoutNames", servicePayload: { projectPath: "" } },
};

// Each process starts its ids at a random point of its own, as a page does.
let nextMessageId = Math.floor(Math.random() * 2 ** 40) * 4096;

function requestData(call, session) {
  return { messageId: ++nextMessageId, session, REST: true, ...CALLS[call] };
}

const socketOptions = (server) => ({ perMessageDeflate: false, ...(server.tls ? { ca } : {}) });

function opened(socket) {
  return new Promise((resolve, reject) => {
    socket.once("open", resolve);
    socket.once("error", reject);
  });
}

// A page speaking Bayeux frames itself. `server.subscriptions` names the two channels it
// subscribes to (the Node peer's pages take an events channel of their own, since a
// broadcast server would otherwise send each request to every page).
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
    const { bayeuxUrl, origin, token, subscriptions } = this.#server;
    this.#socket = new WebSocket(bayeuxUrl, { origin, ...socketOptions(this.#server) });
    this.#socket.on("message", (data) => this.#onFrame(data));
    this.#socket.on("close", () => (this.closed = true));
    this.#socket.on("error", () => (this.closed = true));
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
    for (const subscription of subscriptions ?? [REPLIES, REQUESTS]) {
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

// The published client sends each /meta/connect from a timer of the advice's interval (0 ms),
// which Node runs a millisecond or more later: over long-polling every reply waits for that
// connect, so the timer alone would be most of a request's time. A zero delay runs at once
// (setImmediate) here, which is what a browser's clamped timer costs at most.
function runZeroDelaysAtOnce(cometd) {
  const later = cometd.setTimeout.bind(cometd);
  const cancel = cometd.clearTimeout.bind(cometd);
  cometd.setTimeout = (task, delay) => (delay > 0 ? later(task, delay) : { immediate: setImmediate(task) });
  cometd.clearTimeout = (handle) => (handle?.immediate ? clearImmediate(handle.immediate) : cancel(handle));
}

// A page with the published Bayeux client, on `transport`. `server.subscriptions` as for
// RawPage.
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
    const { origin, token, subscriptions } = this.#server;
    for (const type of this.#cometd.getTransportTypes()) {
      if (type !== this.#transport) this.#cometd.unregisterTransport(type);
    }
    this.#cometd.configure({ url: `${origin}/cometd`, logLevel: "warn" });
    if (this.#transport === "long-polling") {
      // Every long-polling request shows the token.
      this.#cometd.registerExtension("token", { outgoing: (m) => ((m.ext = { ...m.ext, token }), m) });
      runZeroDelaysAtOnce(this.#cometd);
    }
    const shake = await new Promise((resolve) => this.#cometd.handshake({ ext: { token } }, resolve));
    if (!shake.successful) throw new Error(`handshake refused: ${shake.error}`);
    for (const channel of subscriptions ?? [REPLIES, REQUESTS]) {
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
    this.#socket = new WebSocket(this.#server.url, socketOptions(this.#server));
    this.#socket.on("message", () => {
      const answer = this.#answer;
      this.#answer = null;
      answer?.();
    });
    this.#socket.on("close", () => (this.closed = true));
    this.#socket.on("error", () => (this.closed = true));
    await opened(this.#socket);
    return this;
  }

  request(call) {
    // The bridge's session id, so that the frame is as long as the bridge's.
    const data = requestData(call, this.#server.session);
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

// Pages by set ("busy" ones run requests, "idle" ones only hold their sessions).
const sets = { busy: [], idle: [] };

// At most `concurrency` opening at once: the server counts connections that are not pages
// yet per client address, and every client process shares 127.0.0.1.
async function openPages({ set, kind, server, count, concurrency }) {
  const started = process.hrtime.bigint();
  let next = 0;
  const opener = async () => {
    while (next < count) {
      ++next;
      sets[set].push(await new PAGE_TYPES[kind](server).open());
    }
  };
  await Promise.all(Array.from({ length: Math.min(concurrency, count) }, opener));
  return { ms: Number(process.hrtime.bigint() - started) / 1e6 };
}

async function warm({ ms, call }) {
  const end = Date.now() + ms;
  await Promise.all(sets.busy.map(async (page) => { while (Date.now() < end && !page.closed) await page.request(call); }));
  return {};
}

async function run({ ms, call }) {
  const latencies = [];
  let unanswered = 0;
  const cpu0 = process.cpuUsage();
  const start = process.hrtime.bigint();
  const end = Date.now() + ms;
  await Promise.all(
    sets.busy.map(async (page) => {
      while (Date.now() < end && !page.closed) {
        const sent = process.hrtime.bigint();
        let timer;
        const answered = await Promise.race([
          page.request(call).then(() => true),
          new Promise((r) => (timer = setTimeout(() => r(false), ANSWER_LIMIT_MS))),
        ]);
        clearTimeout(timer);
        if (!answered) {
          ++unanswered;
          break;
        }
        latencies.push(Number(process.hrtime.bigint() - sent) / 1000);
      }
    }),
  );
  const elapsedUs = Number(process.hrtime.bigint() - start) / 1000;
  const cpu = process.cpuUsage(cpu0);
  return { latencies, unanswered, cpuShare: (cpu.user + cpu.system) / elapsedUs };
}

// One reply's data from a server, for the Node peer to answer with replies of its size.
async function probe({ server, call }) {
  const page = await new RawPage(server).open();
  const data = await page.request(call);
  page.close();
  return { data };
}

function close() {
  const all = [...sets.busy, ...sets.idle];
  const dropped = all.filter((p) => p.closed).length;
  for (const page of all) page.close();
  sets.busy = [];
  sets.idle = [];
  return { dropped };
}

const COMMANDS = { open: openPages, warm, run, probe, close };

process.on("message", async ({ seq, op, ...args }) => {
  if (op === "exit") process.exit(0);
  try {
    process.send({ seq, ...(await COMMANDS[op](args)) });
  } catch (error) {
    process.send({ seq, error: String(error?.stack ?? error) });
  }
});
process.send({ ready: true });
