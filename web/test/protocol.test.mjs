// The dashboard's wire protocol against the real host program: Bayeux over WebSocket with
// the handshake token, the request/reply and event format, operations and their
// cancellation, host actions answered by the front end, and the server's refusals.

import assert from "node:assert/strict";
import http from "node:http";
import { after, before, describe, test } from "node:test";
import WebSocket from "ws";
import { AckExtension } from "cometd/AckExtension.js";
import { REQUEST_CHANNEL, RESPONSE_CHANNEL, TestFrontEnd, openProject } from "./support/bayeux.mjs";
import { ASK_UNTIL_ANSWERED, Orlix, withDeadline, writeScript } from "./support/orlix.mjs";
import { startRelay } from "./support/relay.mjs";
import { Waiters } from "./support/waiters.mjs";

let host;
const clients = [];

async function frontEnd({ session } = {}) {
  const client = new TestFrontEnd(host.cometdUrl, session ?? host.session);
  clients.push(client);
  return client.open(host.token);
}

before(async () => {
  host = await Orlix.start();
});

after(async () => {
  await Promise.all(clients.map((c) => c.close()));
  await host?.stop();
});

describe("handshake and channels", () => {
  test("a handshake with the token is accepted and both channels can be subscribed", async () => {
    const client = await frontEnd();
    assert.ok(client.cometd.getClientId(), "the server assigned a client id");
  });

  test("a wrong or missing token is refused with 403 and no retry", async () => {
    for (const token of ["not-the-token", undefined]) {
      const client = new TestFrontEnd(host.cometdUrl, host.session);
      clients.push(client);
      const reply = await client.handshake(token);
      assert.equal(reply.successful, false, `token ${token ?? "(none)"}`);
      assert.match(reply.error, /^403:/);
      assert.equal(reply.advice?.reconnect, "none");
    }
  });

  test("browsers may subscribe only under the dashboard's prefix", async () => {
    const client = await frontEnd();
    const reply = await client.subscribe("/other/channel", () => {});
    assert.equal(reply.successful, false);
    assert.match(reply.error, /^403:/);
  });
});

describe("requests", () => {
  test("a REST request is answered with its reply as JSON text, matched by messageId", async () => {
    const client = await frontEnd();
    const project = await openProject(client);
    const { raw, result } = await client.call("UiConfiguration", "getLayoutNames", { projectPath: project });
    assert.equal(typeof raw.payload, "string", "the payload travels as JSON text");
    assert.equal(raw.error, "");
    assert.deepEqual(result, { result: ["Overview", "Analysis", "Reports"] });

    const layout = await client.call("UiConfiguration", "getLayout", { projectPath: project, layoutName: "Analysis", locale: "de_DE" });
    const content = JSON.parse(layout.result.result);
    assert.equal(content.Name, "Analysis");
    assert.equal(content.Title, "Analyse");
  });

  test("a failing request carries its error object as JSON text", async () => {
    const client = await frontEnd();
    const { raw, error } = await client.call("UiConfiguration", "getLayout", { projectPath: "", layoutName: "Overview" });
    assert.equal(raw.payload, "");
    assert.ok(error.msg || error.what, "the error object has a readable text");
    assert.match(JSON.stringify(error), /locale/);
  });

  test("a request of another session is not answered by this session's service", async () => {
    const client = await frontEnd();
    const messageId = await client.send("UiConfiguration", "getLayoutNames", { projectPath: "" }, { session: "no-such-session" });
    // A request that no handler takes is answered with messageId 0, never with ours.
    await assert.rejects(client.reply(messageId, 1500), /no reply/);
  });
});

describe("operations", () => {
  test("an analysis runs as an operation: id at once, progress events, then operationResult", async () => {
    const client = await frontEnd();
    const project = await openProject(client);
    await client.call("UiService", "subscribeToProjectEvents", { projectPath: project });
    const { result: artifacts } = await client.call("ArtifactService", "getArtifacts", { projectPath: project });
    const artifactId = artifacts.result[0].id;

    const started = await client.call("ExecutionService", "runAnalysis", { projectPath: project, artifactId, steps: 3, stepMillis: 20 }, { rest: false });
    const { operationId } = started.result;
    assert.match(operationId, /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);

    const outcome = await client.event((e) => e.eventName === "operationResult" && e.eventPayload.operationId === operationId, 15000, "operationResult");
    assert.equal(outcome.eventPayload.messageId, started.messageId);
    assert.equal(outcome.eventPayload.error, undefined);
    assert.deepEqual(JSON.parse(outcome.eventPayload.payload), { result: { artifactId, status: "completed", steps: 3 } });

    const progress = client.events.filter((e) => e.eventName === "analysisProgress" && e.eventPayload.operationId === operationId);
    assert.deepEqual(
      progress.map((e) => Math.round(e.eventPayload.percent)),
      [33, 67, 100],
    );
    assert.ok(progress.every((e) => e.eventPayload.projectPath === project));
  });

  test("a running analysis is cancelled by its id and reports the cancellation", async () => {
    const client = await frontEnd();
    const project = await openProject(client);
    await client.call("UiService", "subscribeToProjectEvents", { projectPath: project });
    const { result: artifacts } = await client.call("ArtifactService", "getArtifacts", { projectPath: project });
    const artifactId = artifacts.result[0].id;

    const started = await client.call("ExecutionService", "runAnalysis", { projectPath: project, artifactId, steps: 200, stepMillis: 50 }, { rest: false });
    const { operationId } = started.result;
    await client.event((e) => e.eventName === "analysisProgress" && e.eventPayload.operationId === operationId, 15000, "first progress");

    const cancel = await client.call("UiService", "cancelOperations", { operations: [operationId] });
    assert.deepEqual(cancel.result, { result: true });

    const cancelled = await client.event((e) => e.eventName === "analysisCancelled" && e.eventPayload.operationId === operationId, 15000, "analysisCancelled");
    assert.ok(cancelled.eventPayload.percent < 100);
    const outcome = await client.event((e) => e.eventName === "operationResult" && e.eventPayload.operationId === operationId, 15000, "operationResult");
    assert.equal(outcome.eventPayload.payload, undefined);
    assert.match(JSON.stringify(outcome.eventPayload.error), /OperationCancelled|cancel/i);

    // Cancelling again finds nothing left to cancel; a malformed id is an error.
    const again = await client.call("UiService", "cancelOperations", { operations: [operationId] });
    assert.deepEqual(again.result, { result: false });
    const malformed = await client.call("UiService", "cancelOperations", { operations: ["not-an-id"] });
    assert.equal(malformed.error.what, "invalid uuid string");
  });
});

describe("host actions", () => {
  test("an executeAction of a host script is answered with frontEndUiEvent and completes its future", async () => {
    // The script asks again every two seconds until answered, so it does not depend on when
    // this front end has subscribed.
    const script = writeScript(`
-- An answer completes the oldest pending future, so every attempt's future is watched.
local futures = {}
local function answered()
  for _, f in ipairs(futures) do
    if f.Status == "COMPLETED" then return f end
  end
end
for attempt = 1, 30 do
  futures[#futures + 1] = ui:executeAction("highlightWidget", "highlightWidget", session, 2, '["artifacts"]')
  if host.waitFor(function() return answered() ~= nil end, 2) then
    local f = answered()
    print("action status=" .. f.Status .. " value=" .. f.Value)
    break
  end
end
`);
    const scripted = await Orlix.start({ script });
    try {
      const client = new TestFrontEnd(scripted.cometdUrl, scripted.session);
      clients.push(client);
      await client.open(scripted.token);
      const action = await client.event((e) => e.eventName === "executeAction", 20000, "executeAction");
      const { ActionId, Arguments, SessionId } = action.eventPayload;
      assert.deepEqual({ ActionId, Arguments, SessionId }, { ActionId: "highlightWidget", Arguments: '["artifacts"]', SessionId: scripted.session });
      const answer = await client.call("UiService", "frontEndUiEvent", {
        sessionId: scripted.session,
        eventName: ActionId,
        timestamp: Date.now(),
        value: "artifacts",
      });
      assert.deepEqual(answer.result, { result: null });
      const line = await scripted.waitForOutput(/action status=(\S+) value=(\S+)/, 20000);
      assert.deepEqual(line.slice(1), ["COMPLETED", "artifacts"]);
    } finally {
      await scripted.stop();
    }
  });
});

describe("two pages of one session", () => {
  test("a question reaches both with one number; only the first answer reaches the host, a late or unknown one settles with a null result", async () => {
    const script = writeScript(`${ASK_UNTIL_ANSWERED}
print("ready: " .. ask(function() return ui:executeAction("ready", "ready", session, 2, '[]') end))
for _, name in ipairs({"first", "second"}) do
  local f = ui:executeAction("pick", "pick", session, 30, '["' .. name .. '"]')
  host.waitFor(function() return f.Status == "COMPLETED" end, 30)
  print(name .. " status=" .. f.Status .. " value=" .. tostring(f.Value))
end
`);
    const scripted = await Orlix.start({ script });
    const pages = [];
    try {
      for (let i = 0; i < 2; ++i) {
        const page = new TestFrontEnd(scripted.cometdUrl, scripted.session);
        pages.push(page);
        await page.open(scripted.token);
      }
      const [a, b] = pages;
      const question = (page, args, what) => page.event((e) => e.eventName === "executeAction" && e.eventPayload.ActionId === (args ? "pick" : "ready") && (!args || e.eventPayload.Arguments === args), 20000, what);
      // Answers as a page does: the question's number echoed, stamped after its publication.
      const answer = (page, event, value, number = page.extOf.get(event).question) =>
        page.call("UiService", "frontEndUiEvent", { sessionId: scripted.session, eventName: event.eventPayload.ActionId, timestamp: Math.max(Date.now(), page.extOf.get(event).published + 1), value }, { ext: { question: number } });

      // Both pages are subscribed once one of them has an attempt of "ready" to answer.
      await answer(a, await question(a, null, "ready"), "yes");
      await scripted.waitForOutput(/ready: yes/, 20000);

      const first = [await question(a, '["first"]', "the first pick at a"), await question(b, '["first"]', "the first pick at b")];
      const [number] = first.map((e, i) => pages[i].extOf.get(e).question);
      assert.ok(Number.isInteger(number) && number > 0, `question number ${number}`);
      assert.equal(b.extOf.get(first[1]).question, number, "both pages got the question with one number");

      const taken = await answer(a, first[0], "from-a");
      assert.deepEqual(taken.result, { result: null });
      assert.deepEqual((await scripted.waitForOutput(/first status=(\S+) value=(\S+)/, 20000)).slice(1), ["COMPLETED", "from-a"]);

      // The second question is pending when b's answer to the first comes late: the bridge
      // answers b itself, and the host's second future stays for an answer to it.
      const second = await question(b, '["second"]', "the second pick at b");
      assert.notEqual(b.extOf.get(second).question, number);
      for (const [late, questionNumber] of [["late-b", number], ["unknown-b", number + 1000000]]) {
        const settled = await answer(b, first[1], late, questionNumber);
        assert.deepEqual({ error: settled.raw.error, result: settled.result }, { error: "", result: { result: null } }, late);
      }
      await answer(a, await question(a, '["second"]', "the second pick at a"), "from-a-2");
      assert.deepEqual((await scripted.waitForOutput(/second status=(\S+) value=(\S+)/, 20000)).slice(1), ["COMPLETED", "from-a-2"]);
    } finally {
      await Promise.all(pages.map((p) => p.close()));
      await scripted.stop();
    }
  });
});

describe("answers and their times", () => {
  test("an answer stamped before its future was made leaves it started; a later one completes it", async () => {
    const script = writeScript(`
local f = ui:registerActionFuture("probe", session, 30)
print("probe created=" .. string.format("%d", f:getTimestamp()))
host.waitFor(function() return f.Status == "COMPLETED" end, 30)
print("probe status=" .. f.Status .. " value=" .. f.Value)
`);
    const scripted = await Orlix.start({ script });
    try {
      const client = new TestFrontEnd(scripted.cometdUrl, scripted.session);
      clients.push(client);
      await client.open(scripted.token);
      // Host code reads the creation in whole seconds: it was made within that second.
      const second = Number((await scripted.waitForOutput(/probe created=(\d+)/, 20000))[1]) * 1000;
      const answer = (timestamp, value) =>
        client.call("UiService", "frontEndUiEvent", { sessionId: scripted.session, eventName: "probe", timestamp, value });
      await answer(second - 1, "early");
      await answer(second - 600000, "much earlier");
      await answer(second + 1000, "on time");
      const line = await scripted.waitForOutput(/probe status=(\S+) value=(.*)/, 20000);
      assert.deepEqual(line.slice(1), ["COMPLETED", "on time"]);
    } finally {
      await scripted.stop();
    }
  });
});

// --- The server's refusals, at the level of HTTP and WebSocket frames --------------------------

function upgradeStatus(headers) {
  return withDeadline(
    new Promise((resolve, reject) => {
      const request = http.request({
        host: "127.0.0.1",
        port: host.port,
        path: "/cometd",
        headers: {
          Connection: "Upgrade",
          Upgrade: "websocket",
          "Sec-WebSocket-Version": "13",
          "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==",
          ...headers,
        },
      });
      request.on("response", (response) => {
        response.resume();
        resolve(response.statusCode);
      });
      request.on("upgrade", (response, socket) => {
        socket.destroy();
        resolve(response.statusCode);
      });
      request.on("error", reject);
      request.end();
    }),
    10000,
    "no answer to the upgrade",
  );
}

function openSocket(options = {}) {
  const socket = new WebSocket(`ws://127.0.0.1:${host.port}/cometd`, { origin: host.origin, ...options });
  const frames = [];
  const waiting = new Waiters();
  socket.on("message", (data) => {
    frames.push(JSON.parse(data.toString()));
    waiting.notify();
  });
  const nextFrame = (ms = 10000) => waiting.until(() => frames.shift(), ms, "no frame from the server");
  const closed = new Promise((resolve) => socket.on("close", (code) => resolve(code)));
  const opened = withDeadline(
    new Promise((resolve, reject) => {
      socket.on("open", resolve);
      socket.on("error", reject);
    }),
    10000,
    "the WebSocket did not open",
  );
  return { socket, opened, nextFrame, closed };
}

const handshakeFrame = (token) =>
  JSON.stringify([{ id: "1", channel: "/meta/handshake", version: "1.0", supportedConnectionTypes: ["websocket"], ext: { token } }]);

describe("server refusals", () => {
  test("own Host and Origin upgrade; a foreign Origin or Host is refused with 403", async () => {
    const own = `127.0.0.1:${host.port}`;
    assert.equal(await upgradeStatus({ Host: own, Origin: `http://${own}` }), 101);
    assert.equal(await upgradeStatus({ Host: own, Origin: "http://evil.example" }), 403);
    assert.equal(await upgradeStatus({ Host: own, Origin: `http://127.0.0.1:${host.port + 1}` }), 403);
    assert.equal(await upgradeStatus({ Host: `evil.example:${host.port}` }), 403);
    assert.equal(await upgradeStatus({ Host: `evil.example:${host.port}`, Origin: `http://evil.example:${host.port}` }), 403);
  });

  test("a frame larger than 1 MiB closes the WebSocket with 1009", async () => {
    const { socket, opened, closed } = openSocket();
    await opened;
    socket.send("[" + " ".repeat(1024 * 1024 + 16) + "]");
    assert.equal(await withDeadline(closed, 10000, "the socket was not closed"), 1009);
  });

  test("a garbage frame is answered with an error and the connection stays usable", async () => {
    const { socket, opened, nextFrame } = openSocket();
    await opened;
    try {
      socket.send("this is { not json");
      const answer = await nextFrame();
      const first = Array.isArray(answer) ? answer[0] : answer;
      assert.equal(first.successful, false);
      assert.match(first.error, /^400:/);

      socket.send(handshakeFrame(host.token));
      const handshake = await nextFrame();
      assert.equal(handshake[0].channel, "/meta/handshake");
      assert.equal(handshake[0].successful, true);
      assert.ok(handshake[0].clientId);
    } finally {
      socket.close();
    }
  });
});

describe("taking a page's session over", () => {
  const connectFrame = (clientId, ext) => JSON.stringify([{ id: "c", channel: "/meta/connect", clientId, connectionType: "websocket", advice: { timeout: 0 }, ...(ext ? { ext } : {}) }]);
  const messagesOf = async (nextFrame, count) => {
    const messages = [];
    while (messages.length < count) messages.push(...(await nextFrame()));
    return messages;
  };

  test("needs a page without a socket: a live page keeps its socket, token or not; a dropped one resumes with its clientId alone", async () => {
    const page = await frontEnd();
    const clientId = page.cometd.getClientId();

    // A clientId alone, or with a wrong token, from a socket that never handshook.
    for (const ext of [undefined, { token: "wrong" }, { token: host.token }]) {
      const intruder = openSocket();
      await intruder.opened;
      try {
        intruder.socket.send(connectFrame(clientId, ext));
        const [refused] = await intruder.nextFrame();
        assert.equal(refused.successful, false, JSON.stringify(ext));
        assert.equal(refused.error, "402::Unknown client");
        assert.equal(refused.advice.reconnect, "handshake");
        // The page still has its session on its socket: its replies reach it, not the intruder.
        const { result } = await page.call("ProjectFactory", "getOpenProjects", {});
        assert.ok(Array.isArray(result?.result));
        await assert.rejects(intruder.nextFrame(300), /no frame/);
      } finally {
        intruder.socket.close();
      }
    }
    assert.equal(page.cometd.getClientId(), clientId);
    assert.equal(page.cometd.isDisconnected(), false);

    // A page on a raw socket that drops without a close, while events come for it.
    const dropped = openSocket();
    await dropped.opened;
    dropped.socket.send(handshakeFrame(host.token));
    const [shake] = await dropped.nextFrame();
    assert.equal(shake.successful, true);
    dropped.socket.send(JSON.stringify([{ id: "s", channel: "/meta/subscribe", clientId: shake.clientId, subscription: REQUEST_CHANNEL }]));
    assert.equal((await dropped.nextFrame())[0].successful, true);
    dropped.socket.terminate();
    await withDeadline(dropped.closed, 10000, "the raw page's socket did not drop");

    const project = await openProject(page);
    await page.call("UiService", "subscribeToProjectEvents", { projectPath: project });
    const { result: artifacts } = await page.call("ArtifactService", "getArtifacts", { projectPath: project });
    const { result: started } = await page.call("ExecutionService", "runAnalysis", { projectPath: project, artifactId: artifacts.result[0].id, steps: 2, stepMillis: 1 }, { rest: false });
    await page.event((e) => e.eventName === "operationResult" && e.eventPayload.operationId === started.operationId, 15000, "operationResult");

    // A wrong token is refused, clientId or not.
    const wrong = openSocket();
    await wrong.opened;
    wrong.socket.send(connectFrame(shake.clientId, { token: "wrong" }));
    assert.equal((await wrong.nextFrame())[0].error, "402::Unknown client");
    wrong.socket.close();

    // Its clientId alone brings the page back to its session, with what was queued meanwhile:
    // the session was made with the token, and only its page knows the id.
    const back = openSocket();
    await back.opened;
    try {
      back.socket.send(connectFrame(shake.clientId));
      const messages = await messagesOf(back.nextFrame, 1);
      const connect = messages.find((m) => m.channel === "/meta/connect");
      assert.equal(connect?.successful, true, JSON.stringify(messages));
      assert.equal(connect.clientId, shake.clientId);
      while (!messages.some((m) => m.data?.eventName === "operationResult")) messages.push(...(await back.nextFrame()));
      const result = messages.find((m) => m.data?.eventName === "operationResult");
      assert.equal(result.data.eventPayload.operationId, started.operationId);
    } finally {
      back.socket.close();
    }
  });
});

describe("limits from the command line", () => {
  test("--max-subscriptions 1 refuses a page's second subscription with 429", async () => {
    const limited = await Orlix.start({ args: ["--max-subscriptions", "1"] });
    const socket = new WebSocket(`ws://127.0.0.1:${limited.port}/cometd`, { origin: limited.origin });
    const frames = [];
    const next = () =>
      withDeadline(
        new Promise((resolve) => {
          const poll = () => (frames.length ? resolve(frames.shift()) : setTimeout(poll, 10));
          poll();
        }),
        10000,
        "no frame from the server",
      );
    socket.on("message", (data) => frames.push(...JSON.parse(data.toString())));
    try {
      await new Promise((resolve, reject) => socket.once("open", resolve).once("error", reject));
      socket.send(handshakeFrame(limited.token));
      const { clientId } = await next();
      const subscribe = (id, subscription) =>
        socket.send(JSON.stringify([{ id, channel: "/meta/subscribe", clientId, subscription }]));
      subscribe("1", RESPONSE_CHANNEL);
      assert.equal((await next()).successful, true);
      subscribe("2", REQUEST_CHANNEL);
      const refused = await next();
      assert.equal(refused.successful, false);
      assert.equal(refused.error, "429::Too many subscriptions");
    } finally {
      socket.close();
      await limited.stop();
    }
  });
});

describe("requests nobody takes", () => {
  // Such a request is answered with messageId 0, which names no page: it must not hold its
  // page's reading until its entry expires.
  test("with --max-requests-in-flight 2, 100 requests to an unknown service class do not hold back the next", async () => {
    const limited = await Orlix.start({ args: ["--max-requests-in-flight", "2"] });
    const pages = [];
    try {
      const open = async () => {
        const page = new TestFrontEnd(limited.cometdUrl, limited.session);
        pages.push(page);
        return page.open(limited.token);
      };
      const [asker, other] = [await open(), await open()];
      const acknowledged = [];
      asker.cometd.batch(() => {
        for (let i = 0; i < 100; ++i) {
          const payload = { messageId: asker.nextId++, session: limited.session, serviceClass: "Nope", REST: true, serviceCall: "anything", servicePayload: {} };
          acknowledged.push(new Promise((resolve) => asker.cometd.publish(REQUEST_CHANNEL, payload, resolve)));
        }
      });
      const project = await openProject(other);
      // The valid request goes behind the 100, on the same page; the other page asks at the
      // same time. A deadline well below the entries' 120 s lifetime shows they held nothing.
      const [mine, theirs] = await Promise.all([
        withDeadline(asker.call("UiConfiguration", "getLayoutNames", { projectPath: project }), 20000, "the asker's valid request"),
        withDeadline(other.call("ProjectFactory", "getOpenProjects", {}), 20000, "the other page's request"),
      ]);
      assert.deepEqual(mine.result, { result: ["Overview", "Analysis", "Reports"] });
      assert.deepEqual(theirs.result, { result: [project] });
      const acks = await withDeadline(Promise.all(acknowledged), 10000, "the 100 publications' acknowledgements");
      assert.ok(acks.every((ack) => ack.successful), "every publication was taken");
      // Each page gets only its own replies (and the unroutable ones with id 0).
      const own = (page) => [...page.replies.keys()].filter((id) => id !== 0);
      assert.deepEqual(own(asker), [mine.messageId]);
      assert.ok(own(other).every((id) => id !== mine.messageId), "the other page got none of the asker's replies");
      assert.ok(own(other).includes(theirs.messageId));
    } finally {
      await Promise.all(pages.map((p) => p.close()));
      await limited.stop();
    }
  });
});

describe("many front ends", () => {
  test("50 clients at once each get only their own reply, and every event", async () => {
    const many = await Promise.all(Array.from({ length: 50 }, () => frontEnd()));
    const replies = await Promise.all(many.map((client) => client.call("UiConfiguration", "getLayoutNames", { projectPath: "" })));
    for (const [i, reply] of replies.entries()) {
      assert.deepEqual(reply.result, { result: ["Overview", "Analysis", "Reports"] }, `client ${i}`);
    }
    const ids = replies.map((reply) => reply.messageId);
    assert.equal(new Set(ids).size, 50);

    // An operation's events reach every client, and they arrive after the replies above on
    // the same channel order, so by then any stray reply of another client would be there.
    const project = await openProject(many[0]);
    await many[0].call("UiService", "subscribeToProjectEvents", { projectPath: project });
    const { result: artifacts } = await many[0].call("ArtifactService", "getArtifacts", { projectPath: project });
    const started = await many[0].call("ExecutionService", "runAnalysis", { projectPath: project, artifactId: artifacts.result[0].id, steps: 2, stepMillis: 10 }, { rest: false });
    const { operationId } = started.result;
    for (const [i, client] of many.entries()) {
      await client.event((e) => e.eventName === "operationResult" && e.eventPayload.operationId === operationId, 15000, `operationResult at client ${i}`);
      const own = i === 0 ? 5 : 1; // client 0 also made the four calls that started the run
      assert.equal(client.replies.size, own, `client ${i} saw replies that were not its own: ${[...client.replies.keys()]}`);
      assert.ok(client.replies.has(ids[i]), `client ${i} lacks its own reply`);
    }
    await Promise.all(many.map((c) => c.close()));
  });
});

describe("a page whose socket drops", () => {
  test("with the published client's acknowledgements it ends a blip with all 1,000 events, in order, once", async () => {
    const relay = await startRelay(host.port, { hostAsUpstream: true });
    const client = new TestFrontEnd(relay.url, host.session);
    clients.push(client);
    client.cometd.registerExtension("ack", new AckExtension());
    try {
      await client.open(host.token);
      const clientId = client.cometd.getClientId();
      const project = await openProject(client);
      await client.call("UiService", "subscribeToProjectEvents", { projectPath: project });
      const { result: artifacts } = await client.call("ArtifactService", "getArtifacts", { projectPath: project });
      const started = await client.call("ExecutionService", "runAnalysis", { projectPath: project, artifactId: artifacts.result[0].id, steps: 1000, stepMillis: 3 }, { rest: false });
      const { operationId } = started.result;
      const steps = () => client.events.filter((e) => e.eventName === "analysisProgress" && e.eventPayload.operationId === operationId).map((e) => Math.round(e.eventPayload.percent * 10));
      await client.waitFor(() => (steps().length >= 300 ? true : undefined), 20000, "the first 300 events");
      const socketsBeforeBlip = relay.accepted();
      relay.blip();
      await client.waitFor(() => (steps().length >= 1000 ? true : undefined), 30000, "all 1,000 events after the blip");
      await client.event((e) => e.eventName === "operationResult" && e.eventPayload.operationId === operationId, 15000, "operationResult");
      assert.deepEqual(steps(), Array.from({ length: 1000 }, (_, i) => i + 1));
      assert.equal(client.cometd.getClientId(), clientId, "the page came back to its session, not a new one");
      // Whether a connect was held when the socket dropped is chance (events answer connects
      // all the time): a new socket shows that the blip broke the connection.
      assert.ok(relay.accepted() > socketsBeforeBlip, "the blip did not break the page's connection");
    } finally {
      await client.close();
      await relay.close();
    }
  });
});

