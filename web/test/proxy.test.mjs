// The dashboard behind a real nginx under a sub-path, configured as the remote-access guide
// says: the page loads from the proxy, connects through it, survives a reload of the proxy, and
// its requests are answered.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { chromiumForSuite } from "./support/browser.mjs";
import { Nginx, findNginx, guideBlocks } from "./support/nginx.mjs";
import { Orlix, waitUntil } from "./support/orlix.mjs";

const chromium = chromiumForSuite();
const nginxPath = findNginx();
const skip = chromium.skip || (nginxPath ? false : "nginx is not installed (apt-get install nginx, or set NGINX)");

const WAIT = { timeout: 20000 };

describe("behind nginx under /tools/dash/", { skip }, () => {
  let host;
  let proxy;

  before(async () => {
    host = await Orlix.start({ args: ["--trusted-proxy", "127.0.0.1"] });
    const [httpBlock, serverBlock] = guideBlocks();
    assert.ok(httpBlock && serverBlock, "the guide has its http and server blocks");
    proxy = await Nginx.start({ executable: nginxPath, httpBlock, serverBlock, upstreamPort: host.port });
  });

  after(async () => {
    await proxy?.stop();
    await host?.stop();
  });

  test("the page loads through the proxy, connects, survives a reload of nginx, and is answered", async () => {
    // Only uncaught errors count here: the page's console is not watched.
    const { page, context, problems, sockets } = await chromium.open(null, { expectedErrors: /.*/ });
    try {
      const address = new URL(`http://127.0.0.1:${proxy.port}/tools/dash/`);
      address.searchParams.set("session", host.session);
      address.searchParams.set("token", host.token);
      await page.goto(address.href);
      await page.locator('#connection-state[data-state="connected"]').waitFor(WAIT);
      await page.locator('#grid[data-ready="Overview"]').waitFor(WAIT);
      assert.equal(new URL(page.url()).pathname, "/tools/dash/", "the page stays under the sub-path");

      const before = sockets.length;
      proxy.reload();
      // The old worker closes the page's connection; the page comes back through a new one.
      await waitUntil(() => sockets.length > before, WAIT.timeout, "the page's new connection through the reloaded proxy");
      assert.ok(sockets[0].isClosed(), "the connection through the old worker closed");
      await page.locator('#connection-state[data-state="connected"]').waitFor(WAIT);
      await page.locator('#layout-tabs .tab[data-layout="Analysis"]').click();
      await page.locator('#grid[data-ready="Analysis"]').waitFor(WAIT);
      assert.deepEqual(problems, []);
    } catch (error) {
      error.message += `\nnginx:\n${proxy.output}\norlix:\n${host.output}`;
      throw error;
    } finally {
      await context.close();
    }
  });

  test("the sub-path without its slash is sent to the one with it", async () => {
    const response = await fetch(`http://127.0.0.1:${proxy.port}/tools/dash`, { redirect: "manual" });
    assert.equal(response.status, 301);
    assert.match(response.headers.get("location") ?? "", /\/tools\/dash\/$/);
  });
});

describe("behind nginx that keeps the sub-path, with --base-url", { skip }, () => {
  let host;
  let proxy;

  before(async () => {
    host = await Orlix.start({ args: ["--trusted-proxy", "127.0.0.1", "--base-url", "/tools/dash/"] });
    const [httpBlock, , keepingBlock] = guideBlocks();
    assert.ok(keepingBlock, "the guide has the block that keeps the sub-path");
    proxy = await Nginx.start({ executable: nginxPath, httpBlock, serverBlock: keepingBlock, upstreamPort: host.port });
  });

  after(async () => {
    await proxy?.stop();
    await host?.stop();
  });

  test("the link names the prefix; the page loads through the proxy under it, connects and is answered", async () => {
    assert.equal(new URL(host.url).pathname, "/tools/dash/");
    const { page, context } = await chromium.open(null);
    try {
      const address = new URL(`http://127.0.0.1:${proxy.port}/tools/dash/`);
      address.searchParams.set("session", host.session);
      address.searchParams.set("token", host.token);
      await page.goto(address.href);
      await page.locator('#connection-state[data-state="connected"]').waitFor(WAIT);
      await page.locator('#layout-tabs .tab[data-layout="Reports"]').click();
      await page.locator('#grid[data-ready="Reports"]').waitFor(WAIT);
      // Outside the prefix the server serves nothing, through the proxy or not.
      const outside = await fetch(`http://127.0.0.1:${host.port}/index.html`);
      assert.equal(outside.status, 404);
    } catch (error) {
      error.message += `\nnginx:\n${proxy.output}\norlix:\n${host.output}`;
      throw error;
    } finally {
      await context.close();
    }
  });
});
