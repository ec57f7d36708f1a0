// Independent Bayeux clients against the real host program: Faye's Node client (its handshake
// goes over long-polling, then it picks its own transport, and a move to WebSocket carries only
// the clientId when the token went with the handshake alone), the published client with
// WebSocket turned off (long-polling only), and the published client on WebSocket whose
// reconnects after a drop carry only its clientId. Each makes a request and reads its reply, runs an
// operation and reads its events, and loses its connections in the middle of a stream of
// events: nothing may be lost, and nothing come twice.

import assert from "node:assert/strict";
import { describe, test } from "node:test";
import faye from "faye";
import { AckExtension } from "cometd/AckExtension.js";
import { REQUEST_CHANNEL, RESPONSE_CHANNEL, TestFrontEnd, openProject } from "./support/bayeux.mjs";
import { Orlix, waitUntil, withDeadline } from "./support/orlix.mjs";
import { startRelay } from "./support/relay.mjs";
import { Waiters } from "./support/waiters.mjs";

const host = Orlix.forSuite();

let nextMessageId = Math.floor(Math.random() * 2 ** 40) * 1024;

// Faye's client speaking the dashboard's format. Two small extensions: the token in the
// handshake's ext (the usual way to authenticate a Bayeux client; with `everyMessage`, in
// every message's), and the acknowledgement extension's numbering, which Faye has no module
// for.
class FayeFrontEnd {
  constructor(url, session, token, { everyMessage = false } = {}) {
    this.session = session;
    this.client = new faye.Client(url, { timeout: 40, retry: 1 });
    this.replies = new Map();
    this.events = [];
    this.waiting = new Waiters();
    let acknowledging = false;
    let received;
    this.client.addExtension({
      outgoing: (message, callback) => {
        message.ext = { ...message.ext, ...(everyMessage || message.channel === "/meta/handshake" ? { token } : {}) };
        if (message.channel === "/meta/handshake") message.ext.ack = true;
        if (message.channel === "/meta/connect" && acknowledging && received !== undefined) message.ext.ack = received;
        callback(message);
      },
      incoming: (message, callback) => {
        if (message.channel === "/meta/handshake" && message.successful) {
          acknowledging = message.ext?.ack === true;
          this.clientId = message.clientId;
        }
        if (message.channel === "/meta/connect" && typeof message.ext?.ack === "number") received = message.ext.ack;
        callback(message);
      },
    });
  }

  async open() {
    for (const [channel, handler] of [
      [RESPONSE_CHANNEL, (data) => data && typeof data.messageId === "number" && this.replies.set(data.messageId, data)],
      [REQUEST_CHANNEL, (data) => data && typeof data.eventName === "string" && this.events.push(data)],
    ]) {
      await withDeadline(this.client.subscribe(channel, (data) => (handler(data), this.waiting.notify())), 15000, `no subscription to ${channel}`);
    }
    return this;
  }

  waitFor(check, ms, what) {
    return this.waiting.until(check, ms, what);
  }

  async call(serviceClass, serviceCall, servicePayload = {}, { rest = true } = {}) {
    const messageId = nextMessageId++;
    await withDeadline(
      this.client.publish(REQUEST_CHANNEL, { messageId, session: this.session, serviceClass, REST: rest, serviceCall, servicePayload }),
      10000,
      `publication of ${serviceCall} not acknowledged`,
    );
    const raw = await this.waitFor(() => this.replies.get(messageId), 15000, `no reply to ${serviceCall}`);
    return { raw, result: raw.payload ? JSON.parse(raw.payload) : undefined, error: raw.error ? JSON.parse(raw.error) : undefined };
  }

  event(predicate, ms, what) {
    return this.waitFor(() => this.events.find(predicate), ms, `no ${what}`);
  }

  currentClientId() {
    return this.clientId;
  }

  // The connection type Faye's dispatcher has chosen.
  connectionType() {
    return this.client._dispatcher.connectionType;
  }

  // Waits for the disconnect's answer: Faye retries a message that failed, so a disconnect
  // lost with a relay that closed would keep it (and the process) going.
  close() {
    return withDeadline(Promise.resolve(this.client.disconnect()), 5000, "disconnect not acknowledged").catch(() => undefined);
  }
}

// The published client with its acknowledgement extension, on `transports`. With
// `tokenInHandshakeOnly` the token goes with the handshake and nothing else: the session's
// clientId is what the client's later messages carry.
async function publishedFrontEnd(url, { transports, tokenInHandshakeOnly = false }) {
  const client = new TestFrontEnd(url, host.session, { transports });
  client.cometd.registerExtension("ack", new AckExtension());
  // The handshake carries the token in its own ext; the extension adds it to every connect.
  if (tokenInHandshakeOnly) client.cometd.unregisterExtension("token");
  client.currentClientId = () => client.cometd.getClientId();
  await client.open(host.token);
  assert.equal(client.cometd.getTransport().type, transports[0]);
  return client;
}

const clients = [
  { name: "Faye's Node client with the token in its handshake only", open: (url) => new FayeFrontEnd(url, host.session, host.token).open() },
  { name: "Faye's Node client with the token in every message", open: (url) => new FayeFrontEnd(url, host.session, host.token, { everyMessage: true }).open() },
  { name: "the published client on long-polling", open: (url) => publishedFrontEnd(url, { transports: ["long-polling"] }) },
  { name: "the published client with the token in its handshake only", open: (url) => publishedFrontEnd(url, { transports: ["websocket"], tokenInHandshakeOnly: true }) },
];

async function runAnalysis(client, steps, stepMillis) {
  const project = await openProject(client);
  await client.call("UiService", "subscribeToProjectEvents", { projectPath: project });
  const { result: artifacts } = await client.call("ArtifactService", "getArtifacts", { projectPath: project });
  const started = await client.call("ExecutionService", "runAnalysis", { projectPath: project, artifactId: artifacts.result[0].id, steps, stepMillis }, { rest: false });
  const { operationId } = started.result;
  const progress = () =>
    client.events.filter((e) => e.eventName === "analysisProgress" && e.eventPayload.operationId === operationId).map((e) => Math.round(e.eventPayload.percent * (steps / 100)));
  return { operationId, progress };
}

for (const { name, open } of clients) {
  describe(name, () => {
    test("a request is answered with its reply, and a failing one with its error", async () => {
      const client = await open(host.cometdUrl);
      try {
        const { result } = await client.call("ProjectFactory", "getOpenProjects", {});
        assert.ok(Array.isArray(result.result) && result.result.length > 0, JSON.stringify(result));
        const failing = await client.call("UiConfiguration", "getLayout", { projectPath: "", layoutName: "Overview" });
        assert.ok(failing.error, JSON.stringify(failing.raw));
        // Faye handshook over long-polling and moved to WebSocket on its own.
        if (client instanceof FayeFrontEnd) {
          await waitUntil(() => client.connectionType() === "websocket", 15000, `Faye's move to WebSocket (on ${client.connectionType()})`);
          const again = await client.call("ProjectFactory", "getOpenProjects", {});
          assert.deepEqual(again.result, result);
        }
      } finally {
        await client.close();
      }
    });

    test("an operation's events arrive, then its result", async () => {
      const client = await open(host.cometdUrl);
      try {
        const { operationId, progress } = await runAnalysis(client, 20, 20);
        const outcome = await client.event((e) => e.eventName === "operationResult" && e.eventPayload.operationId === operationId, 20000, "operationResult");
        assert.ok(outcome);
        assert.deepEqual(progress(), Array.from({ length: 20 }, (_, i) => i + 1));
      } finally {
        await client.close();
      }
    });

    test("its connections dropped in a stream of events: every event arrives, in order, once", async () => {
      const relay = await startRelay(host.port);
      const client = await open(relay.url);
      try {
        const clientId = client.currentClientId();
        const { operationId, progress } = await runAnalysis(client, 300, 10);
        await client.waitFor(() => (progress().length >= 60 ? true : undefined), 20000, "the first 60 events");
        const before = relay.accepted();
        relay.blip();
        await client.event((e) => e.eventName === "operationResult" && e.eventPayload.operationId === operationId, 40000, "operationResult after the drop");
        assert.deepEqual(progress(), Array.from({ length: 300 }, (_, i) => i + 1));
        assert.equal(client.currentClientId(), clientId, "the client came back to its session");
        assert.ok(relay.accepted() > before, "the drop did not break the client's connections");
      } finally {
        await client.close();
        await relay.close();
      }
    });
  });
}
