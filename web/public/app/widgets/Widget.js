// The common base of every card kind. Each card owns one element and fills it from the service
// call its layout entry names ("Data"), refreshing when one of its "refreshOn" events arrives.
// A card never throws out of its lifecycle: a loading placeholder shows while it waits, and an
// error, an empty result or a layout mistake is drawn in its own card.
//
// The lifecycle is the base's own, and a kind cannot replace it (the registry refuses a kind
// with a constructor or one of SEALED_MEMBERS of its own): the constructor mounts the card,
// refresh() loads and draws it, onHostEvent() takes the host's events, dispose() ends it. A
// kind fills in these hooks instead, each optional; the base calls none of them once the card
// is disposed:
//
//   setUp()                       builds the card's own body and tools, once, when it mounts;
//                                 a kind that leaves the body empty gets the loading
//                                 placeholder until its first result
//   layoutError()                 a text when the card cannot work as its layout says: shown
//                                 in place of loading, with no call made
//   load()                        what the card fetches (default: the layout's call with its
//                                 arguments); a newer refresh makes an older result stale
//   render(result)                draws a result of load()
//   renderError(error, words, retry)  draws a failed load (default: `words` and the error in
//                                 place of the body, with a Retry button that calls `retry`)
//   onEvent(name, payload, published)  a host event; the "refreshOn" names are the base's
//
// Whatever a hook starts goes through the base's helpers, so that a removed card never acts
// again: later() and every() for timers, call() (or alive()) for anything awaited, select()
// for the shared selection, onDispose() for what it registered outside its own element.
//
// The header shows when the card's data last arrived ("Updated … ago"; the base marks every
// drawn result, a kind whose data also comes with events calls markUpdated() for those) and a
// refresh button, which calls refresh() and so does nothing once the card is disposed.

import { el, placeOnGrid } from "../dom.js";
import { describeError } from "../format.js";
import { forgetUpdated, showUpdated } from "../freshness.js";
import { t } from "../i18n.js";

// A card whose service has not answered by then shows an error with a retry.
const CARD_TIMEOUT_MS = 10000;
// Host events that ask for a refresh within this time are merged into one.
const REFRESH_DELAY_MS = 150;

export const SEALED_MEMBERS = ["refresh", "onHostEvent", "dispose", "later", "every", "stopTimer", "alive", "call", "select", "onDispose", "markUpdated"];

// An event's time on the host's clock: its publication time, else the page's estimate of now.
export function hostTime(published, connection) {
  return Number.isFinite(published) ? published : connection.hostNow();
}

export function download(fileName, href) {
  const link = el("a", { href, download: fileName, hidden: true });
  document.body.append(link);
  link.click();
  link.remove();
}

// An error in words, with the technical text folded away.
export function errorBlock(words, error, retry) {
  const { text, details } = describeError(error, words);
  return el(
    "div",
    { class: "card-error" },
    el("p", { class: "widget-error", text }),
    details ? el("details", {}, el("summary", { text: t("technicalDetails") }), el("code", { text: details })) : null,
    retry ? el("button", { type: "button", class: "retry", text: t("retry"), onclick: retry }) : null,
  );
}

// The fields that most kinds take, for the kinds' descriptions.
export const FIELDS = {
  serviceClass: { key: "serviceClass", type: "service", required: true, label: "fieldServiceClass" },
  serviceCall: { key: "serviceCall", type: "service", required: true, label: "fieldServiceCall" },
  refreshOn: { key: "refreshOn", type: "list", label: "fieldRefreshOn" },
  emptyText: { key: "emptyText", type: "text", label: "fieldEmptyText" },
  unit: { key: "unit", type: "text", label: "fieldUnit" },
};

class CardTimeout extends Error {
  constructor(what) {
    super(what);
    this.what = what;
  }
}

export class Widget {
  #loadGeneration = 0;
  #timers = new Map(); // id -> the function that clears it
  #cleanups = [];
  #disposal;
  #refreshTimer = null;
  #keepsBody = false;
  #setUpFailed = false;
  #updated = el("time", { class: "widget-updated", hidden: true });

  constructor(spec, context) {
    this.spec = spec;
    this.data = spec.Data ?? {};
    this.context = context;
    this.loaded = false;
    this.disposed = false;
    this.#disposal = new Promise((resolve) => this.onDispose(resolve));
    this.body = el("div", { class: "widget-body" });
    this.toolbar = el("div", { class: "widget-tools" });
    const title = spec.Title ?? spec.Id;
    this.element = el(
      "section",
      { class: `widget widget-${spec.Kind}`, "data-widget-id": spec.Id, "aria-labelledby": `title-${spec.Id}` },
      el(
        "header",
        { class: "widget-header" },
        el("h2", { id: `title-${spec.Id}`, text: title }),
        this.toolbar,
        el("div", { class: "widget-status" }, this.#updated, this.#refreshButton(title)),
      ),
      this.body,
    );
    this.onDispose(() => forgetUpdated(this.#updated));
    this.element.addEventListener("click", () => this.element.classList.remove("highlighted"));
    placeOnGrid(this.element, spec.Position);
    this.#mount();
  }

  #mount() {
    try {
      this.setUp();
      this.#keepsBody = this.body.childElementCount > 0;
    } catch (error) {
      // A card that could not be built stays as it is: loading it again would not mend it.
      this.#setUpFailed = true;
      this.element.dataset.state = "error";
      this.body.replaceChildren(errorBlock(t("cardFailed"), error, null));
      this.context.reportError(`${this.spec.Id}: ${describeError(error, "").details}`, { quiet: true });
    }
  }

  // --- the lifecycle ----------------------------------------------------------------------

  // Fills the card again. Resolves once it is filled, or at once when it is (or gets) disposed,
  // so that whoever awaits a layout's cards is not held by a removed one.
  refresh() {
    if (this.disposed) return Promise.resolve();
    return Promise.race([this.#reload(), this.#disposal]);
  }

  async #reload() {
    if (this.#setUpFailed) return;
    const mistake = this.layoutError();
    if (mistake) {
      this.showLayoutError(mistake);
      return;
    }
    if (!this.#loadsAnything()) return;
    const generation = ++this.#loadGeneration;
    const current = () => generation === this.#loadGeneration && !this.disposed;
    if (!this.loaded && !this.#keepsBody) this.#showLoading();
    this.element.setAttribute("aria-busy", "true");
    try {
      const result = await this.alive(Promise.resolve().then(() => this.load()));
      if (!current()) return;
      this.loaded = true;
      this.element.dataset.state = "ready";
      this.render(result);
      this.markUpdated();
    } catch (error) {
      if (current()) this.#drawError(error);
    } finally {
      if (current()) this.element.removeAttribute("aria-busy");
    }
  }

  // The default load needs a call to make; a kind with a load() of its own decides itself.
  #loadsAnything() {
    return this.load !== Widget.prototype.load || Boolean(this.data.serviceCall);
  }

  // Host events: refresh on the names the layout lists, coalescing bursts; then the kind's own.
  onHostEvent(name, payload, published) {
    if (this.disposed) return;
    if ((this.data.refreshOn ?? []).includes(name)) {
      this.stopTimer(this.#refreshTimer);
      this.#refreshTimer = this.later(() => this.refresh(), REFRESH_DELAY_MS);
    }
    try {
      this.onEvent(name, payload, published);
    } catch (error) {
      this.context.reportError(`${this.spec.Id}: ${name}: ${describeError(error, "").details}`, { quiet: true });
    }
  }

  dispose() {
    if (this.disposed) return;
    this.disposed = true;
    this.#loadGeneration++;
    for (const clear of this.#timers.values()) clear();
    this.#timers.clear();
    for (const cleanup of this.#cleanups.splice(0)) cleanup();
  }

  // --- the hooks a kind may fill in -------------------------------------------------------

  setUp() {}

  layoutError() {
    return null;
  }

  load() {
    return this.call(this.data.serviceClass, this.data.serviceCall, this.callArguments());
  }

  render() {}

  renderError(error, words, retry) {
    this.element.dataset.state = "error";
    this.body.replaceChildren(errorBlock(words, error, retry));
  }

  onEvent() {}

  // --- helpers that stop with the card ----------------------------------------------------

  // A timeout of the card: it does not fire once the card is disposed.
  later(callback, ms) {
    const id = setTimeout(() => {
      this.#timers.delete(id);
      if (!this.disposed) callback();
    }, ms);
    this.#timers.set(id, () => clearTimeout(id));
    return id;
  }

  // An interval of the card, stopped when the card is disposed.
  every(callback, ms) {
    const id = setInterval(() => {
      if (!this.disposed) callback();
    }, ms);
    this.#timers.set(id, () => clearInterval(id));
    return id;
  }

  stopTimer(id) {
    this.#timers.get(id)?.();
    this.#timers.delete(id);
  }

  // Settles as `promise` does while the card lives, and never once it is disposed: the code
  // that awaits it does not run on a removed card.
  alive(promise) {
    return new Promise((resolve, reject) => {
      promise.then(
        (value) => this.disposed || resolve(value),
        (error) => this.disposed || reject(error),
      );
    });
  }

  onDispose(cleanup) {
    this.#cleanups.push(cleanup);
  }

  // The card's data arrived now: its header says so from now on.
  markUpdated() {
    if (!this.disposed) showUpdated(this.#updated, Date.now(), this.locale);
  }

  // The shared selection (the row chosen in the card `widgetId`), changed only by a live card.
  select(widgetId, value) {
    if (!this.disposed) this.context.select(widgetId, value);
  }

  // A call of the card's, given up after CARD_TIMEOUT_MS; its answer reaches a live card only.
  async call(serviceClass, serviceCall, args) {
    const what = `No reply from ${serviceClass}.${serviceCall} within ${CARD_TIMEOUT_MS / 1000} s`;
    // The card gives up first; the connection forgets the request a little later.
    const request = this.context.connection.request(serviceClass, serviceCall, args, { timeoutMs: 2 * CARD_TIMEOUT_MS });
    request.catch(() => undefined); // its late failure has no one to tell
    const reply = await this.alive(this.#withDeadline(request, CARD_TIMEOUT_MS, what));
    return reply?.result;
  }

  #withDeadline(promise, ms, what) {
    let timer;
    const deadline = new Promise((_, reject) => {
      timer = this.later(() => reject(new CardTimeout(what)), ms);
    });
    return Promise.race([promise, deadline]).finally(() => this.stopTimer(timer));
  }

  // --- for the kinds ----------------------------------------------------------------------

  get locale() {
    return this.context.locale;
  }

  // The arguments of the widget's call: its fixed "args", the open project, and the values
  // it takes from other widgets' selections.
  callArguments() {
    const args = { ...(this.data.args ?? {}), projectPath: this.context.project.path };
    for (const [key, source] of Object.entries(this.data.argsFromSelection ?? {})) {
      const selected = this.context.selection(source);
      if (selected !== undefined) args[key] = selected;
    }
    return args;
  }

  // A card that cannot work as its layout describes it: no call is made, no retry offered.
  showLayoutError(text) {
    this.element.dataset.state = "error";
    this.body.replaceChildren(el("div", { class: "card-error" }, el("p", { class: "widget-error", text })));
  }

  showEmpty() {
    this.element.dataset.state = "empty";
    this.body.replaceChildren(el("p", { class: "empty", text: this.data.emptyText ?? t("noEntries") }));
  }

  addTool(label, onclick) {
    const button = el("button", { type: "button", class: "tool", text: label, onclick });
    this.toolbar.append(button);
    return button;
  }

  #refreshButton(title) {
    const label = t("refreshCard", title);
    return el(
      "button",
      { type: "button", class: "tool refresh", "aria-label": label, title: label, onclick: () => this.refresh() },
      el("span", { "aria-hidden": "true", text: "↻" }),
    );
  }

  #showLoading() {
    this.element.dataset.state = "loading";
    this.body.replaceChildren(
      el("div", { class: "placeholder", "aria-hidden": "true" }, el("span"), el("span"), el("span")),
      el("span", { class: "visually-hidden", text: t("loading") }),
    );
  }

  #drawError(error) {
    this.loaded = false;
    const words = error instanceof CardTimeout ? t("cardTimedOut", CARD_TIMEOUT_MS / 1000) : t("cardFailed");
    this.context.reportError(`${this.spec.Id}: ${describeError(error, words).details || words}`, { quiet: true });
    this.renderError(error, words, () => this.refresh());
  }
}
