// A test front end in Node: the real Bayeux client over WebSocket, speaking the dashboard's
// request and event format directly, so that the tests see the wire as a page does.
// Every wait has a deadline and fails with what was seen instead.

import { adapt } from "cometd-nodejs-client";
import { CometD } from "cometd";
import { withDeadline } from "./orlix.mjs";
import { Waiters } from "./waiters.mjs";

adapt();

export const REQUEST_CHANNEL = "/DashboardUiService/FrontEndEvent";
export const RESPONSE_CHANNEL = "/DashboardUiService/FrontEndResponse";

let nextBase = Math.floor(Math.random() * 2 ** 40) * 1024;

export class TestFrontEnd {
  // `transports`: the client's connection types. On long-polling every request carries the
  // token, so the token then goes with every message.
  constructor(cometdUrl, session, { transports = ["websocket"] } = {}) {
    this.session = session;
    this.cometd = new CometD();
    for (const type of this.cometd.getTransportTypes()) {
      if (!transports.includes(type)) this.cometd.unregisterTransport(type);
    }
    this.cometd.configure({ url: cometdUrl, logLevel: "warn" });
    const everyMessage = transports.includes("long-polling");
    this.cometd.registerExtension("token", {
      outgoing: (message) => {
        if ((everyMessage || message.channel === "/meta/connect") && this.token !== undefined) message.ext = { ...message.ext, token: this.token };
        return message;
      },
    });
    this.nextId = (nextBase += 1024);
    this.replies = new Map();
    this.events = [];
    // Each event's message ext (its "published" time, and a question's number).
    this.extOf = new WeakMap();
    this.waiting = new Waiters();
  }

  // Resolves with the handshake reply, successful or not. The token also goes with every
  // /meta/connect, as the page sends it, so that a connect on a new socket may resume.
  handshake(token, ms = 10000) {
    this.token = token;
    return withDeadline(
      new Promise((resolve) => {
        this.cometd.handshake({ ext: token === undefined ? {} : { token } }, (reply) => {
          if (!reply.successful) this.cometd.disconnect();
          resolve(reply);
        });
      }),
      ms,
      "no handshake reply",
    );
  }

  subscribe(channel, onMessage, ms = 10000) {
    return withDeadline(
      new Promise((resolve) => this.cometd.subscribe(channel, onMessage, (reply) => resolve(reply))),
      ms,
      `no reply to the subscription of ${channel}`,
    );
  }

  // Handshakes and subscribes to both dashboard channels; throws if either fails.
  async open(token) {
    const reply = await this.handshake(token);
    if (!reply.successful) throw new Error(`handshake refused: ${reply.error}`);
    for (const [channel, handler] of [
      [RESPONSE_CHANNEL, (m) => this.#onReply(m.data)],
      [REQUEST_CHANNEL, (m) => this.#onEvent(m.data, m.ext)],
    ]) {
      const sub = await this.subscribe(channel, handler);
      if (!sub.successful) throw new Error(`subscription to ${channel} refused: ${sub.error}`);
    }
    return this;
  }

  #onReply(data) {
    if (data && typeof data.messageId === "number") this.replies.set(data.messageId, data);
    this.waiting.notify();
  }

  #onEvent(data, ext) {
    if (data && typeof data.eventName === "string") {
      this.events.push(data);
      this.extOf.set(data, ext ?? {});
    }
    this.waiting.notify();
  }

  // Waits until check() returns something other than undefined.
  waitFor(check, ms, what) {
    return this.waiting.until(check, ms, what);
  }

  // Publishes a request and returns its messageId once the server has taken the publication;
  // `ext` goes into the Bayeux message's ext (an answer's question number).
  async send(serviceClass, serviceCall, servicePayload, { rest = true, session = this.session, ext } = {}) {
    const messageId = this.nextId++;
    const ack = await withDeadline(
      new Promise((resolve) =>
        this.cometd.publish(REQUEST_CHANNEL, { messageId, session, serviceClass, REST: rest, serviceCall, servicePayload }, ext ? { ext } : {}, resolve),
      ),
      10000,
      `publication of ${serviceCall} not acknowledged`,
    );
    if (!ack.successful) throw new Error(`publication of ${serviceCall} refused: ${ack.error}`);
    return messageId;
  }

  reply(messageId, ms = 15000) {
    return this.waitFor(() => this.replies.get(messageId), ms, `no reply to request ${messageId}`);
  }

  // Sends a request and resolves with { messageId, raw, result, error }: result is the parsed
  // payload, error the parsed error object.
  async call(serviceClass, serviceCall, servicePayload = {}, options = {}) {
    const messageId = await this.send(serviceClass, serviceCall, servicePayload, options);
    const raw = await this.reply(messageId);
    return {
      messageId,
      raw,
      result: raw.payload ? JSON.parse(raw.payload) : undefined,
      error: raw.error ? JSON.parse(raw.error) : undefined,
    };
  }

  event(predicate, ms = 15000, what = "event") {
    return this.waitFor(() => this.events.find(predicate), ms, `no ${what}; events seen: ${this.events.map((e) => e.eventName).join(", ")}`);
  }

  close() {
    return withDeadline(
      new Promise((resolve) => {
        if (this.cometd.isDisconnected()) resolve();
        else this.cometd.disconnect(() => resolve());
      }),
      5000,
      "disconnect not acknowledged",
    ).catch(() => undefined);
  }
}

export async function openProject(client) {
  const { result } = await client.call("ProjectFactory", "getOpenProjects", {});
  if (!Array.isArray(result?.result) || result.result.length === 0) throw new Error("the host has no open project");
  return result.result[0];
}
