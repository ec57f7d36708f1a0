// A page opened with a view link: what the page makes of the scope the handshake names (which
// controls, which layouts, the header's words), the connection's end when the link is revoked or
// expires (in Node, with a scripted Bayeux client), and the page itself in the browser, served
// by the real host, with the scope and the refusals put into the host's replies on the way.

import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { DashboardConnection, RESPONSE_CHANNEL } from "../public/app/connection.js";
import { HostAnswers } from "../public/app/hostAnswers.js";
import { FULL_SCOPE, controlsOf, scopeOf, scopeWords, shownLayouts } from "../public/app/scope.js";
import { PageStore } from "../public/app/store.js";
import { chromiumForSuite } from "./support/browser.mjs";
import { Orlix, waitUntil } from "./support/orlix.mjs";

const words = (key) => ({ viewOnly: "View only" })[key] ?? key;
const LAYOUTS = ["Overview", "Analysis", "Reports"];

describe("what the page makes of its link's scope", () => {
  const none = { run: false, cancel: false, editLayout: false, answerHost: false };
  const all = { run: true, cancel: true, editLayout: true, answerHost: true };
  const cases = [
    { what: "a full link", reply: { kind: "full" }, controls: all, layouts: LAYOUTS, header: "" },
    { what: "a host that names no scope", reply: undefined, controls: all, layouts: LAYOUTS, header: "" },
    { what: "a view of every layout", reply: { kind: "view", grant: "g1", label: null, layouts: null }, controls: none, layouts: LAYOUTS, header: "View only" },
    { what: "a labelled view of two layouts", reply: { kind: "view", grant: "g2", label: "Team screen", layouts: ["Reports", "Analysis"] }, controls: none, layouts: ["Analysis", "Reports"], header: "View only · Team screen" },
    { what: "a view of a layout the host did not list", reply: { kind: "view", grant: "g3", label: "", layouts: ["Gone"] }, controls: none, layouts: [], header: "View only" },
    { what: "a scope of a kind the page does not know", reply: { kind: "admin" }, controls: none, layouts: LAYOUTS, header: "View only" },
  ];
  for (const { what, reply, controls, layouts, header } of cases) {
    test(what, () => {
      const scope = scopeOf(reply);
      assert.deepEqual({ ...controlsOf(scope) }, controls, "controls");
      assert.deepEqual(shownLayouts(scope, LAYOUTS), layouts, "layouts shown, in the host's order");
      assert.equal(scopeWords(scope, words), header, "the header's words");
    });
  }

  test("the store takes the scope as a named update; a view page answers no host question", async () => {
    const store = new PageStore();
    assert.equal(store.state.scope, FULL_SCOPE);
    const heard = [];
    store.subscribe((state, update) => heard.push([update, state.scope.kind]));
    const sent = [];
    const connection = { session: "S", state: "connected", sendUiEvent: async (...args) => sent.push(args), log: async () => undefined };
    const answers = new HostAnswers({ store, connection: () => connection, page: {} });
    const ask = () => answers.answer("getState", { SessionId: "S", StateString: "connection", ResolveUUID: "u1" }, { askedAt: 1, question: 7 });
    await ask();
    assert.equal(sent.length, 1, "a full page answers");
    store.scopeGranted(scopeOf({ kind: "view", grant: "g", label: null, layouts: null }));
    await ask();
    assert.equal(sent.length, 1, "a view page does not");
    assert.deepEqual(heard, [["scopeGranted", "view"]]);
  });
});

// A Bayeux client that the test answers: it records what the connection asks of it, and hands
// the connection the replies the test makes up, as the real client does (the channel's
// listeners first, then the decision on what to do next).
class ScriptedClient {
  static last = null;
  handshakes = 0;
  decisions = [];
  disconnected = false;
  #listeners = new Map();

  constructor() {
    ScriptedClient.last = this;
  }

  getTransportTypes() {
    return ["websocket"];
  }
  unregisterTransport() {}
  configure() {}
  registerExtension() {}
  findTransport() {
    return null;
  }
  getTransport() {
    return { type: "websocket" };
  }
  isDisconnected() {
    return this.disconnected;
  }
  addListener(channel, listener) {
    this.#listeners.set(channel, listener);
  }
  handshake() {
    this.handshakes++;
  }
  batch(work) {
    work();
  }
  clearSubscriptions() {}
  subscribe(channel, onMessage, done) {
    if (channel === RESPONSE_CHANNEL) this.onResponse = onMessage;
    done({ successful: true });
  }
  publish(channel, data) {
    this.published = data;
  }
  disconnect(done) {
    this.disconnected = true;
    done?.();
  }
  onTransportFailure(message, failure, handler) {
    handler({ action: failure.action, delay: 1000 });
  }

  // The host's reply on a meta channel; an unsuccessful one goes on to the decision, as in the
  // real client, with the host's advice as the client's proposal.
  reply(channel, message) {
    this.#listeners.get(channel)?.({ channel, ...message });
    if (message.successful) return;
    this.onTransportFailure(message, { action: message.advice?.reconnect ?? "retry" }, (info) => {
      this.decisions.push(info.action);
      if (info.action === "none") this.disconnected = true;
    });
  }
}

function scriptedConnection() {
  const connection = new DashboardConnection({ url: "http://127.0.0.1:9/cometd", token: "view-token", CometD: ScriptedClient });
  const states = [];
  const scopes = [];
  connection.addEventListener("statechange", (e) => states.push(e.detail.state));
  connection.addEventListener("scope", (e) => scopes.push(e.detail.scope));
  return { connection, client: ScriptedClient.last, states, scopes };
}

const WELCOME = { successful: true, ext: { dashboard: { instance: "i1", session: "S", sessionOpen: true, scope: { kind: "view", grant: "g1", label: "Wall", layouts: ["Reports"] } } } };

describe("a view link that no longer holds", () => {
  for (const [error, state, text] of [
    ["403::revoked", "revoked", "This link was revoked"],
    ["403::expired", "expired", "This link has expired"],
  ]) {
    // The client proposes to try again (no advice): the page stops all the same.
    for (const advice of [{ reconnect: "none" }, undefined]) {
      test(`${error} at the handshake (advice ${JSON.stringify(advice)}): the page stops, with no second attempt`, async () => {
        const { connection, client, states } = scriptedConnection();
        const connected = connection.connect();
        client.reply("/meta/handshake", { successful: false, error, advice });
        await assert.rejects(connected, { message: text });
        assert.deepEqual(states, [state]);
        assert.deepEqual(client.decisions, ["none"], "the client is told not to try again");
        await assert.rejects(connection.connect(), { message: text }, "nor does a new connect");
        assert.equal(client.handshakes, 1);
        await assert.rejects(connection.request("UiConfiguration", "getLayoutNames"), { message: text });
      });
    }

    test(`${error} at a live page's connect: what was pending fails with the reason, and nothing retries`, async () => {
      const { connection, client, states, scopes } = scriptedConnection();
      const connected = connection.connect();
      client.reply("/meta/handshake", WELCOME);
      await connected;
      assert.deepEqual(scopes, [scopeOf(WELCOME.ext.dashboard.scope)], "the scope is heard at the handshake");
      const pending = connection.request("UiConfiguration", "getLayoutNames", { projectPath: "/p" });
      client.reply("/meta/connect", { successful: false, error, advice: { reconnect: "none" } });
      await assert.rejects(pending, { message: text, id: `dashboard:connection:${state}` });
      assert.deepEqual(states, ["connected", state]);
      assert.deepEqual(client.decisions, ["none"]);
      // The socket's close after the refusal (or a late reply) changes nothing.
      client.reply("/meta/connect", { successful: false, failure: { websocketCode: 1000 } });
      assert.equal(connection.state, state);
      assert.equal(client.handshakes, 1);
    });
  }

  test("another refusal of the handshake is still a wrong token, which the login form may retry", async () => {
    const { connection, client, states } = scriptedConnection();
    const connected = connection.connect();
    client.reply("/meta/handshake", { successful: false, error: "403::unknown token", advice: { reconnect: "none" } });
    await assert.rejects(connected, { message: "The host refused the connection" });
    assert.deepEqual(states, ["refused"]);
    connection.connect("other-token");
    assert.equal(client.handshakes, 2);
  });
});

// The browser: the page served by the real host, whose replies to the page are rewritten on the
// page's socket: its handshake names a view scope, or is turned down as a revoked link's; the
// held /meta/connect of a live page is answered as an expired link's, then the socket closes.
const chromium = chromiumForSuite();
const WAIT = { timeout: 20000 };
const TEAM_SCREEN = { kind: "view", grant: "g1", label: "Team screen", layouts: ["Analysis", "Reports"] };
const TOKEN_KEY = "dashboard-token";
// The browser already holds a full link's token for the origin (another tab's), once, before
// the page's first load.
const OTHER_TAB_TOKEN = "full-token-of-another-tab";
const otherTabsToken = { initScript: `if (!sessionStorage.getItem("seeded")) { localStorage.setItem("${TOKEN_KEY}", "${OTHER_TAB_TOKEN}"); sessionStorage.setItem("seeded", "1"); }` };

function messagesOf(text) {
  if (typeof text !== "string") return [];
  try {
    const parsed = JSON.parse(text);
    return Array.isArray(parsed) ? parsed : [parsed];
  } catch {
    return [];
  }
}

// Rewrites the page's handshake replies: with `scope`, the reply names it; with `refuse`, the
// handshake is turned down with that error. Counts the page's handshakes and its HTTP requests
// to the host's Bayeux endpoint (a long-polling retry); end(error) answers the page's held
// /meta/connect with a link's end and closes the socket.
async function rewriteHandshakes(page, { scope = null, refuse = null }) {
  const seen = { handshakes: 0, polls: 0, end: null };
  page.on("request", (request) => {
    if (new URL(request.url()).pathname.endsWith("/cometd")) seen.polls++;
  });
  await page.routeWebSocket(/\/cometd/, (socket) => {
    const server = socket.connectToServer();
    let heldConnect = null;
    socket.onMessage((text) => {
      for (const message of messagesOf(text)) {
        if (message.channel === "/meta/handshake") seen.handshakes++;
        if (message.channel === "/meta/connect") heldConnect = message.id;
      }
      server.send(text);
    });
    server.onMessage((text) => {
      const messages = messagesOf(text);
      if (!messages.some((m) => m.channel === "/meta/handshake")) {
        socket.send(text);
        return;
      }
      for (const [i, message] of messages.entries()) {
        if (message.channel !== "/meta/handshake" || !message.successful) continue;
        if (refuse) messages[i] = { id: message.id, channel: message.channel, successful: false, error: refuse, advice: { reconnect: "none" } };
        else if (scope) message.ext.dashboard.scope = scope;
      }
      socket.send(JSON.stringify(messages));
    });
    seen.end = (error) => {
      socket.send(JSON.stringify([{ id: heldConnect, channel: "/meta/connect", successful: false, error, advice: { reconnect: "none" } }]));
      socket.close();
      server.close();
    };
  });
  return seen;
}

// What a page offers: its tabs, the header's scope words, the progress card's buttons, the
// layout editor's entry, and the tokens kept: the origin's and the tab's.
async function offered(page) {
  const progress = page.locator('[data-widget-id="analysisProgress"]');
  await progress.locator("progress").waitFor(WAIT);
  return {
    tabs: await page.locator("#layout-tabs .tab").evaluateAll((tabs) => tabs.map((tab) => tab.dataset.layout)),
    scopeWords: (await page.locator("#view-scope").isVisible()) ? await page.locator("#view-scope").textContent() : null,
    progressButtons: await progress.getByRole("button").evaluateAll((buttons) => buttons.map((b) => b.textContent).filter((text) => text !== "↻")),
    editLayout: await page.locator("#edit-layout").isVisible(),
    tokenKept: await page.evaluate((key) => ({ origin: localStorage.getItem(key), tab: sessionStorage.getItem(key) }), TOKEN_KEY),
  };
}

async function waitForNoRetry(page, seen) {
  // Longer than the client's first backoff step (1 s) and its next one.
  await page.waitForTimeout(3500);
  assert.deepEqual({ handshakes: seen.handshakes, polls: seen.polls }, { handshakes: 1, polls: 0 }, "no attempt after the refusal");
  assert.equal(await page.locator("#login-token").isVisible(), false, "no login form");
}

describe("a view link's page in the browser", { skip: chromium.skip }, () => {
  const host = Orlix.forSuite();

  // The view link's token is kept for its tab, and leaves the other tabs' full one as it was.
  test("says View only with its label, shows only its layouts and offers no run, cancel or edit; a full link's page offers them", async () => {
    const cases = [
      { scope: TEAM_SCREEN, layout: "Analysis", expected: { tabs: ["Analysis", "Reports"], scopeWords: "View only · Team screen", progressButtons: [], editLayout: false, tokenKept: { origin: OTHER_TAB_TOKEN, tab: host.token } } },
      { scope: { kind: "full" }, layout: "Overview", expected: { tabs: LAYOUTS, scopeWords: null, progressButtons: ["Run analysis", "Cancel"], editLayout: true, tokenKept: { origin: host.token, tab: null } } },
    ];
    for (const { scope, layout, expected } of cases) {
      const { page, context, problems } = await chromium.open(undefined, otherTabsToken);
      try {
        const seen = await rewriteHandshakes(page, { scope });
        await page.goto(host.pageUrl());
        await page.locator(`#grid[data-ready="${layout}"]`).waitFor(WAIT);
        if (layout !== "Analysis") {
          await page.locator('#layout-tabs .tab[data-layout="Analysis"]').click();
          await page.locator('#grid[data-ready="Analysis"]').waitFor(WAIT);
        }
        assert.deepEqual(await offered(page), expected, scope.kind);
        assert.equal(seen.handshakes, 1);
        assert.deepEqual(problems, []);
      } finally {
        await context.close();
      }
    }
  });

  test("a revoked link's handshake: the page says so, in the header too, and does not try again", async () => {
    const { page, context, problems } = await chromium.open(undefined);
    try {
      const seen = await rewriteHandshakes(page, { refuse: "403::revoked" });
      await page.goto(host.pageUrl());
      await page.locator("#notice", { hasText: "This link was revoked" }).waitFor(WAIT);
      assert.equal(await page.locator("#connection-state .state-text").textContent(), "Link revoked");
      await waitForNoRetry(page, seen);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("a live view page whose link expires says so (in German here), its cards out of use, and does not try again", async () => {
    const { page, context, problems } = await chromium.open(undefined, { locale: "de-DE", ...otherTabsToken });
    try {
      const seen = await rewriteHandshakes(page, { scope: TEAM_SCREEN });
      await page.goto(host.pageUrl());
      await page.locator('#grid[data-ready="Analysis"]').waitFor(WAIT);
      await waitUntil(() => seen.end !== null, WAIT.timeout, "no socket");
      seen.end("403::expired");
      await page.locator("#notice", { hasText: "Dieser Link ist abgelaufen" }).waitFor(WAIT);
      assert.equal(await page.locator("#grid").evaluate((grid) => grid.closest("[inert]") !== null), true, "the cards are out of use");
      await waitForNoRetry(page, seen);
      const kept = await page.evaluate((key) => [localStorage.getItem(key), sessionStorage.getItem(key)], TOKEN_KEY);
      assert.deepEqual(kept, [OTHER_TAB_TOKEN, null], "the ended link's token is not kept; the other tabs' full one is");
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});
