// The banner of a lost connection: says once (to assistive technology too) that the link to
// the host is gone and why — the host stopped, or the network dropped — counts down to the
// next attempt outside the announcement, and makes the content inert until the link is back.
// After a minute without the host it adds that the host may have restarted elsewhere (a new
// port), and how to find its current link.

import { t } from "./i18n.js";
import { el } from "./dom.js";

// How long the page tries before it suggests that the host moved.
const HOST_MOVED_AFTER_MS = 60000;
const LIST_COMMAND = "orlix list";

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

  // Shows the banner for a lost link; again while it shows, changes only the countdown.
  show({ hostStopped }) {
    if (!this.#shown) {
      this.#shown = true;
      this.#message.replaceChildren(
        el("strong", { text: t("connectionLost") }),
        " ",
        el("span", { class: "banner-reason", text: t(hostStopped ? "hostStopped" : "networkDropped") }),
      );
      this.#root.dataset.reason = hostStopped ? "stopped" : "network";
      this.#root.hidden = false;
      this.#setInert(true);
      this.#lostAt = Date.now();
      this.#hintTimer = setTimeout(() => this.#tick(), HOST_MOVED_AFTER_MS);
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
    clearTimeout(this.#timer);
    clearTimeout(this.#hintTimer);
    this.#root.hidden = true;
    this.#message.replaceChildren();
    this.#countdown.textContent = "";
    this.#hint.replaceChildren();
    delete this.#root.dataset.hint;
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
    if (Date.now() - this.#lostAt >= HOST_MOVED_AFTER_MS) this.#showHint();
  }

  // The command in the hint is set as code.
  #showHint() {
    if (this.#root.dataset.hint) return;
    this.#root.dataset.hint = "moved";
    const [before, ...after] = t("hostMoved").split(LIST_COMMAND);
    this.#hint.replaceChildren(before, ...(after.length ? [el("code", { text: LIST_COMMAND }), after.join(LIST_COMMAND)] : []));
  }
}
