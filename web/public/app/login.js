// The login form: a page opened without a token (a bookmark, the address bar copied to a new
// tab) or refused by its host asks for the link the host printed, or just its token. The full
// token is kept for this origin, so that one login serves every tab of the browser; a view
// link's token only for its tab.

import { t } from "./i18n.js";
import { el } from "./dom.js";

const STORAGE_KEY = "dashboard-token";

// The token of the tab first (a view link's, or one not yet taken by the host), else the
// origin's.
export function storedToken() {
  try {
    return sessionStorage.getItem(STORAGE_KEY) || localStorage.getItem(STORAGE_KEY) || "";
  } catch {
    return ""; // storage may be off; the page then asks each time
  }
}

// `forOrigin`: kept for every tab of the origin (the full token, once the host took it);
// otherwise for this tab only, so that a view link opened in a browser that holds the full
// token does not replace it.
export function storeToken(token, { forOrigin = true } = {}) {
  try {
    sessionStorage.removeItem(STORAGE_KEY);
    if (forOrigin) localStorage.setItem(STORAGE_KEY, token);
    else sessionStorage.setItem(STORAGE_KEY, token);
  } catch {
    /* storage may be off */
  }
}

// A token the host refused is kept nowhere; another one kept (the origin's full token, when a
// view link's tab is refused) stays.
export function forgetToken(token) {
  try {
    for (const storage of [sessionStorage, localStorage]) {
      if (storage.getItem(STORAGE_KEY) === token) storage.removeItem(STORAGE_KEY);
    }
  } catch {
    /* storage may be off */
  }
}

// What was pasted: a dashboard link (its token and session) or a bare token; null for
// neither (empty, white space inside, a link without a token).
export function readLogin(text) {
  const value = String(text ?? "").trim();
  if (!value) return null;
  if (/^https?:\/\//i.test(value)) {
    let url;
    try {
      url = new URL(value);
    } catch {
      return null;
    }
    const token = url.searchParams.get("token");
    return token ? { token, session: url.searchParams.get("session") ?? "" } : null;
  }
  return /\s/.test(value) ? null : { token: value, session: "" };
}

export class LoginForm {
  #root;
  #heading;
  #help;
  #field;
  #error;
  #retry;
  #onLogin;
  #onRetry;

  // The form goes before `anchor`. onLogin({ token, session }) for a pasted link or token;
  // onRetry() for "Try again".
  constructor(anchor, { onLogin, onRetry }) {
    this.#onLogin = onLogin;
    this.#onRetry = onRetry;
    // The page's top-level heading while it asks for the token: no layout is drawn yet.
    this.#heading = el("h1", { id: "login-title" });
    this.#help = el("p", { class: "login-help" });
    this.#field = el("input", {
      id: "login-token",
      name: "token",
      type: "password",
      autocomplete: "off",
      spellcheck: "false",
      required: true,
      "aria-describedby": "login-error",
    });
    this.#error = el("p", { id: "login-error", class: "login-error", role: "alert" });
    this.#retry = el("button", { type: "button", hidden: true, onclick: () => this.#onRetry() });
    this.label = el("label", { for: "login-token" });
    this.submit = el("button", { type: "submit", class: "primary" });
    const form = el(
      "form",
      { class: "login-form", "aria-labelledby": "login-title", onsubmit: (e) => this.#submit(e) },
      this.#heading,
      this.#help,
      this.label,
      el("div", { class: "login-row" }, this.#field, this.submit, this.#retry),
      this.#error,
    );
    this.#root = el("section", { id: "login", class: "login", hidden: true }, form);
    anchor.before(this.#root);
  }

  get shown() {
    return !this.#root.hidden;
  }

  // reason: "missing" (no token yet), "refused" (this token was turned down), "newToken" (the
  // host restarted with another token). canRetry shows "Try again".
  show(reason, { canRetry = false } = {}) {
    this.#heading.textContent = t(reason === "newToken" ? "loginNewToken" : reason === "refused" ? "loginRefused" : "loginTitle");
    this.#help.textContent = t("loginHelp");
    this.label.textContent = t("loginLabel");
    this.submit.textContent = t("loginSubmit");
    this.#retry.textContent = t("tryAgain");
    this.#retry.hidden = !canRetry;
    this.#error.textContent = "";
    this.#root.dataset.reason = reason;
    this.#root.hidden = false;
    this.#field.value = "";
    this.#field.focus();
  }

  hide() {
    this.#root.hidden = true;
    this.#error.textContent = "";
  }

  #submit(event) {
    event.preventDefault();
    const login = readLogin(this.#field.value);
    if (!login) {
      this.#error.textContent = t("loginInvalid");
      return;
    }
    this.#error.textContent = "";
    this.#onLogin(login);
  }
}
