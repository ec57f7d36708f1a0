// The dashboard over TLS, with a certificate the test makes as the remote-access guide says:
// the published Bayeux client over wss:// runs the request and event test it runs over ws://,
// the page in Chromium connects over wss://, and a start with a wrong key or a missing file
// stops with its error.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import WebSocket from "ws";
import { NO_CHROMIUM, findChromium, launchChromium, openPage } from "./support/browser.mjs";
// First: its Node adapter makes `window`.
import { TestFrontEnd, openProject } from "./support/bayeux.mjs";
import { Orlix, writeScript } from "./support/orlix.mjs";

const chromiumPath = findChromium();
const WAIT = { timeout: 20000 };

const scratch = mkdtempSync(join(tmpdir(), "dashboard-tls-"));
const file = (name) => join(scratch, name);
// The guide's command for a self-signed certificate, and a key of another certificate.
execFileSync("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout", file("key.pem"), "-out", file("cert.pem")], { stdio: "ignore" });
execFileSync("openssl", ["genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", file("other-key.pem")], { stdio: "ignore" });
const certificate = readFileSync(file("cert.pem"));
const tlsArgs = ["--certfile", file("cert.pem"), "--keyfile", file("key.pem")];

// The published client makes its sockets with the page-side WebSocket class (window.WebSocket,
// which its Node adapter provides); these trust the test's certificate.
class TrustingWebSocket extends WebSocket {
  constructor(url, protocols) {
    super(url, protocols, { ca: certificate });
  }
}

after(() => rmSync(scratch, { recursive: true, force: true }));

describe("the Bayeux client over wss://", () => {
  let host;
  let saved;
  before(async () => {
    saved = globalThis.window.WebSocket;
    globalThis.window.WebSocket = TrustingWebSocket;
    host = await Orlix.start({ args: tlsArgs });
  });
  after(async () => {
    await host?.stop();
    globalThis.window.WebSocket = saved;
  });

  test("the printed link is https and the page is served over TLS", async () => {
    assert.match(host.url, /^https:\/\/127\.0\.0\.1:\d+\//);
    const html = execFileSync("openssl", ["s_client", "-connect", `127.0.0.1:${host.port}`, "-quiet", "-verify_return_error", "-CAfile", file("cert.pem")], {
      input: `GET / HTTP/1.1\r\nHost: 127.0.0.1:${host.port}\r\nConnection: close\r\n\r\n`,
      encoding: "utf8",
      stdio: ["pipe", "pipe", "ignore"],
    });
    assert.match(html, /^HTTP\/1\.1 200/);
  });

  test("a request is answered and an operation's events arrive", async () => {
    const client = await new TestFrontEnd(host.cometdUrl, host.session).open(host.token);
    try {
      const project = await openProject(client);
      const { result } = await client.call("UiConfiguration", "getLayoutNames", { projectPath: project });
      assert.deepEqual(result, { result: ["Overview", "Analysis", "Reports"] });
      await client.call("UiService", "subscribeToProjectEvents", { projectPath: project });
      await client.send("ExecutionService", "runAnalysis", { projectPath: project, artifactId: "controller", steps: 3, stepMillis: 10 }, { rest: false });
      const done = await client.event((e) => e.eventName === "operationResult", 20000, "the operation's result");
      assert.equal(typeof done.eventPayload.operationId, "string");
      assert.ok(client.events.some((e) => e.eventName === "analysisProgress"), "progress events arrived");
    } finally {
      await client.close();
    }
  });
});

describe("the page over wss://", { skip: chromiumPath ? false : NO_CHROMIUM }, () => {
  test("the page in Chromium loads over https and connects over wss", async () => {
    const host = await Orlix.start({ args: tlsArgs });
    const browser = await launchChromium(chromiumPath);
    try {
      const { page, sockets } = await openPage(browser, host.pageUrl(), { ignoreHTTPSErrors: true });
      await page.locator('#connection-state[data-state="connected"]').waitFor(WAIT);
      await page.locator('#grid[data-ready="Overview"]').waitFor(WAIT);
      const urls = sockets.map((socket) => socket.url());
      assert.ok(urls.length > 0 && urls.every((url) => url.startsWith("wss://")), urls.join(", "));
    } finally {
      await browser.close();
      await host.stop();
    }
  });
});

describe("TLS off loopback", () => {
  // Binds every address of this machine; the test talks to 127.0.0.1 only.
  test("no warning that the token crosses the network in the clear", async () => {
    const host = await Orlix.start({ args: [...tlsArgs, "--ip", "0.0.0.0"] });
    try {
      assert.match(host.url, /^https:\/\/127\.0\.0\.1:/);
      await host.waitForOutput(/serving the project/);
      assert.doesNotMatch(host.output, /warning/);
    } finally {
      await host.stop();
    }
    const clear = await Orlix.start({ args: ["--ip", "0.0.0.0"] });
    try {
      await clear.waitForOutput(/serving the project/);
      assert.match(clear.output, /warning: serving on 0\.0\.0\.0 without TLS/);
    } finally {
      await clear.stop();
    }
  });
});

describe("a TLS configuration that cannot be used", () => {
  // Exit code 1 for a start that fails, 2 for a command line that is wrong.
  for (const [name, args, message, code] of [
    ["a key of another certificate", ["--certfile", file("cert.pem"), "--keyfile", file("other-key.pem")], /does not match the certificate/, 1],
    ["a missing certificate file", ["--certfile", file("none.pem"), "--keyfile", file("key.pem")], /certificate file .*none\.pem/, 1],
    ["a certificate without its key", ["--certfile", file("cert.pem")], /--certfile needs its key: --keyfile FILE/, 2],
  ]) {
    test(`${name} stops the start with its error`, async () => {
      await assert.rejects(Orlix.start({ args }), (error) => {
        assert.match(error.message, message);
        assert.match(error.message, new RegExp(`orlix ended \\(${code}\\)`));
        return true;
      });
    });
  }
});
