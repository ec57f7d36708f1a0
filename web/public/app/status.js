// What the page says about itself: the connection's state in the header, the notice over the
// layout, the toasts, and its errors, which go to the host's log too.

import { el } from "./dom.js";
import { t } from "./i18n.js";

export const LOG_DOMAIN = "DashboardFrontEnd";

export function errorText(error) {
  return error instanceof Error ? error.message : String(error);
}

export class PageStatus {
  #elements;
  #connection;

  // elements: { state, stateText, notice, toasts }; connection(): the page's connection, or null.
  constructor(elements, connection) {
    this.#elements = elements;
    this.#connection = connection;
  }

  // Not a live region: the banner announces a lost connection, once.
  // On long-polling (the WebSocket upgrade did not get through) the state names it.
  showState(state, transport = this.#connection()?.transport ?? "") {
    const { state: element, stateText } = this.#elements;
    const polling = transport === "long-polling" && state === "connected";
    const text = polling ? `${t(state)} (${t("longPolling")})` : t(state);
    element.dataset.state = state;
    element.dataset.transport = transport;
    element.title = polling ? t("longPollingHint") : "";
    if (stateText.textContent !== text) stateText.textContent = text;
    document.body.dataset.connection = state;
  }

  showNotice(text, kind = "info") {
    const { notice } = this.#elements;
    notice.hidden = !text;
    notice.textContent = text ?? "";
    notice.dataset.kind = kind;
  }

  // A warning (an unknown layout, a replaced session) is about the layout shown before.
  clearWarning() {
    if (this.#elements.notice.dataset.kind === "warning") this.showNotice("");
  }

  // The notice's text and kind, or null when none shows.
  notice() {
    const { notice } = this.#elements;
    return notice.hidden ? null : { text: notice.textContent, kind: notice.dataset.kind };
  }

  toast(text) {
    const { toasts } = this.#elements;
    const item = el(
      "div",
      { class: "toast", role: "alert" },
      el("span", { text }),
      el("button", { type: "button", class: "ghost", "aria-label": t("dismiss"), text: "×", onclick: () => item.remove() }),
    );
    toasts.append(item);
    setTimeout(() => item.remove(), 8000);
    while (toasts.children.length > 4) toasts.firstElementChild.remove();
  }

  // The page's errors go to the host's log; the user sees them too unless quiet.
  reportError(text, { quiet = false } = {}) {
    if (!quiet) this.toast(text);
    const connection = this.#connection();
    if (connection?.state === "connected") connection.log("ERROR", text, LOG_DOMAIN);
  }
}
