// The page reached as from another machine: through a TCP forwarder on another port, which is
// what an SSH tunnel (ssh -L PORT:127.0.0.1:SERVER) is to the server. The page loads by
// 127.0.0.1 and by localhost on the forwarder's port, its WebSocket goes the same way, and its
// requests are answered. A name that is not the server's (what a DNS-rebinding site sends)
// gets the refusal page that names the option allowing it. A page whose files come through but
// whose connection is refused (a proxy that does not pass the browser's Host on) or cut off
// says why in words, and what the user can do.

import assert from "node:assert/strict";
import { connect, createServer } from "node:net";
import { after, before, describe, test } from "node:test";
import { chromiumForSuite } from "./support/browser.mjs";
import { startForwarder as startMisconfiguredForwarder } from "./support/forwarder.mjs";
import { Orlix } from "./support/orlix.mjs";

const WAIT = { timeout: 20000 };
// Resolved by the browser to loopback, as a rebinding site's name would be.
const REBOUND_NAME = "rebound.example";
const chromium = chromiumForSuite({ args: [`--host-resolver-rules=MAP ${REBOUND_NAME} 127.0.0.1`] });
const { skip } = chromium;

// Listens on a free port of 127.0.0.1 (and the same port of ::1 where there is one, since a
// browser may try localhost there first) and pipes every connection to the server's port.
async function startForwarder(targetPort) {
  const sockets = new Set();
  const forward = (client) => {
    const server = connect(targetPort, "127.0.0.1");
    for (const socket of [client, server]) {
      sockets.add(socket);
      socket.on("close", () => sockets.delete(socket));
    }
    client.pipe(server);
    server.pipe(client);
    client.on("error", () => server.destroy());
    server.on("error", () => client.destroy());
    client.on("close", () => server.destroy());
    server.on("close", () => client.destroy());
  };
  const listen = (server, options) =>
    new Promise((resolve, reject) => {
      server.once("error", reject);
      server.listen(options, () => resolve(server.address().port));
    });
  const listeners = [createServer(forward)];
  const port = await listen(listeners[0], { port: 0, host: "127.0.0.1" });
  const ipv6 = createServer(forward);
  try {
    await listen(ipv6, { port, host: "::1", ipv6Only: true });
    listeners.push(ipv6);
  } catch {
    // No IPv6 loopback, or its port is taken: the browser falls back to 127.0.0.1.
  }
  return {
    port,
    async close() {
      for (const socket of sockets) socket.destroy();
      await Promise.all(listeners.map((listener) => new Promise((resolve) => listener.close(resolve))));
    },
  };
}

describe("the page through a tunnel", { skip }, () => {
  let host;
  let forwarder;
  before(async () => {
    host = await Orlix.start();
    forwarder = await startForwarder(host.port);
  });
  after(async () => {
    await forwarder?.close();
    await host?.stop();
  });

  const linkThrough = (name) => {
    const url = new URL(`http://${name}:${forwarder.port}/`);
    url.searchParams.set("session", host.session);
    url.searchParams.set("token", host.token);
    return url.href;
  };

  for (const name of ["127.0.0.1", "localhost"]) {
    test(`loads by ${name} on the forwarder's port, connects and is answered`, async () => {
      assert.notEqual(forwarder.port, host.port);
      const { page, context, problems, sockets } = await chromium.open(linkThrough(name));
      try {
        await page.locator('#connection-state[data-state="connected"]').waitFor(WAIT);
        // The layouts come from a request the host answered.
        await page.locator('#grid[data-ready="Overview"]').waitFor(WAIT);
        assert.deepEqual(
          await page.locator("#layout-tabs .tab").evaluateAll((tabs) => tabs.map((tab) => tab.dataset.layout)),
          ["Overview", "Analysis", "Reports"],
        );
        assert.deepEqual(sockets.map((socket) => socket.url()), [`ws://${name}:${forwarder.port}/cometd`], "the WebSocket goes through the forwarder too");
        assert.deepEqual(problems, []);
      } finally {
        await context.close();
      }
    });
  }

  test("a name that is not the server's gets the refusal page naming --allow-host", async () => {
    const { page, context, response } = await chromium.open(linkThrough(REBOUND_NAME));
    try {
      assert.equal(response.status(), 403);
      assert.equal(response.headers()["content-type"], "text/html; charset=utf-8");
      const text = await page.locator("body").innerText();
      assert.match(text, new RegExp(`${REBOUND_NAME.replace(".", "\\.")}:${forwarder.port} \\(its Host\\)`));
      assert.match(text, /--allow-host NAME/);
      assert.equal(await page.locator("#connection-state").count(), 0, "no part of the dashboard is served");
    } finally {
      await context.close();
    }
  });
});

describe("a page whose proxy does not pass its requests on as they came", { skip }, () => {
  const host = Orlix.forSuite();
  // What the browser reports of the refused or cut-off requests.
  const expectedErrors = /WebSocket connection to .* failed|Failed to load resource|net::ERR_/;

  // A proxy that does not pass the browser's Host on: the host takes the page's Origin for
  // another site's and refuses its requests (its modules, or its connection, whichever the
  // host checks), and the page says so: the status, the host's reason, the options.
  test("the Host not passed on: the refusal in words, with the host's reason and the options that allow it, not \"Connecting…\" forever", async () => {
    const forwarder = await startMisconfiguredForwarder(host.port, { mode: "host" });
    const { page, context, problems, response } = await chromium.open(`${forwarder.origin}/${new URL(host.pageUrl()).search}`, { expectedErrors });
    try {
      assert.equal(response.status(), 200, "the page itself comes through");
      const said = page.locator('#load-failure, #connection-banner[data-reason="blocked"]');
      await said.waitFor({ state: "visible", ...WAIT });
      const alert = await said.locator('[role="alert"]').textContent();
      assert.match(alert, /^(The host refused this page's files|This page's connection was refused) \(HTTP 403\)\./);
      assert.ok(alert.includes(forwarder.origin), `the refused origin is named: ${alert}`);
      assert.deepEqual(await said.locator(".banner-hint code").allTextContents(), ["--trusted-proxy ADDRESS", `--allow-origin ${forwarder.origin}`]);
      assert.match(await said.locator(".banner-hint").textContent(), /The host's log names what it refused\./);
      assert.equal(await page.locator("#connection-state").getAttribute("data-state"), "blocked");
      assert.equal(await page.locator("#connection-state .state-text").textContent(), "Connection blocked");
      assert.equal(await page.locator("#login").count() === 0 || !(await page.locator("#login").isVisible()), true, "the token is not in question");
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
      await forwarder.close();
    }
  });

  // A proxy that does not pass /cometd on: the page's files came, its connection cannot open.
  test("/cometd not passed on: the connection that cannot open in words, and the page goes on trying", async () => {
    const forwarder = await startMisconfiguredForwarder(host.port, { mode: "drop" });
    const { page, context, problems } = await chromium.open(`${forwarder.origin}/${new URL(host.pageUrl()).search}`, { expectedErrors });
    try {
      const banner = page.locator("#connection-banner");
      await banner.waitFor({ state: "visible", ...WAIT });
      assert.equal(await banner.getAttribute("data-reason"), "unreachable");
      assert.equal(
        await banner.locator('[role="alert"]').textContent(),
        "The page cannot connect to the host. The host served this page, but its connection (/cometd) opens neither as a WebSocket nor over HTTP.",
      );
      assert.match(await banner.locator(".banner-hint").textContent(), /^A proxy in front of the host may not pass the connection on/);
      assert.equal(await page.locator("#connection-state").getAttribute("data-state"), "blocked");
      assert.equal(await page.locator("main").evaluate((m) => m.inert), true, "nothing to use meanwhile");
      await banner.locator(".banner-countdown", { hasText: /Next attempt in \d+ s|Trying now…/ }).waitFor(WAIT);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
      await forwarder.close();
    }
  });
});
