// An orderly stop of the host, on the wire: SIGTERM while an analysis runs ends the analysis
// with the host's stop error, delivers its "operationResult" to the page that started it, and
// only then closes the page's socket with 1001 ("going away"), so a page can tell a stopped
// host from a network blip.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { TestFrontEnd, openProject } from "./support/bayeux.mjs";
import { Orlix, waitUntil } from "./support/orlix.mjs";

let host;
before(async () => {
  host = await Orlix.start();
});
after(async () => {
  await host?.stop();
});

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
