// Many tabs of one browser on long-polling only (a relay in front of the host refuses every
// WebSocket upgrade, as a proxy that drops them does). The tabs share the browser's few
// connections to one host, and each tab's held /meta/connect takes one of them: were every
// connect held, the later tabs' requests would wait for a held connect to be answered. Each
// tab's first data, and a layout it is then asked for, come before one connect hold has passed.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { chromiumForSuite } from "./support/browser.mjs";
import { Orlix } from "./support/orlix.mjs";
import { startRelay } from "./support/relay.mjs";

const chromium = chromiumForSuite();
const { skip } = chromium;
// The host's connect hold (advice.timeout); what a stalled request waits for.
const HOLD = 30000;
const TABS = 8;

describe("eight tabs of one browser on long-polling", { skip }, () => {
  let host;
  let relay;

  before(async () => {
    host = await Orlix.start();
    relay = await startRelay(host.port, { refuseUpgrades: true });
  });

  after(async () => {
    await relay?.close();
    await host?.stop();
  });

  // Waits for `locator` within what is left of one hold since `since`; the milliseconds it took.
  async function withinOneHold(locator, since) {
    await locator.waitFor({ timeout: Math.max(1, since + HOLD - Date.now()) });
    return Date.now() - since;
  }

  test("each tab is answered before one connect hold has passed", async (t) => {
    const context = await chromium.browser.newContext({ viewport: { width: 1280, height: 900 }, locale: "en-US" });
    const url = new URL(host.pageUrl());
    url.port = String(relay.port);
    const pages = [];
    try {
      // One after another, so that the earlier tabs hold their connects when a later one loads.
      for (let tab = 1; tab <= TABS; ++tab) {
        const page = await context.newPage();
        pages.push(page);
        const since = Date.now();
        await page.goto(url.href, { waitUntil: "commit", timeout: HOLD });
        const took = await withinOneHold(page.locator('#grid[data-ready="Overview"]'), since);
        assert.equal(await page.locator("#connection-state").getAttribute("data-transport"), "long-polling");
        t.diagnostic(`tab ${tab}: first data after ${took} ms`);
      }
      for (const [index, page] of pages.entries()) {
        const since = Date.now();
        await page.locator('#layout-tabs .tab[data-layout="Analysis"]').click({ timeout: HOLD });
        const took = await withinOneHold(page.locator('#grid[data-ready="Analysis"]'), since);
        t.diagnostic(`tab ${index + 1}: another layout after ${took} ms`);
      }
      assert.ok(relay.upgradesRefused() >= TABS, "every tab tried the WebSocket first");
    } catch (error) {
      error.message += `\norlix:\n${host.output}`;
      throw error;
    } finally {
      await context.close();
    }
  });
});
