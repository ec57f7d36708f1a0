// The page's link to the dashboard host: a Bayeux client over WebSocket that sends requests
// on the front-end event channel, matches the replies that come back on the response channel,
// and hands every host event to its listeners.
//
// Events reach every subscribed page. A reply goes to the page that sent its request; only
// when the host cannot tell (an id it never saw, or one that two pages used) does it reach
// every subscribed page, so a page still keeps only the replies whose "messageId" is its own.
// It starts its numbers at a random point so that two pages do not pick the same ones.
//
// The link survives its host: the client retries with a capped backoff, and the Bayeux
// acknowledgement extension makes a page that comes back within its session's lifetime get
// every message once, in order. The handshake reply names the host's current dashboard
// session and its instance (one per start of the host): a new instance means the host
// restarted, so what was pending fails at once and the page starts over ("restart" event);
// the same instance asking for a new handshake means the page missed what happened meanwhile
// ("resync" event).
//
// The handshake names the session of the page's address, and the reply says whether the host
// still serves it ("sessionOpen"): a link from before a restart names a session that is gone,
// and the page then takes the one the host names ("sessionreplaced" event) rather than asking
// in a session no one answers.
//
// Times are the host's: every message the host sends carries the host's time of its
// publication ("ext": {"published": ms}), and the Bayeux time-synchronisation extension
// estimates the host's clock from the handshake and every connect. An answer to a question of
// host code is stamped in the host's time, and at least a millisecond after the question was
// sent, so the host takes it for an answer given after the question however fast the page
// answers and whatever the page's own clock says. A question carries its identity
// ("ext": {"question": N}), which the answer's publication carries back, so that the host can
// tell which question an answer is for when several pages answer the same one.
//
// The handshake reply says what the page's link lets it do ("scope" event). A view link that
// was revoked or that expired is turned down for good, at the handshake or at a connect of the
// live page ("403::revoked", "403::expired"): the page stops there, with no further attempt.

import { scopeOf } from "./scope.js";

export const REQUEST_CHANNEL = "/DashboardUiService/FrontEndEvent";
export const RESPONSE_CHANNEL = "/DashboardUiService/FrontEndResponse";

// The host's refusals of a link that no longer holds, and the state each leaves the page in.
const ENDED_LINKS = { "403::revoked": "revoked", "403::expired": "expired" };
// The states that say why a request cannot be sent; any other says the link is down.
const STATES_WITH_TEXTS = ["refused", "blocked", "revoked", "expired"];

const DEFAULT_TIMEOUT_MS = 30000;
// Retries after 1 s, 2 s, 3 s … up to 15 s between attempts.
const BACKOFF_STEP_MS = 1000;
const MAX_BACKOFF_MS = 15000;
// An orderly stop of the host closes the socket with "going away".
const GOING_AWAY = 1001;
// The host's error of a call that the host's stop ended.
const HOST_STOPPING_ID = "alm:project_except:HostStopping";

// The client reports a socket's close code only to a request that was waiting on that socket,
// and between two /meta/connect requests none is. The page must know every close that says
// the host stopped, so the sockets are watched where the client makes them: its global
// WebSocket class is wrapped once, and every live connection hears of a "going away".
const stopListeners = new Set();

function watchSockets() {
  const scope = globalThis.window ?? globalThis;
  const Native = scope.WebSocket;
  if (!Native || Native.watchedForStops) return;
  scope.WebSocket = class extends Native {
    static watchedForStops = true;

    constructor(...args) {
      super(...args);
      this.addEventListener("close", (event) => {
        if (event.code === GOING_AWAY) for (const listener of stopListeners) listener();
      });
    }
  };
}

// The texts this module shows, by key; the page passes its own (localised) ones.
const defaultTexts = {
  connectionLost: "Connection to the dashboard host lost — reconnecting…",
  hostRestarted: "The dashboard host restarted",
  connectionClosed: "The connection was closed",
  refused: "The host refused the connection",
  revoked: "This link was revoked",
  expired: "This link has expired",
  blocked: "The host, or a proxy before it, refuses this page's connection",
};

// The error object of a failed request or operation: "id" (a message identifier, may be
// empty), "msg" (a readable text, may be empty) and "what" (the exception's own text).
export class RequestError extends Error {
  constructor(details, fallback = "Request failed") {
    const info = details && typeof details === "object" ? details : { what: String(details ?? "") };
    super(info.msg || info.what || info.id || fallback);
    this.name = "RequestError";
    this.id = info.id ?? "";
    this.msg = info.msg ?? "";
    this.what = info.what ?? "";
  }
}

function parseJsonText(text, what) {
  try {
    return JSON.parse(text);
  } catch {
    throw new RequestError({ what: `The host sent ${what} that is not JSON` });
  }
}

// The host's time of a message's publication; the page's estimate of the host's clock for a
// message without one.
function publishedOf(message, fallback) {
  const published = message?.ext?.published;
  return Number.isFinite(published) ? published : fallback();
}

// The identity of a question of host code, as the host numbers them; null for other events.
function questionOf(message) {
  const question = message?.ext?.question;
  return Number.isSafeInteger(question) && question > 0 ? question : null;
}

function randomStartId() {
  // Below 2^52 leaves room for counting up without leaving the exact integers (2^53).
  const words = new Uint32Array(2);
  globalThis.crypto.getRandomValues(words);
  return (words[0] % 0x100000) * 0x100000000 + words[1] + 1;
}

// States: "connecting" until the first handshake, "connected", "reconnecting" while the
// link is lost and the client retries, "refused" when the host turned the handshake down
// (wrong token), "revoked" or "expired" when the host ended the page's view link (for good:
// the client stops), "blocked" while the page's connection is turned down below Bayeux (an HTTP
// 4xx to a long-polling request: the host or a proxy refuses this page's address) or, before
// the page was ever connected, could not be opened at all although the page's own files came
// from the host; "disconnected" after close(). The client keeps trying while "blocked".
// A "statechange" event carries { state, hostStopped, wasConnected, transport, httpCode }:
// transport is the connection type in use, hostStopped when the host closed the link in an
// orderly stop rather than the network dropping it, wasConnected when a refusal came after
// the page had been connected (the host restarted with another token), httpCode the status
// that blocked the page (0: none came). A "retry" event carries { at }: the time (ms since
// the epoch) of the client's next attempt. A "hostevent" event carries
// { name, payload, published, question }: published is the host's time of the event,
// question its identity when it is a question of host code (else null). A
// "sessionreplaced" event carries { asked, session }: the address's session was not open, and
// the page is in the host's current one instead. A "scope" event carries { scope }: the
// scope the host gave the page's link at the latest handshake (scope.js's scopeOf of it).
export class DashboardConnection extends EventTarget {
  #cometd;
  #session = "";
  // A session the page was told to use (its address, a pasted link), taken at the next
  // successful handshake.
  #addressSession = "";
  #token;
  #texts;
  #instance = null;
  #nextId = randomStartId();
  #pending = new Map(); // messageId -> { resolve, reject, timer, operation }
  #operationsById = new Map(); // operationId -> messageId
  // Operations of this page that the host's stop ended or that were running when the link
  // was lost; reported with the "restart" event.
  #interrupted = new Set();
  #state = "connecting";
  #httpCode = 0;
  // The session the latest handshake named, and whether it came from the address.
  #askedSession = "";
  #askedFromAddress = false;
  #hostStopped = false;
  #wasConnected = false;
  #ready = null;
  #readyResolvers = null;
  #onHostStop = () => {
    this.#hostStopped = true;
  };

  #timeSync = null;

  // url: the Bayeux endpoint (http(s)://host:port/cometd); CometD, AckExtension and
  // TimeSyncExtension: the client's classes; session: the one the address names, or empty for
  // the host's current one; texts: the page's texts for this module's messages (see
  // defaultTexts).
  constructor({ url, session = "", token, CometD, AckExtension, TimeSyncExtension, texts = {} }) {
    super();
    this.#addressSession = session;
    this.#token = token;
    this.#texts = { ...defaultTexts, ...texts };
    this.#cometd = new CometD();
    // WebSocket, and long-polling where the upgrade does not get through (a proxy that drops
    // it): the client falls back by itself. Callback-polling is not served.
    for (const type of this.#cometd.getTransportTypes()) {
      if (type !== "websocket" && type !== "long-polling") this.#cometd.unregisterTransport(type);
    }
    this.#cometd.configure({
      url,
      logLevel: "warn",
      maxNetworkDelay: 15000,
      backoffIncrement: BACKOFF_STEP_MS,
      maxBackoff: MAX_BACKOFF_MS,
    });
    // The token goes with every /meta/connect too: the host lets a connect on a new socket
    // take the page's session over (after a network blip) only with it. On long-polling it
    // goes with every message: each request must show it. Every handshake, the client's own
    // retries too, names the session the page asks for: the address's, else the one it is in.
    this.#cometd.registerExtension("token", {
      outgoing: (message) => {
        if (message.channel === "/meta/handshake") {
          this.#askedFromAddress = this.#addressSession !== "";
          this.#askedSession = this.#addressSession || this.#session;
          message.ext = { ...message.ext, token: this.#token, ...(this.#askedSession ? { session: this.#askedSession } : {}) };
        } else if (message.channel === "/meta/connect" || this.transport === "long-polling") {
          message.ext = { ...message.ext, token: this.#token };
        }
        return message;
      },
    });
    if (AckExtension) this.#cometd.registerExtension("ack", new AckExtension());
    if (TimeSyncExtension) {
      this.#timeSync = new TimeSyncExtension();
      this.#cometd.registerExtension("timesync", this.#timeSync);
    }
    watchSockets();
    stopListeners.add(this.#onHostStop);
    // The client decides the delay of its next attempt after the listeners have run; the
    // page's countdown needs it.
    const decide = this.#cometd.onTransportFailure.bind(this.#cometd);
    this.#cometd.onTransportFailure = (message, failureInfo, handler) => {
      // A handshake that failed on long-polling (the host is away) lets the next attempt try
      // the WebSocket first again; one that failed on the WebSocket falls back as before. So
      // attempts alternate while the host is away, and the one that finds it back has tried
      // the WebSocket at most one attempt before.
      if (message.channel === "/meta/handshake" && !failureInfo.transport && this.transport === "long-polling") {
        this.#cometd.findTransport("websocket")?.reset(false);
      }
      return decide(message, failureInfo, (decided) => {
        const info = this.#linkEnded() ? { ...decided, action: "none" } : decided;
        if (info.action !== "none") {
          this.dispatchEvent(new CustomEvent("retry", { detail: { at: Date.now() + (info.delay ?? 0) } }));
        }
        handler(info);
      });
    };
    this.#resetReady();
    this.#cometd.addListener("/meta/handshake", (m) => this.#onHandshake(m));
    this.#cometd.addListener("/meta/connect", (m) => this.#onConnect(m));
  }

  get session() {
    return this.#session;
  }

  get state() {
    return this.#state;
  }

  // The connection type in use: "websocket", or "long-polling" after a failed upgrade.
  get transport() {
    return this.#cometd.getTransport()?.type ?? "";
  }

  // The host's instance id of the latest handshake (null before the first one).
  get instance() {
    return this.#instance;
  }

  // The host's clock as well as the page can tell: ms since the epoch.
  hostNow() {
    return this.#timeSync ? this.#timeSync.getServerTime() : Date.now();
  }

  // Resolves once the page is connected and subscribed to both channels; rejects when the
  // host refuses the handshake. Again after a refusal: tries once more, with `token` and
  // `session` when given (a new login) and the last token otherwise.
  connect(token = this.#token, session = "") {
    if (this.#linkEnded()) return this.#ready.promise;
    this.#token = token;
    if (session) this.#addressSession = session;
    this.#resetReady();
    if (this.#state === "refused") this.#setState("connecting");
    this.#cometd.handshake();
    return this.#ready.promise;
  }

  close() {
    stopListeners.delete(this.#onHostStop);
    this.#setState("disconnected");
    this.#failAll(new RequestError({ what: this.#texts.connectionClosed }));
    return new Promise((resolve) => this.#cometd.disconnect(() => resolve()));
  }

  // Sends a request answered with the service's reply; resolves with the parsed reply (an
  // object with "result" for every known call) or rejects with a RequestError.
  request(serviceClass, serviceCall, payload = {}, { timeoutMs = DEFAULT_TIMEOUT_MS } = {}) {
    return this.#send(serviceClass, serviceCall, payload, true, timeoutMs).promise;
  }

  // Starts a long-running call as a host operation. Returns { started, done }: started
  // resolves with the operation id as soon as the host has started it; done resolves with the
  // call's parsed reply when the operation ends, or rejects with its error.
  startOperation(serviceClass, serviceCall, payload = {}, { timeoutMs = 0 } = {}) {
    const started = this.#send(serviceClass, serviceCall, payload, false, DEFAULT_TIMEOUT_MS);
    let settleDone;
    const done = new Promise((resolve, reject) => {
      settleDone = { resolve, reject };
    });
    started.entry.operation = { done: settleDone, timeoutMs, operationId: null, early: null };
    return {
      started: started.promise.then((reply) => {
        const operationId = reply?.operationId;
        if (typeof operationId !== "string") {
          throw new RequestError({ what: "The host started no operation" });
        }
        return operationId;
      }),
      done,
    };
  }

  // Runs fn; the requests it starts go to the host together, in one message (a round trip
  // for all of them). Returns what fn returns.
  batch(fn) {
    let result;
    this.#cometd.batch(() => {
      result = fn();
    });
    return result;
  }

  cancelOperations(operationIds) {
    return this.request("UiService", "cancelOperations", { operations: operationIds }).then(
      (reply) => reply.result === true,
    );
  }

  // Answers an action or state query of host code. `askedAt` is the host's time of the
  // question (its event's `published`): the answer is stamped at least a millisecond later,
  // since the host takes an answer only when it is strictly later than its question.
  // `question` is the question's identity (its event's `question`), which the answer carries
  // back.
  sendUiEvent(eventName, value, { askedAt = 0, question = null } = {}) {
    const after = Number.isFinite(askedAt) && askedAt > 0 ? Math.floor(askedAt) + 1 : 0;
    const ext = Number.isSafeInteger(question) && question > 0 ? { question } : null;
    const payload = { sessionId: this.#session, eventName, timestamp: Math.max(Math.round(this.hostNow()), after), value: String(value) };
    return this.#send("UiService", "frontEndUiEvent", payload, true, DEFAULT_TIMEOUT_MS, ext).promise;
  }

  // Writes into the host's log; never rejects, since there is nowhere left to report to.
  log(logLevel, message, classOrDomain = "DashboardFrontEnd") {
    return this.request("UiService", "logFrontEndMessage", { classOrDomain, logLevel, message }).catch(
      () => undefined,
    );
  }

  // `ext`: what the publication's ext carries besides what the extensions add.
  #send(serviceClass, serviceCall, payload, rest, timeoutMs, ext = null) {
    const messageId = this.#nextId++;
    const entry = { resolve: null, reject: null, timer: null, operation: null };
    const promise = new Promise((resolve, reject) => {
      entry.resolve = resolve;
      entry.reject = reject;
    });
    if (this.#state !== "connected") {
      const text = STATES_WITH_TEXTS.includes(this.#state) ? this.#texts[this.#state] : this.#texts.connectionLost;
      entry.reject(new RequestError({ id: "dashboard:connection:lost", what: text }));
      return { promise, entry };
    }
    entry.timer = setTimeout(() => {
      this.#pending.delete(messageId);
      const error = new RequestError({ what: `No reply to ${serviceClass}.${serviceCall} in time` });
      entry.reject(error);
      entry.operation?.done.reject(error);
    }, timeoutMs);
    this.#pending.set(messageId, entry);
    this.#cometd.publish(
      REQUEST_CHANNEL,
      { messageId, session: this.#session, serviceClass, REST: rest, serviceCall, servicePayload: payload },
      ext ? { ext } : {},
      (ack) => {
        if (!ack.successful && this.#pending.get(messageId) === entry) {
          this.#settle(messageId, entry, null, new RequestError({ what: `Could not send the request: ${ack.error ?? "no link"}` }));
        }
      },
    );
    return { promise, entry };
  }

  #settle(messageId, entry, value, error) {
    this.#pending.delete(messageId);
    clearTimeout(entry.timer);
    if (error) {
      entry.reject(error);
      entry.operation?.done.reject(error);
    } else {
      entry.resolve(value);
    }
  }

  #onResponse(data) {
    if (!data || typeof data !== "object" || typeof data.messageId !== "number") return;
    const entry = this.#pending.get(data.messageId);
    if (!entry || entry.resolve === null) return; // another page's reply
    if (data.error) {
      this.#settle(data.messageId, entry, null, new RequestError(parseJsonText(data.error, "an error")));
      return;
    }
    let reply;
    try {
      reply = parseJsonText(data.payload ?? "null", "a reply");
    } catch (error) {
      this.#settle(data.messageId, entry, null, error);
      return;
    }
    if (entry.operation) {
      // The operation's outcome arrives later, as "operationResult" with the same messageId.
      clearTimeout(entry.timer);
      entry.timer = null;
      entry.operation.operationId = reply?.operationId ?? null;
      if (entry.operation.operationId) this.#operationsById.set(entry.operation.operationId, data.messageId);
      entry.resolve(reply);
      entry.resolve = () => undefined;
      entry.reject = () => undefined;
      // The two channels are delivered independently, so the outcome may have come first.
      const early = entry.operation.early;
      if (early && early.operationId === entry.operation.operationId) {
        this.#completeOperation(data.messageId, entry, early);
        return;
      }
      if (entry.operation.timeoutMs > 0) {
        entry.timer = setTimeout(() => {
          this.#finishOperation(data.messageId, entry, null, new RequestError({ what: "The operation did not end in time" }));
        }, entry.operation.timeoutMs);
      }
      return;
    }
    this.#settle(data.messageId, entry, reply, null);
  }

  #completeOperation(messageId, entry, result) {
    if (result.error !== undefined) {
      const error = new RequestError(result.error);
      if (error.id === HOST_STOPPING_ID) this.#interrupted.add(entry.operation.operationId);
      this.#finishOperation(messageId, entry, null, error);
      return;
    }
    let reply = null;
    let error = null;
    try {
      reply = parseJsonText(result.payload ?? "null", "an operation result");
    } catch (e) {
      error = e;
    }
    this.#finishOperation(messageId, entry, reply, error);
  }

  #finishOperation(messageId, entry, value, error) {
    this.#pending.delete(messageId);
    clearTimeout(entry.timer);
    if (entry.operation.operationId) this.#operationsById.delete(entry.operation.operationId);
    if (error) entry.operation.done.reject(error);
    else entry.operation.done.resolve(value);
  }

  #onEvent(data, published, question) {
    if (!data || typeof data !== "object" || typeof data.eventName !== "string") return;
    const payload = data.eventPayload ?? {};
    if (data.eventName === "operationResult") {
      const entry = this.#pending.get(payload.messageId);
      if (entry?.operation) {
        if (entry.operation.operationId === null) entry.operation.early = payload;
        else if (entry.operation.operationId === payload.operationId) this.#completeOperation(payload.messageId, entry, payload);
      }
    }
    this.dispatchEvent(new CustomEvent("hostevent", { detail: { name: data.eventName, payload, published, question } }));
  }

  #onHandshake(message) {
    if (message.successful) {
      const dashboard = message.ext?.dashboard ?? {};
      const instance = typeof dashboard.instance === "string" ? dashboard.instance : "";
      const restarted = this.#instance !== null && instance !== this.#instance;
      this.#instance = instance;
      this.#takeSession(dashboard, restarted);
      this.dispatchEvent(new CustomEvent("scope", { detail: { scope: scopeOf(dashboard.scope) } }));
      if (restarted) {
        this.#onRestart();
      } else if (message.reestablish) {
        // The same host forgot this page (it was away longer than its session lives): what
        // was published meanwhile is lost, so the page reads its state again.
        this.dispatchEvent(new CustomEvent("resync"));
      }
      this.#subscribe();
      return;
    }
    if (this.#endLink(message)) return;
    const refused = typeof message.error === "string" && message.error.startsWith("403");
    const httpCode = message.failure?.httpCode ?? 0;
    if (!refused && httpCode >= 400 && httpCode < 500) {
      this.#block(httpCode);
    } else if (!refused && !this.#wasConnected && httpCode === 0 && message.failure?.connectionType === "long-polling") {
      // Neither the WebSocket nor HTTP reached the host that served this page's files.
      this.#block(0);
    } else if (refused || message.advice?.reconnect === "none") {
      if (this.#wasConnected) this.#failAll(new RequestError({ id: "dashboard:connection:restarted", what: this.#texts.hostRestarted }));
      this.#setState("refused");
      this.#readyResolvers?.reject(new RequestError({ what: this.#texts.refused }));
      this.#readyResolvers = null;
    } else {
      this.#lost(message);
    }
  }

  // The session the handshake asked for while the host serves it; else the host's current
  // one. A host that does not say ("sessionOpen" missing) is taken to serve the address's
  // session, and after a restart the page joins the new host's current one.
  #takeSession(dashboard, restarted) {
    const current = typeof dashboard.session === "string" ? dashboard.session : "";
    const asked = this.#askedSession;
    const open = dashboard.sessionOpen;
    if (asked && (open === true || (open === undefined && this.#askedFromAddress))) this.#session = asked;
    else if (current && (open === false || restarted || !this.#session)) this.#session = current;
    if (this.#askedFromAddress && open === false && current) {
      this.dispatchEvent(new CustomEvent("sessionreplaced", { detail: { asked, session: this.#session } }));
    }
    this.#addressSession = "";
  }

  #linkEnded() {
    return Object.values(ENDED_LINKS).includes(this.#state);
  }

  // The host ended the page's link (revoked, expired): what was pending fails, and neither the
  // client nor the page tries again. False for any other reply.
  #endLink(message) {
    const state = Object.hasOwn(ENDED_LINKS, message.error ?? "") ? ENDED_LINKS[message.error] : null;
    if (!state) return false;
    if (this.#linkEnded()) return true;
    const error = new RequestError({ id: `dashboard:connection:${state}`, what: this.#texts[state] });
    this.#failAll(error);
    this.#setState(state);
    this.#readyResolvers?.reject(error);
    this.#readyResolvers = null;
    return true;
  }

  // The page's connection is turned down below Bayeux (`httpCode`), or cannot be opened (0);
  // the client goes on trying.
  #block(httpCode) {
    if (this.#state === "disconnected") return;
    this.#httpCode = httpCode;
    this.#resetReady();
    this.#setState("blocked", true);
  }

  // What was pending can no longer be answered: the host that would answer it is gone.
  #onRestart() {
    for (const entry of this.#pending.values()) {
      if (entry.operation?.operationId) this.#interrupted.add(entry.operation.operationId);
    }
    this.#failAll(new RequestError({ id: "dashboard:connection:restarted", what: this.#texts.hostRestarted }));
    const interrupted = [...this.#interrupted];
    this.#interrupted.clear();
    this.dispatchEvent(new CustomEvent("restart", { detail: { session: this.#session, interrupted } }));
  }

  #onConnect(message) {
    if (this.#cometd.isDisconnected()) return;
    if (message.successful) {
      if ((this.#state === "reconnecting" || this.#state === "blocked") && this.#subscribed) this.#setState("connected");
    } else {
      if (this.#endLink(message)) return;
      // On long-polling the host's stop answers the held connect (a socket closes with 1001).
      if (typeof message.error === "string" && message.error.startsWith("503::")) this.#hostStopped = true;
      const httpCode = message.failure?.httpCode ?? 0;
      if (httpCode >= 400 && httpCode < 500) this.#block(httpCode);
      else this.#lost(message);
    }
  }

  // The link is down; the client retries after its backoff.
  #lost(message) {
    if (this.#state !== "connected" && this.#state !== "reconnecting" && this.#state !== "blocked") return;
    if (this.#state === "blocked" && !this.#wasConnected) return;
    // The next handshake tries the WebSocket again: what blocked its upgrade may be gone.
    if (this.transport === "long-polling") this.#cometd.findTransport("websocket")?.reset(false);
    this.#resetReady();
    this.#setState("reconnecting", true);
  }

  #subscribed = false;

  #subscribe() {
    this.#subscribed = false;
    this.#cometd.batch(() => {
      this.#cometd.clearSubscriptions();
      let remaining = 2;
      const done = (reply) => {
        if (!reply.successful) {
          this.#setState("refused");
          this.#readyResolvers?.reject(new RequestError({ what: `Subscription refused: ${reply.error ?? ""}` }));
          return;
        }
        if (--remaining === 0) {
          this.#subscribed = true;
          this.#wasConnected = true;
          this.#hostStopped = false;
          this.#httpCode = 0;
          this.#setState("connected");
          this.#readyResolvers?.resolve();
          this.#readyResolvers = null;
        }
      };
      this.#cometd.subscribe(RESPONSE_CHANNEL, (m) => this.#onResponse(m.data), done);
      this.#cometd.subscribe(REQUEST_CHANNEL, (m) => this.#onEvent(m.data, publishedOf(m, () => this.hostNow()), questionOf(m)), done);
    });
  }

  #resetReady() {
    if (this.#readyResolvers) return;
    let resolvers;
    const promise = new Promise((resolve, reject) => {
      resolvers = { resolve, reject };
    });
    promise.catch(() => undefined);
    this.#ready = { promise };
    this.#readyResolvers = resolvers;
  }

  #failAll(error) {
    for (const [messageId, entry] of this.#pending) {
      if (entry.operation) this.#finishOperation(messageId, entry, null, error);
      else this.#settle(messageId, entry, null, error);
    }
  }

  // `again`: tell the listeners even when the state stays (the reason may have changed).
  #setState(state, again = false) {
    if (this.#state === state && !again) return;
    this.#state = state;
    const detail = { state, hostStopped: this.#hostStopped, wasConnected: this.#wasConnected, transport: this.transport, httpCode: this.#httpCode };
    this.dispatchEvent(new CustomEvent("statechange", { detail }));
  }
}
