// An orderly stop of the host, on the wire: SIGTERM while an analysis runs ends the analysis
// with the host's stop error, delivers its "operationResult" to the page that started it, and
// only then closes the page's socket with 1001 ("going away"), so a page can tell a stopped
// host from a network blip.

import assert from "node:assert/strict";
import { execSync } from "node:child_process";
import { test } from "node:test";
import { REQUEST_CHANNEL, RESPONSE_CHANNEL, TestFrontEnd, openProject } from "./support/bayeux.mjs";
import { Orlix, waitUntil, withDeadline } from "./support/orlix.mjs";

const host = Orlix.forSuite();

test("SIGTERM with a running analysis: its operationResult with the stop error, then a 1001 close", async () => {
  const client = await new TestFrontEnd(host.cometdUrl, host.session).open(host.token);
  // What the page sees, in order: the outcome (from the subscription) and the socket's close.
  const seen = [];
  client.cometd.addListener("/meta/connect", (message) => {
    const code = message.failure?.websocketCode;
    if (!message.successful && code !== undefined) seen.push({ close: code });
  });
  try {
    const project = await openProject(client);
    await client.call("UiService", "subscribeToProjectEvents", { projectPath: project });
    const { result: artifacts } = await client.call("ArtifactService", "getArtifacts", { projectPath: project });
    const artifactId = artifacts.result[0].id;
    const started = await client.call("ExecutionService", "runAnalysis", { projectPath: project, artifactId, steps: 600, stepMillis: 100 }, { rest: false });
    const { operationId } = started.result;
    await client.event((e) => e.eventName === "analysisProgress" && e.eventPayload.operationId === operationId, 15000, "first progress");
    client.event((e) => e.eventName === "operationResult" && e.eventPayload.operationId === operationId, 30000, "operationResult").then(
      (event) => seen.push({ result: event.eventPayload }),
      () => undefined,
    );

    await host.stop();
    assert.equal(host.exitCode, 0, host.output);
    await waitUntil(() => seen.some((s) => s.close !== undefined), 10000, `no close seen: ${JSON.stringify(seen)}`);

    assert.equal(seen.length, 2, `${JSON.stringify(seen)}\n${host.output}`);
    const [outcome, close] = seen;
    assert.ok(outcome.result, `the outcome did not come before the close: ${JSON.stringify(seen)}`);
    assert.equal(outcome.result.messageId, started.messageId);
    assert.equal(outcome.result.error.id, "alm:project_except:HostStopping");
    assert.equal(close.close, 1001);
  } finally {
    client.cometd.disconnect();
  }
});

// A page that keeps only what this test needs of the broad events it gets (their count), so
// that a thousand of them hold the backlog of a stop without holding the test's memory.
class CountingPage {
  constructor(host) {
    this.client = new TestFrontEnd(host.cometdUrl, host.session);
    this.started = new Set(); // the messageIds of its operations
    this.results = new Set(); // the messageIds of the operationResults of those
    this.broad = 0; // other events
    this.close = undefined; // the close code of its socket
    this.client.cometd.addListener("/meta/connect", (message) => {
      const code = message.failure?.websocketCode;
      if (!message.successful && code !== undefined) this.close ??= code;
    });
  }

  async open(token) {
    const reply = await this.client.handshake(token);
    if (!reply.successful) throw new Error(`handshake refused: ${reply.error}`);
    const replies = new Map();
    this.waitReplies = replies;
    const subscriptions = [
      [RESPONSE_CHANNEL, (m) => replies.get(m.data?.messageId)?.()],
      [REQUEST_CHANNEL, (m) => this.#onEvent(m.data)],
    ];
    for (const [channel, handler] of subscriptions) {
      const sub = await this.client.subscribe(channel, handler);
      if (!sub.successful) throw new Error(`subscription to ${channel} refused: ${sub.error}`);
    }
  }

  #onEvent(data) {
    if (data?.eventName === "operationResult" && this.started.has(data.eventPayload?.messageId)) {
      this.results.add(data.eventPayload.messageId);
    } else {
      ++this.broad;
    }
  }

  // Starts an analysis that would run for a quarter of an hour; resolves once it has its
  // operation id.
  async startAnalysis(project, artifactId) {
    const messageId = this.client.nextId++;
    this.started.add(messageId);
    const answered = new Promise((resolve) => this.waitReplies.set(messageId, resolve));
    const servicePayload = { projectPath: project, artifactId, steps: 1000, stepMillis: 1000 };
    const payload = { messageId, session: this.client.session, serviceClass: "ExecutionService", REST: false, serviceCall: "runAnalysis", servicePayload };
    const ack = await withDeadline(new Promise((resolve) => this.client.cometd.publish(REQUEST_CHANNEL, payload, resolve)), 30000, "publication not acknowledged");
    if (!ack.successful) throw new Error(`runAnalysis refused: ${ack.error}`);
    await withDeadline(answered, 60000, `no reply to runAnalysis ${messageId}`);
  }
}

// Pages in groups, so that the host is not asked a thousand handshakes in one burst.
async function inGroups(items, size, action) {
  for (let i = 0; i < items.length; i += size) await Promise.all(items.slice(i, i + size).map(action));
}

// A sanitizer build runs fewer analyses per page (DASHBOARD_STOP_ANALYSES): it publishes their
// results slower than the program waits for them at its stop.
const kPerPage = Number(process.env.DASHBOARD_STOP_ANALYSES ?? 10);

test(`SIGTERM with 1,000 pages running ${kPerPage} analyses each: every page gets its own results, then a 1001 close`, { timeout: 200000 }, async (t) => {
  const kPages = 1000;
  const softLimit = Number(execSync("ulimit -n", { shell: "/bin/sh" }).toString().trim());
  if (softLimit < kPages + 512) {
    t.skip(`the descriptor limit (${softLimit}) is below ${kPages + 512}`);
    return;
  }
  const loaded = await Orlix.start();
  const pages = Array.from({ length: kPages }, () => new CountingPage(loaded));
  try {
    // Fewer at once than the connections one address may have waiting to become pages.
    await inGroups(pages, 50, (page) => page.open(loaded.token));
    const asker = await new TestFrontEnd(loaded.cometdUrl, loaded.session).open(loaded.token);
    const project = await openProject(asker);
    await asker.close();
    await inGroups(pages, 100, async (page) => {
      for (let i = 0; i < kPerPage; ++i) await page.startAnalysis(project, "controller");
    });

    // Each result goes to every page: with 10 analyses a page, ten million deliveries at the stop.
    const signalled = Date.now();
    await loaded.stop();
    const stopMs = Date.now() - signalled;
    assert.equal(loaded.exitCode, 0, loaded.output);
    await waitUntil(() => pages.every((page) => page.close !== undefined), 60000, "not every page saw its socket close").catch(() => undefined);
    const closedMs = Date.now() - signalled;

    const own = pages.reduce((sum, page) => sum + page.results.size, 0);
    const broad = pages.reduce((sum, page) => sum + page.broad, 0);
    const closes = {};
    for (const page of pages) closes[page.close ?? "none"] = (closes[page.close ?? "none"] ?? 0) + 1;
    t.diagnostic(`exit ${stopMs} ms after SIGTERM, every page closed ${closedMs} ms after it; ${own} own results and ${broad} broad events reached the pages; closes ${JSON.stringify(closes)}`);
    const short = pages.filter((page) => page.results.size !== kPerPage);
    assert.equal(short.length, 0, `${short.length} pages lack some of their own results: ${own} of ${kPages * kPerPage} arrived`);
    assert.deepEqual(closes, { 1001: kPages }, "every page's socket closes with 1001");
  } finally {
    for (const page of pages) page.client.cometd.disconnect();
    await loaded.stop();
  }
});
