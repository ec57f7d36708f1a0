// The page's connection module in Node against the real host program: what happens to
// requests while the host is away and when it comes back as a new instance.

import assert from "node:assert/strict";
import { join } from "node:path";
import { test } from "node:test";
import { adapt } from "cometd-nodejs-client";
import { AckExtension, CometD } from "cometd";
import { DashboardConnection } from "../public/app/connection.js";
import { Orlix, scratchFolder, waitUntil, withDeadline } from "./support/orlix.mjs";

adapt();

function connectionTo(host) {
  const connection = new DashboardConnection({ url: host.cometdUrl, token: host.token, CometD, AckExtension });
  const restarts = [];
  connection.addEventListener("restart", (e) => restarts.push(e.detail));
  return { connection, restarts };
}

// A run in progress when the host goes away ends with the host's stop error when it stops in
// order, and stays pending when it dies; either way the restarted host reports it interrupted,
// and nothing is left waiting.
for (const { how, end, error } of [
  { how: "stops", end: (host) => host.stop(), error: "The host is stopping." },
  { how: "dies", end: (host) => host.kill(), error: "The dashboard host restarted" },
]) {
  test(`the host ${how}: requests are refused at once while it is away, and its restart fails what was pending and starts a new session`, async () => {
    const tokenFile = join(scratchFolder("dashboard-connection-"), "token");
    const first = await Orlix.start({ token: null, args: ["--token-file", tokenFile] });
    let second;
    const { connection, restarts } = connectionTo(first);
    try {
      await withDeadline(connection.connect(), 10000, "no connection");
      assert.equal(connection.session, first.session, "the handshake names the host's session");
      const instance = connection.instance;
      assert.match(instance, /\S/);

      const [project] = (await connection.request("ProjectFactory", "getOpenProjects")).result;
      const [artifact] = (await connection.request("ArtifactService", "getArtifacts", { projectPath: project })).result;
      const run = connection.startOperation("ExecutionService", "runAnalysis", { projectPath: project, artifactId: artifact.id, steps: 600, stepMillis: 100 });
      const operationId = await withDeadline(run.started, 10000, "the run did not start");
      let outcome = null;
      run.done.then(
        () => (outcome = "completed"),
        (e) => (outcome = e.message),
      );

      await end(first);
      await waitUntil(() => connection.state === "reconnecting", 10000, `still ${connection.state}`);
      await assert.rejects(connection.request("ProjectFactory", "getOpenProjects"), {
        id: "dashboard:connection:lost",
        message: "Connection to the dashboard host lost — reconnecting…",
      });

      second = await Orlix.start({ token: null, args: ["--token-file", tokenFile, "--port", String(first.port)] });
      await waitUntil(() => connection.state === "connected", 40000, `not back: ${connection.state}`);
      await waitUntil(() => outcome !== null, 1000, "the run still waits");
      assert.equal(outcome, error);
      assert.notEqual(connection.instance, instance);
      assert.equal(connection.session, second.session);
      assert.deepEqual(restarts, [{ session: second.session, interrupted: [operationId] }]);
      assert.deepEqual((await connection.request("ProjectFactory", "getOpenProjects")).result, [project]);
    } finally {
      await withDeadline(connection.close(), 5000, "no disconnect").catch(() => undefined);
      await first.stop();
      await second?.stop();
    }
  });
}
