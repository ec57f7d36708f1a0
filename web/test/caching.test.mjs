// The page's files as a browser gets them from the real host program: coded (brotli or gzip)
// when the browser accepts it, with their cache fields; a second load of the page takes the
// vendored files from the browser's cache and revalidates the rest (304, no body) but the page
// itself, which its token keeps out of every cache, and after a file of the page changed, only
// that file comes again (with the page). Only the page says who may frame it.

import assert from "node:assert/strict";
import { cpSync, readFileSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { chromiumForSuite } from "./support/browser.mjs";
import { Orlix, buildDir, scratchFolder } from "./support/orlix.mjs";

const chromium = chromiumForSuite();
const { skip } = chromium;
const WAIT = { timeout: 20000 };
const IMMUTABLE = "public, max-age=31536000, immutable";

// An installation root of its own, whose page the test may change: the build's pieces, and a
// copy of its page.
const root = scratchFolder("dashboard-caching-");
for (const part of ["lib", "toolbox", "demo"]) symlinkSync(join(buildDir, part), join(root, part));
cpSync(join(buildDir, "www"), join(root, "www"), { recursive: true });

let host;
before(async () => {
  if (!skip) host = await Orlix.start({ args: ["--root", root] });
});
after(async () => {
  await host?.stop();
});

// Loads the page once in `page` and returns what each of its files cost on the wire:
// { path, status (as on the wire), fromCache, coding, cacheControl, etag, vary, bytes, acceptEncoding }.
async function loadPage(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Network.enable");
  const byId = new Map();
  const entryOf = (requestId) => {
    if (!byId.has(requestId)) byId.set(requestId, { bytes: 0, fromCache: false, acceptEncoding: "" });
    return byId.get(requestId);
  };
  const field = (headers, name) => headers[name] ?? headers[name.toLowerCase()] ?? "";
  // The "ExtraInfo" events carry what went on the wire (a revalidated answer is reported
  // elsewhere with its cached status); they may come before or after the others.
  cdp.on("Network.requestWillBeSent", ({ requestId, request }) => {
    entryOf(requestId).url = request.url;
  });
  cdp.on("Network.requestWillBeSentExtraInfo", ({ requestId, headers }) => {
    entryOf(requestId).acceptEncoding = field(headers, "Accept-Encoding");
  });
  cdp.on("Network.responseReceivedExtraInfo", ({ requestId, statusCode }) => {
    entryOf(requestId).wireStatus = statusCode;
  });
  cdp.on("Network.requestServedFromCache", ({ requestId }) => {
    entryOf(requestId).fromCache = true;
  });
  cdp.on("Network.responseReceived", ({ requestId, response }) => {
    const entry = entryOf(requestId);
    Object.assign(entry, {
      cachedStatus: response.status,
      fromCache: Boolean(entry.fromCache || response.fromDiskCache || response.fromMemoryCache),
      coding: field(response.headers, "Content-Encoding"),
      cacheControl: field(response.headers, "Cache-Control"),
      framePolicy: field(response.headers, "Content-Security-Policy"),
      frameOptions: field(response.headers, "X-Frame-Options"),
      etag: field(response.headers, "ETag"),
      vary: field(response.headers, "Vary"),
    });
  });
  cdp.on("Network.loadingFinished", ({ requestId, encodedDataLength }) => {
    entryOf(requestId).bytes = encodedDataLength;
  });
  await page.goto(host.pageUrl());
  await page.locator("#grid[data-ready]").waitFor(WAIT);
  await page.waitForLoadState("networkidle");
  await cdp.detach();
  const seen = new Set();
  return [...byId.values()]
    .filter((e) => e.url?.startsWith(`${host.origin}/`) && !new URL(e.url).pathname.startsWith("/cometd"))
    .map((e) => ({ ...e, path: new URL(e.url).pathname, status: e.fromCache ? e.cachedStatus : e.wireStatus }))
    .filter((e) => !seen.has(e.path) && seen.add(e.path)); // the icon is asked for twice
}

const total = (files) => files.reduce((sum, f) => sum + f.bytes, 0);

describe("the page's files in a browser", { skip }, () => {
  let context;
  before(async () => {
    context = await chromium.browser.newContext();
  });
  after(async () => {
    await context?.close();
  });

  let first;
  test("the first load gets every text file coded, with its cache fields", async () => {
    first = await loadPage(await context.newPage());
    const paths = first.map((f) => f.path);
    for (const expected of ["/", "/app/main.js", "/styles.css", "/favicon.svg"]) assert.ok(paths.includes(expected), `${expected} in ${paths}`);
    assert.ok(paths.some((p) => p.startsWith("/vendor/cometd-")), `the Bayeux client in ${paths}`);
    for (const file of first) {
      assert.equal(file.status, 200, file.path);
      assert.equal(file.fromCache, false, file.path);
      const accepts = file.acceptEncoding.split(",").map((c) => c.trim());
      assert.ok(accepts.includes(file.coding), `${file.path}: ${file.coding} for ${file.acceptEncoding}`);
      assert.equal(file.vary, "Accept-Encoding", file.path);
      assert.match(file.etag, /^"[0-9a-f]{32}-(br|gzip)"$/, file.path);
      if (file.path.startsWith("/vendor/")) assert.equal(file.cacheControl, IMMUTABLE, file.path);
      // The page's address carries its token: no cache may keep that answer.
      else if (file.path === "/") assert.equal(file.cacheControl, "no-store");
      else assert.equal(file.cacheControl, "no-cache", file.path);
      // Only the page says who may frame it, in fields a browser reads.
      assert.equal(file.framePolicy, file.path === "/" ? "frame-ancestors 'self'" : "", file.path);
      assert.equal(file.frameOptions, file.path === "/" ? "SAMEORIGIN" : "", file.path);
    }
  });

  test("a second load takes the vendored files from the cache and revalidates the rest", async () => {
    assert.ok(first, "the first load ran");
    const second = await loadPage(await context.newPage());
    for (const file of second) {
      if (file.path.startsWith("/vendor/")) assert.equal(file.fromCache, true, `${file.path} from the cache`);
      // The page with the token was never kept: it comes again in full.
      else if (file.path === "/") assert.deepEqual([file.fromCache, file.status], [false, 200]);
      else if (!file.fromCache) assert.equal(file.status, 304, file.path);
    }
    // Fields of 304s only: a small part of the first load's bytes.
    assert.ok(total(second) * 10 < total(first), `second load ${total(second)} B, first ${total(first)} B`);
  });

  test("after a file changed, only that file comes again", async () => {
    const styles = join(root, "www", "styles.css");
    writeFileSync(styles, `${readFileSync(styles, "utf8")}\n/* changed */\n`);
    // The server keeps a file once it has rested (file times advance by the clock's tick).
    await new Promise((resolve) => setTimeout(resolve, 200));
    const third = await loadPage(await context.newPage());
    const fetched = third.filter((f) => f.status === 200 && !f.fromCache).map((f) => f.path);
    assert.deepEqual(fetched, ["/", "/styles.css"]);
  });
});
