// The monitoring routes of `orlix serve`, on the wire: /healthz answers 200 while serving and
// 503 once the stop has begun (while the host still ends its operations), /api/status and
// /metrics only with `Authorization: Bearer TOKEN`, the metrics as Debian's Prometheus parser
// reads them, their counters moving with the requests made, and wrong tokens past the
// address's budget answered 429.

import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { test } from "node:test";
import { TestFrontEnd, openProject } from "./support/bayeux.mjs";
import { Orlix, waitUntil, writeScript } from "./support/orlix.mjs";

// Reads the text format with prometheus_client's own parser; prints the samples as JSON.
const PARSE = `
import json, sys
from prometheus_client.parser import text_string_to_metric_families
out = {}
for family in text_string_to_metric_families(sys.stdin.read()):
    for s in family.samples:
        key = s.name + "".join("|%s=%s" % kv for kv in sorted(s.labels.items()))
        out[key] = {"type": family.type, "value": s.value}
print(json.dumps(out))
`;

function parseMetrics(text) {
  const run = spawnSync("/usr/bin/python3", ["-c", PARSE], { input: text, encoding: "utf8" });
  assert.equal(run.status, 0, `the parser refused the text:\n${run.stderr}\n${text}`);
  return JSON.parse(run.stdout);
}

async function get(host, path, token) {
  const headers = token === undefined ? {} : { Authorization: `Bearer ${token}` };
  const response = await fetch(`${host.origin}${path}`, { headers });
  return { status: response.status, headers: response.headers, text: await response.text() };
}

// Holds the stop: when the stop error's outcome of an operation is published, the main thread
// (which ends the operations before the server stops) is kept busy for a while.
const HOLD_THE_STOP = `
connector.subscribe("/DashboardUiService/FrontEndEvent", function(text)
  if text:find("operationResult", 1, true) and text:find("HostStopping", 1, true) then
    os.execute("sleep 4")
  end
end)
`;

const host = Orlix.forSuite({ script: writeScript(HOLD_THE_STOP) });

test("status and metrics need the bearer token; the metrics parse and count the requests made", async () => {
  for (const path of ["/api/status", "/metrics"]) {
    for (const token of [undefined, "not-the-token-at-all"]) {
      const refused = await get(host, path, token);
      assert.equal(refused.status, 401, `${path} with ${token}`);
      assert.equal(refused.headers.get("www-authenticate"), "Bearer");
      assert.doesNotMatch(refused.text, /orlix_|version/);
    }
  }
  const health = await get(host, "/healthz");
  assert.equal(health.status, 200);
  assert.equal(health.text.trim(), "ok");
  assert.equal(health.headers.get("cache-control"), "no-store");

  const before = parseMetrics((await get(host, "/metrics", host.token)).text);
  assert.equal(before["orlix_refusals_total|reason=token"].value, 2);
  assert.equal(before["orlix_refusals_total|reason=token"].type, "counter");
  assert.equal(before["orlix_request_duration_seconds_count"].type, "histogram");

  const client = await new TestFrontEnd(host.cometdUrl, host.session).open(host.token);
  try {
    const project = await openProject(client);
    const failed = await client.call("ArtifactService", "getArtifact", { projectPath: project, artifactId: "nope" });
    assert.ok(failed.error, `an error reply: ${JSON.stringify(failed.raw)}`);
    await client.call("ProjectFactory", "getOpenProjects", {});
    const status = JSON.parse((await get(host, "/api/status", host.token)).text);
    assert.equal(status.pages, 1);
    assert.equal(status.bayeuxSessions, 1);
    assert.equal(status.dashboardSessions, 1);
    assert.equal(status.address, `127.0.0.1:${host.port}`);
    assert.match(status.started, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    assert.ok(status.uptimeSeconds >= 0);
    assert.match(status.version.join("\n"), /^orlix .+\nmodule dashboard_ui .+$/);

    const now = parseMetrics((await get(host, "/metrics", host.token)).text);
    const moved = (key) => (now[key]?.value ?? 0) - (before[key]?.value ?? 0);
    assert.equal(moved("orlix_handshakes_total|outcome=accepted"), 1);
    assert.equal(moved("orlix_requests_total|outcome=ok|service_call=getOpenProjects"), 2);
    assert.equal(moved("orlix_requests_total|outcome=error|service_call=getArtifact"), 1);
    assert.equal(moved("orlix_request_duration_seconds_count"), 3);
    assert.equal(now["orlix_pages_connected"].value, 1);
    assert.ok(now["orlix_open_descriptors"].value > 0);
  } finally {
    await client.close();
  }
});

test("wrong bearer tokens past the address's budget are answered 429", async () => {
  // The budget is the handshake's (16 in a minute), shared with the first test's two.
  let status = 0;
  for (let i = 0; i < 20 && status !== 429; ++i) {
    status = (await get(host, "/metrics", `wrong-${i}`)).status;
  }
  assert.equal(status, 429);
  // The right token still gets in from the same address.
  assert.equal((await get(host, "/metrics", host.token)).status, 200);
});

test("/healthz answers 503 while the host ends its operations for the stop", async () => {
  const client = await new TestFrontEnd(host.cometdUrl, host.session).open(host.token);
  try {
    const project = await openProject(client);
    const { result: artifacts } = await client.call("ArtifactService", "getArtifacts", { projectPath: project });
    await client.call(
      "ExecutionService",
      "runAnalysis",
      { projectPath: project, artifactId: artifacts.result[0].id, steps: 600, stepMillis: 100 },
      { rest: false },
    );
    assert.equal((await get(host, "/healthz")).status, 200);
    const stopped = host.stop();
    const seen = await waitUntil(
      async () => {
        const answer = await get(host, "/healthz").catch(() => undefined);
        return answer?.status === 503 ? answer : undefined;
      },
      10000,
      `no 503 before the listener closed:\n${host.output}`,
    );
    assert.equal(seen.text.trim(), "stopping");
    assert.equal(seen.headers.get("cache-control"), "no-store");
    await stopped;
    assert.equal(host.exitCode, 0, host.output);
  } finally {
    client.cometd.disconnect();
  }
});
