// `orlix serve` with 1,024 descriptors, soft and hard limit alike: it fits its page bound to
// them and says so; every page up to that bound joins, and the next one is told "503" instead
// of being left unanswered in the listen queue.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { after, before, describe, test } from "node:test";
import WebSocket from "ws";
import { Orlix, withDeadline } from "./support/orlix.mjs";

function hasPrlimit() {
  try {
    execFileSync("prlimit", ["--version"], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
}

// A page as far as the bridge can tell: a WebSocket whose Bayeux handshake succeeded, keeping
// a connect held, as the page does. Resolves with "joined", or with the 503 it got instead (an
// HTTP status for the upgrade or the handshake's error); rejects on anything else.
function openPage(host, pages) {
  return withDeadline(
    new Promise((resolve, reject) => {
      const socket = new WebSocket(host.cometdUrl);
      let clientId = "";
      socket.on("unexpected-response", (_request, response) => {
        resolve(`HTTP ${response.statusCode}`);
        socket.terminate();
      });
      socket.on("error", reject);
      socket.on("open", () => {
        pages.push(socket);
        socket.send(JSON.stringify([{ id: "1", channel: "/meta/handshake", version: "1.0", supportedConnectionTypes: ["websocket"], ext: { token: host.token } }]));
      });
      socket.on("message", (data) => {
        for (const message of JSON.parse(data.toString())) {
          if (message.channel === "/meta/handshake") {
            if (!message.successful) {
              resolve(message.error);
              return;
            }
            clientId = message.clientId;
            resolve("joined");
          }
          if (message.channel === "/meta/handshake" || (message.channel === "/meta/connect" && message.successful)) {
            socket.send(JSON.stringify([{ id: "c", channel: "/meta/connect", clientId, connectionType: "websocket" }]));
          }
        }
      });
    }),
    20000,
    "a page got no answer",
  );
}

describe("1,024 descriptors", { skip: hasPrlimit() ? false : "prlimit is not installed (util-linux)" }, () => {
  let host;
  const pages = [];

  before(async () => {
    host = await Orlix.start({ launcher: ["prlimit", "--nofile=1024:1024", "--"] });
  });

  after(async () => {
    for (const socket of pages) socket.terminate();
    await host?.stop();
  });

  test("every page up to the fitted bound joins and the next one gets the 503", async () => {
    const [, fitted] = await host.waitForOutput(/may open 1024 descriptors: serving at most (\d+) pages/);
    const bound = Number(fitted);
    assert.ok(bound > 100 && bound < 1024 - 64, `a bound that leaves descriptors free: ${bound}`);
    for (let i = 0; i < bound; i++) {
      assert.equal(await openPage(host, pages), "joined", `page ${i + 1} of ${bound}`);
    }
    // With every page's socket taken the upgrade itself is refused; a page whose socket had
    // dropped would instead be refused at its handshake.
    assert.equal(await openPage(host, pages), "HTTP 503", "the page past the bound");
    assert.equal(await openPage(host, pages), "HTTP 503", "and the one after it");
    assert.match(host.output, /Refused a WebSocket upgrade: the server holds \d+ pages/);
    // The pages that joined are still served.
    assert.equal(pages.filter((socket) => socket.readyState === WebSocket.OPEN).length, bound);
    assert.ok(host.running, "the host still runs");
  });
});
