// The dashboard behind a real nginx that terminates TLS, under a sub-path, configured exactly as
// the remote-access guide says (its nginx blocks and its `orlix serve` options, read from
// docs/remote.md; only the ports, the certificate, the token and the project are the test's):
// the browser reaches https://tools.example.org (mapped to this machine, the test's certificate
// accepted), the page loads, connects over WebSocket and, where the upgrade is refused on the
// way, over long-polling, survives a reload of the proxy, and its requests are answered.

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import https from "node:https";
import { after, before, describe, test } from "node:test";
import { chromiumForSuite } from "./support/browser.mjs";
import { Nginx, certificateFor, findNginx, freePort, guideBlocks, guideCommands, withLocation, withoutTestOwnOptions } from "./support/nginx.mjs";
import { Orlix, waitUntil } from "./support/orlix.mjs";
import { startRelay } from "./support/relay.mjs";

const NAME = "tools.example.org";
const chromium = chromiumForSuite({ args: [`--host-resolver-rules=MAP ${NAME} 127.0.0.1`] });
const nginxPath = findNginx();
const skip = chromium.skip || (nginxPath ? false : "nginx is not installed (apt-get install nginx, or set NGINX)");

const WAIT = { timeout: 20000 };
const [httpBlock, serverBlock, keepingLocation] = guideBlocks();
const commands = guideCommands().map(withoutTestOwnOptions);
const behindTrustedProxy = commands.find((c) => c.includes("--trusted-proxy") && !c.includes("--base-url"));
const namingTheOrigin = commands.find((c) => c.includes("--allow-origin"));
const keepingThePath = commands.find((c) => c.includes("--base-url"));

function pageAddress(proxy, host) {
  const address = new URL(`https://${NAME}:${proxy.port}/tools/dash/`);
  address.searchParams.set("session", host.session);
  address.searchParams.set("token", host.token);
  return address.href;
}

// GET through the proxy, trusting the test's certificate only.
function get(proxy, tls, path, headers = {}) {
  return new Promise((resolve, reject) => {
    const request = https.get(
      { host: "127.0.0.1", port: proxy.port, path, servername: NAME, headers: { Host: `${NAME}:${proxy.port}`, ...headers }, ca: readFileSync(tls.certificate) },
      (response) => {
        let body = "";
        response.on("data", (chunk) => (body += chunk));
        response.on("end", () => resolve({ status: response.statusCode, headers: response.headers, body }));
      },
    );
    request.on("error", reject);
  });
}

// Opens the page through `proxy` and waits until it shows its first layout over `transport`.
async function openThroughProxy(proxy, host, transport) {
  // The refused upgrades are reported; only uncaught errors count here.
  const opened = await chromium.open(null, { ignoreHTTPSErrors: true, expectedErrors: /.*/ });
  await opened.page.goto(pageAddress(proxy, host));
  await opened.page.locator('#connection-state[data-state="connected"]').waitFor(WAIT);
  await opened.page.locator("#grid[data-ready]").waitFor(WAIT);
  assert.equal(await opened.page.locator("#connection-state").getAttribute("data-transport"), transport);
  assert.equal(new URL(opened.page.url()).pathname, "/tools/dash/", "the page stays under the sub-path");
  return opened;
}

// Fails with what nginx and the host logged.
async function withLogs(proxy, host, body) {
  try {
    await body();
  } catch (error) {
    error.message += `\nnginx:\n${proxy?.output}\norlix:\n${host?.output}`;
    throw error;
  }
}

describe("behind nginx terminating TLS under /tools/dash/, as the guide writes it", { skip }, () => {
  let tls;
  before(() => {
    assert.ok(httpBlock && serverBlock && behindTrustedProxy && namingTheOrigin, "the guide has its blocks and commands");
    tls = certificateFor(NAME);
  });
  after(() => tls?.remove());

  test("over WebSocket: the page loads, connects, survives a reload of nginx, and is answered", async () => {
    const host = await Orlix.start({ args: behindTrustedProxy });
    const proxy = await Nginx.start({ executable: nginxPath, httpBlock, serverBlock, upstreamPort: host.port, tls });
    await withLogs(proxy, host, async () => {
      const { page, context, problems, sockets } = await openThroughProxy(proxy, host, "websocket");
      try {
        const before = sockets.length;
        proxy.reload();
        // The old worker closes the page's connection; the page comes back through a new one.
        await waitUntil(() => sockets.length > before, WAIT.timeout, "the page's new connection through the reloaded proxy");
        assert.ok(sockets[0].isClosed(), "the connection through the old worker closed");
        assert.match(sockets.at(-1).url(), new RegExp(`^wss://${NAME}:${proxy.port}/tools/dash/cometd`));
        await page.locator('#connection-state[data-state="connected"]').waitFor(WAIT);
        await page.locator('#layout-tabs .tab[data-layout="Analysis"]').click();
        await page.locator('#grid[data-ready="Analysis"]').waitFor(WAIT);
        assert.deepEqual(problems, []);
      } finally {
        await context.close();
      }
      const bare = await get(proxy, tls, "/tools/dash");
      assert.equal(bare.status, 301, "the sub-path without its slash is sent to the one with it");
      assert.match(bare.headers.location ?? "", /\/tools\/dash\/$/);
    }).finally(async () => {
      await proxy.stop();
      await host.stop();
    });
  });

  test("over long-polling, where the upgrade is refused between nginx and the host", async () => {
    const host = await Orlix.start({ args: behindTrustedProxy });
    const relay = await startRelay(host.port, { refuseUpgrades: true });
    const proxy = await Nginx.start({ executable: nginxPath, httpBlock, serverBlock, upstreamPort: relay.port, tls });
    await withLogs(proxy, host, async () => {
      const { page, context, problems } = await openThroughProxy(proxy, host, "long-polling");
      try {
        assert.ok(relay.upgradesRefused() > 0, "the page tried the WebSocket first");
        await page.locator('#layout-tabs .tab[data-layout="Reports"]').click();
        await page.locator('#grid[data-ready="Reports"]').waitFor(WAIT);
        assert.deepEqual(problems, []);
      } finally {
        await context.close();
      }
    }).finally(async () => {
      await proxy.stop();
      await relay.close();
      await host.stop();
    });
  });

  test("without a trusted proxy, the origin the guide names (with the proxy's port) lets the page in", async () => {
    // The origin names the proxy's port, so the proxy's port is chosen first.
    const port = await freePort();
    const args = namingTheOrigin.map((word) => (word === `https://${NAME}` ? `https://${NAME}:${port}` : word));
    const host = await Orlix.start({ args });
    const proxy = await Nginx.start({ executable: nginxPath, httpBlock, serverBlock, upstreamPort: host.port, tls, port });
    await withLogs(proxy, host, async () => {
      const { context, problems } = await openThroughProxy(proxy, host, "websocket");
      await context.close();
      assert.deepEqual(problems, []);
    }).finally(async () => {
      await proxy.stop();
      await host.stop();
    });
  });

  test("a proxy the host does not trust: the page's modules are refused with their reason in words", async () => {
    const untrusted = behindTrustedProxy.filter((word, i, all) => word !== "--trusted-proxy" && all[i - 1] !== "--trusted-proxy");
    const host = await Orlix.start({ args: untrusted });
    const proxy = await Nginx.start({ executable: nginxPath, httpBlock, serverBlock, upstreamPort: host.port, tls });
    await withLogs(proxy, host, async () => {
      const { page, context } = await chromium.open(null, { ignoreHTTPSErrors: true, expectedErrors: /.*/ });
      try {
        // The browser sends the page's origin with every module it loads (and with its
        // connection): each is refused.
        const module = page.waitForResponse((response) => /^\/tools\/dash\/app\/.*\.js$/.test(new URL(response.url()).pathname) && response.status() === 403);
        await page.goto(pageAddress(proxy, host));
        await module;
        // The answer to such a request says why, in one line the page can show (read here as
        // the browser's request gets it: the browser's own copy of a refused module's body is
        // not one a test can read reliably).
        const origin = `https://${NAME}:${proxy.port}`;
        const refused = await get(proxy, tls, "/tools/dash/app/main.js", { Origin: origin, "Sec-Fetch-Dest": "script" });
        assert.equal(refused.status, 403);
        assert.match(refused.headers["content-type"], /^text\/plain/);
        assert.match(refused.body, new RegExp(`^The dashboard server refused this request: the page's origin '${origin}' is not the address the request was sent to .*--allow-origin`));
      } finally {
        await context.close();
      }
    }).finally(async () => {
      await proxy.stop();
      await host.stop();
    });
  });
});

describe("behind nginx terminating TLS that keeps the sub-path, with --base-url", { skip }, () => {
  let tls;
  before(() => {
    assert.ok(keepingLocation && keepingThePath, "the guide has the location that keeps the sub-path and its command");
    tls = certificateFor(NAME);
  });
  after(() => tls?.remove());

  for (const transport of ["websocket", "long-polling"]) {
    test(`the link names the prefix; the page loads under it and is answered over ${transport}`, async () => {
      const host = await Orlix.start({ args: keepingThePath });
      const relay = transport === "long-polling" ? await startRelay(host.port, { refuseUpgrades: true }) : null;
      const proxy = await Nginx.start({
        executable: nginxPath,
        httpBlock,
        serverBlock: withLocation(serverBlock, keepingLocation),
        upstreamPort: relay?.port ?? host.port,
        tls,
      });
      await withLogs(proxy, host, async () => {
        assert.equal(new URL(host.url).pathname, "/tools/dash/");
        const { page, context, problems } = await openThroughProxy(proxy, host, transport);
        try {
          await page.locator('#layout-tabs .tab[data-layout="Reports"]').click();
          await page.locator('#grid[data-ready="Reports"]').waitFor(WAIT);
          assert.deepEqual(problems, []);
        } finally {
          await context.close();
        }
        // Outside the prefix the server serves nothing, through the proxy or not.
        const outside = await fetch(`http://127.0.0.1:${host.port}/index.html`);
        assert.equal(outside.status, 404);
      }).finally(async () => {
        await proxy.stop();
        await relay?.close();
        await host.stop();
      });
    });
  }
});
