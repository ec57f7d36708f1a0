// The Node peer of the WebSocket benchmark: a Bayeux server for Node (Faye, from the page's
// development dependencies) answering the same requests as `orlix serve`. A server-side
// extension takes each publication on the request channel and delivers a reply of the same
// size as orlix's (its data as orlix gave it, with the request's messageId) on the reply
// channel to the asking client only, as orlix routes a reply by its messageId. The publication
// itself reaches no page, as orlix sends a page's publications to its bus only: the peer's
// pages subscribe to an events channel of their own (see ws_bench.mjs).
//
//   node faye_server.mjs <web folder> <reply data, a JSON file>
//
// Listens on 127.0.0.1 at a free port, mounted at /cometd, holds a /meta/connect for 30 s as
// orlix does; prints "port N" once it listens; runs until SIGINT or SIGTERM.

import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { join } from "node:path";

const [webDir, replyFile] = process.argv.slice(2);
const require = createRequire(join(webDir, "package.json"));
const faye = require("faye");

const REQUESTS = "/DashboardUiService/FrontEndEvent";
const REPLIES = "/DashboardUiService/FrontEndResponse";
const sample = JSON.parse(readFileSync(replyFile, "utf8"));

const bayeux = new faye.NodeAdapter({ mount: "/cometd", timeout: 30 });
// The engine's queue of one client, as its publications to that client go (no fan-out): the
// queue is sent on the client's socket, in its held connect's answer, or with its next connect
// (over long-polling a reply may come between two connects; handing it to the connection
// directly would drop it there).
const engine = bayeux._server._engine._engine;
function deliverTo(clientId, message) {
  if (!engine._messages.has(clientId)) engine._messages.set(clientId, []);
  engine._messages.get(clientId).push(message);
  engine.emptyQueue(clientId);
}
bayeux.addExtension({
  incoming(message, callback) {
    const id = message.channel === REQUESTS ? message.data?.messageId : undefined;
    callback(message);
    if (typeof id === "number") deliverTo(message.clientId, { channel: REPLIES, data: { ...sample, messageId: id } });
  },
});

const server = createServer();
bayeux.attach(server);
server.listen(0, "127.0.0.1", () => console.log(`port ${server.address().port}`));
for (const signal of ["SIGINT", "SIGTERM"]) process.on(signal, () => process.exit(0));
