// Host code's actions and state queries (UiService's "executeAction" and "getState" events),
// answered with UiService's frontEndUiEvent call: an action under its own id, its resolve event,
// with the action's result text or "ERROR: " and the reason; a state under the query's
// "ResolveUUID", with the state's text (empty for an unknown state). Only the events of the
// page's own session are answered, and only by a page whose link may act: a view page watches
// and never answers (the host does not ask it either).

import { t } from "./i18n.js";
import { controlsOf } from "./scope.js";
import { LOG_DOMAIN, errorText } from "./status.js";

export const QUESTIONS = ["executeAction", "getState"];

function parseArguments(text) {
  if (!text) return [];
  const value = JSON.parse(text);
  return Array.isArray(value) ? value : [value];
}

export class HostAnswers {
  #store;
  #connection;
  #page;
  #actions;
  #states;

  // store: the PageStore; connection(): the page's connection; page: what the actions do on
  // the page: { showLayout(name), cards(), switchLocale(locale) }.
  constructor({ store, connection, page }) {
    this.#store = store;
    this.#connection = connection;
    this.#page = page;
    this.#actions = {
      selectLayout: ([name]) => this.#selectLayout(name),
      highlightWidget: ([id]) => this.#highlightWidget(id),
      setLocale: ([locale]) => this.#setLocale(locale),
    };
    const state = () => this.#store.state;
    this.#states = {
      selectedLayout: () => state().layoutName,
      locale: () => state().locale,
      highlightedWidget: () => state().highlighted,
      connection: () => this.#connection().state,
    };
  }

  // Answers the event `name` ("executeAction" or "getState"); `asked`: the question's time
  // and identity ({ askedAt, question }).
  async answer(name, payload, asked) {
    if (payload?.SessionId !== this.#connection().session) return;
    if (!controlsOf(this.#store.state.scope).answerHost) return;
    await (name === "executeAction" ? this.#executeAction(payload, asked) : this.#getState(payload, asked));
  }

  async #executeAction(payload, asked) {
    const id = payload.ActionId;
    let value;
    try {
      const action = Object.hasOwn(this.#actions, id) ? this.#actions[id] : null;
      if (!action) throw new Error(`Unknown action "${id}"`);
      value = await action(parseArguments(payload.Arguments));
    } catch (error) {
      value = `ERROR: ${errorText(error)}`;
      this.#connection().log("WARN", `Action ${id} failed: ${errorText(error)}`, LOG_DOMAIN);
    }
    await this.#connection().sendUiEvent(id, value ?? "", asked);
  }

  async #getState(payload, asked) {
    const name = payload.StateString;
    const read = Object.hasOwn(this.#states, name) ? this.#states[name] : null;
    if (!read) this.#connection().log("WARN", `Unknown state "${name}" asked for`, LOG_DOMAIN);
    await this.#connection().sendUiEvent(payload.ResolveUUID, read ? read() : "", asked);
  }

  async #selectLayout(name) {
    if (!this.#store.state.layoutNames.includes(name)) throw new Error(t("layoutNotFound", name));
    await this.#page.showLayout(name);
    return name;
  }

  async #highlightWidget(id) {
    const cards = this.#page.cards();
    const widget = cards.find((w) => w.spec.Id === id);
    if (!widget) throw new Error(`No widget "${id}" in the layout "${this.#store.state.layoutName}"`);
    for (const w of cards) w.element.classList.remove("highlighted");
    widget.element.classList.add("highlighted");
    widget.element.scrollIntoView({ block: "nearest", behavior: "smooth" });
    this.#store.widgetHighlighted(id);
    return id;
  }

  async #setLocale(locale) {
    await this.#page.switchLocale(String(locale));
    return this.#store.state.locale;
  }
}
