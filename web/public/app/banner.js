// The banner of a connection that is not there: says once (to assistive technology too) that
// the link to the host is gone or cannot be made, and why — the host stopped, the network
// dropped, the host (or a proxy) refuses this page's connection, or the connection cannot be
// opened at all although the page came from the host — counts down to the next attempt
// outside the announcement, and makes the content inert until the link is back. A refused or
// unopenable connection says at once what the user can do; after a minute without the host
// the banner adds that the host may have restarted elsewhere (a new port), and how to find
// its current link.

import { t } from "./i18n.js";
import { el } from "./dom.js";

// How long the page tries before it suggests that the host moved.
const HOST_MOVED_AFTER_MS = 60000;

// Per reason: the announcement's words and the hint, as i18n keys (the hint's `…` parts are
// set as code); `hintAfter`: how long the hint waits.
const REASONS = {
  stopped: { title: "connectionLost", why: "hostStopped", hint: "hostMoved", hintAfter: HOST_MOVED_AFTER_MS },
  network: { title: "connectionLost", why: "networkDropped", hint: "hostMoved", hintAfter: HOST_MOVED_AFTER_MS },
  // An HTTP 4xx to the page's connection; 403 is the host's answer to an address it does not
  // take as its own (its Host or Origin check).
  blocked: { title: "connectionBlocked", why: (code) => (code === 403 ? "blockedForbidden" : "blockedStatus"), hint: "blockedHint", hintAfter: 0 },
  unreachable: { title: "connectionUnreachable", why: "unreachableWhy", hint: "unreachableHint", hintAfter: 0 },
};

// `text` with its `…` parts as <code>.
function withCode(text) {
  return text.split("`").map((part, i) => (i % 2 ? el("code", { text: part }) : part));
}

export class ConnectionBanner {
  #root;
  #message;
  #countdown;
  #inert;
  #hint;
  #timer = null;
  #hintTimer = null;
  #retryAt = 0;
  #lostAt = 0;
  #shown = false;
  #reason = null;
  #details = {};

  // anchor: the banner goes before it; inert: the elements no one may use while it shows.
  constructor(anchor, inert) {
    this.#inert = inert;
    this.#message = el("p", { class: "banner-message", role: "alert" });
    this.#countdown = el("p", { class: "banner-countdown" });
    // A live region of its own from the start, so that the hint is announced when it comes.
    this.#hint = el("p", { class: "banner-hint", role: "status" });
    this.#root = el("div", { id: "connection-banner", class: "banner", hidden: true }, this.#message, this.#countdown, this.#hint);
    anchor.before(this.#root);
  }

  // Shows the banner: `reason` is a key of REASONS; `httpCode` the status that refused the
  // connection, `origin` the page's own. Again while it shows, changes only the countdown,
  // unless the reason changed.
  show({ reason, httpCode = 0, origin = "" }) {
    const details = { httpCode, origin };
    if (!this.#shown || reason !== this.#reason || httpCode !== this.#details.httpCode) {
      const first = !this.#shown;
      const words = REASONS[reason];
      this.#shown = true;
      this.#reason = reason;
      this.#details = details;
      const why = typeof words.why === "function" ? words.why(httpCode) : words.why;
      this.#message.replaceChildren(
        el("strong", { text: t(words.title, httpCode) }),
        " ",
        el("span", { class: "banner-reason", text: t(why, httpCode, origin) }),
      );
      this.#root.dataset.reason = reason;
      this.#clearHint();
      if (first) {
        this.#root.hidden = false;
        this.#setInert(true);
        this.#lostAt = Date.now();
      }
      clearTimeout(this.#hintTimer);
      const wait = Math.max(0, words.hintAfter - (Date.now() - this.#lostAt));
      if (wait === 0) this.#showHint();
      else this.#hintTimer = setTimeout(() => this.#tick(), wait);
    }
    this.#tick();
  }

  // The client's next attempt; the countdown follows it.
  retryAt(time) {
    this.#retryAt = time;
    this.#tick();
  }

  hide() {
    this.#shown = false;
    this.#reason = null;
    clearTimeout(this.#timer);
    clearTimeout(this.#hintTimer);
    this.#root.hidden = true;
    this.#message.replaceChildren();
    this.#countdown.textContent = "";
    this.#clearHint();
    delete this.#root.dataset.reason;
    this.#setInert(false);
  }

  // Inert without the banner: while the page has no working token.
  block(blocked) {
    if (!this.#shown) this.#setInert(blocked);
  }

  #setInert(inert) {
    for (const element of this.#inert) {
      element.inert = inert;
      if (inert) element.setAttribute("aria-disabled", "true");
      else element.removeAttribute("aria-disabled");
    }
  }

  #tick() {
    clearTimeout(this.#timer);
    if (!this.#shown) return;
    const seconds = Math.ceil((this.#retryAt - Date.now()) / 1000);
    this.#countdown.textContent = seconds > 0 ? t("retryIn", seconds) : t("retrying");
    if (seconds > 0) this.#timer = setTimeout(() => this.#tick(), 250);
    if (Date.now() - this.#lostAt >= REASONS[this.#reason].hintAfter) this.#showHint();
  }

  // Commands and options in the hint are set as code.
  #showHint() {
    if (this.#root.dataset.hint) return;
    const { hint } = REASONS[this.#reason];
    this.#root.dataset.hint = hint === "hostMoved" ? "moved" : this.#reason;
    this.#hint.replaceChildren(...withCode(t(hint, this.#details.origin)));
  }

  #clearHint() {
    this.#hint.replaceChildren();
    delete this.#root.dataset.hint;
  }
}
