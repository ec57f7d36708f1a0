// The page where WebSocket upgrades do not get through (a proxy that drops them), in Chromium
// against the real host program behind a relay that refuses every upgrade: the page falls back
// to long-polling and says so, works, follows the host through a stop and a restart, and tries
// WebSocket again when it reconnects.

import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { chromiumForSuite } from "./support/browser.mjs";
import { Orlix, scratchFolder, waitUntil } from "./support/orlix.mjs";
import { startRelay } from "./support/relay.mjs";

const chromium = chromiumForSuite();
const { skip } = chromium;
const WAIT = { timeout: 20000 };
// The page's backoff tops out at 15 s between attempts.
const RECONNECT = { timeout: 40000 };

const scratch = scratchFolder("dashboard-fallback-");

function layoutScript(name) {
  const file = join(scratch, `${name}.json`);
  const layout = {
    Name: name,
    Title: name,
    Widgets: [
      {
        Id: "count",
        Kind: "metric",
        Title: "Artifacts",
        Position: { X: 0, Y: 0, W: 3, H: 2 },
        Data: { serviceClass: "ProjectService", serviceCall: "getProjectInfo", field: "artifactCount" },
      },
    ],
  };
  writeFileSync(file, JSON.stringify({ entries: [{ content: { Layouts: [{ content: layout }] } }] }));
  const script = join(scratch, `${name}.lua`);
  writeFileSync(script, `dashboard.internal.UiConfiguration():setLayoutConfigFile(serve.project, ${JSON.stringify(file)})\n`);
  return script;
}

describe("a page whose WebSocket upgrades are refused on the way", { skip }, () => {
  test("goes on over long-polling and names it, works, and survives the host's stop and restart", async () => {
    const tokenFile = join(scratch, "token");
    const first = await Orlix.start({ token: null, args: ["--token-file", tokenFile], script: layoutScript("First") });
    let second;
    const relay = await startRelay(first.port, { refuseUpgrades: true });
    // Each refused upgrade, and each request while the host is away, is reported.
    const { page, context, problems } = await chromium.open(null, { expectedErrors: /WebSocket connection to .* failed|Failed to load resource/ });
    const state = page.locator("#connection-state");
    try {
      const url = new URL(first.pageUrl());
      url.port = String(relay.port);
      await page.goto(url.href);
      await page.locator('#grid[data-ready="First"]').waitFor(WAIT);
      await page.locator('#connection-state[data-state="connected"]').waitFor(WAIT);
      assert.equal(await state.getAttribute("data-transport"), "long-polling");
      assert.equal(await state.locator(".state-text").textContent(), "Connected (long-polling)");
      assert.match(await state.getAttribute("title"), /WebSocket/);
      assert.ok(relay.upgradesRefused() > 0, "the page never tried the WebSocket");
      assert.match(await page.locator('[data-widget-id="count"] .metric-value').textContent(), /^\d+$/);

      const refusedBefore = relay.upgradesRefused();
      await first.stop();
      const banner = page.locator("#connection-banner");
      await banner.waitFor({ state: "visible", ...WAIT });
      assert.equal(await banner.getAttribute("data-reason"), "stopped", "the stop's answer tells the page the host stopped");

      second = await Orlix.start({ token: null, args: ["--token-file", tokenFile, "--port", String(first.port)], script: layoutScript("Second") });
      await page.locator('#connection-state[data-state="connected"]').waitFor(RECONNECT);
      await banner.waitFor({ state: "hidden", ...WAIT });
      await page.locator('#grid[data-ready="Second"]').waitFor(WAIT);
      assert.match(await page.locator('[data-widget-id="count"] .metric-value').textContent(), /^\d+$/);
      assert.equal(await state.getAttribute("data-transport"), "long-polling");
      await waitUntil(() => relay.upgradesRefused() > refusedBefore, WAIT.timeout, "the page did not try the WebSocket again");
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
      await relay.close();
      await first.stop();
      await second?.stop();
    }
  });
});
