// The page reached as from another machine: through a TCP forwarder on another port, which is
// what an SSH tunnel (ssh -L PORT:127.0.0.1:SERVER) is to the server. The page loads by
// 127.0.0.1 and by localhost on the forwarder's port, its WebSocket goes the same way, and its
// requests are answered. A name that is not the server's (what a DNS-rebinding site sends)
// gets the refusal page that names the option allowing it.

import assert from "node:assert/strict";
import { connect, createServer } from "node:net";
import { after, before, describe, test } from "node:test";
import { chromiumForSuite } from "./support/browser.mjs";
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
