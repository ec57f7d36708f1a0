// The page's state, in one place: the open project and its layouts, the layout shown, the
// language, the highlighted card, the cards' shared selection, where the page's connection
// stands and what its link lets it do (its scope). It changes only through the named updates
// below; each subscriber hears every update, by its name, once it is made. The state is
// read-only (a new object each update).

import { FULL_SCOPE } from "./scope.js";

const initialState = (locale) => ({
  project: Object.freeze({ path: "", name: "" }),
  layoutNames: Object.freeze([]),
  layoutTitles: new Map(), // layout name -> its "Title" in the current locale
  layoutName: "",
  layout: null,
  highlighted: "",
  selections: new Map(), // card Id -> the value it offers
  // Operations of this page that the host's stop ended, to show in the redrawn layout.
  interruptedRuns: Object.freeze([]),
  // What the page says over its first layout about the address's session, when the host no
  // longer serves it.
  sessionNote: "",
  token: "", // the token the page connects with
  scope: FULL_SCOPE, // what the token lets the page do, as the latest handshake said
  started: false, // the first connection has shown the project
  awaitingConnection: false, // a start waits for the connection to come back
  locale,
});

export class PageStore {
  #state;
  #subscribers = new Set();

  constructor({ locale = "" } = {}) {
    this.#state = Object.freeze(initialState(locale));
  }

  get state() {
    return this.#state;
  }

  // subscriber(state, update) after each update; returns the unsubscribe function.
  subscribe(subscriber) {
    this.#subscribers.add(subscriber);
    return () => this.#subscribers.delete(subscriber);
  }

  // The project's folder is known before its name (which follows with its information); its
  // events are the page's from then on.
  projectOpened(path) {
    this.#update("projectOpened", { project: Object.freeze({ ...this.#state.project, path }) });
  }

  projectNamed(name) {
    this.#update("projectNamed", { project: Object.freeze({ ...this.#state.project, name }) });
  }

  layoutsListed(names) {
    this.#update("layoutsListed", { layoutNames: Object.freeze([...names]) });
  }

  // titles: [name, title] pairs, or a Map.
  titlesRead(titles) {
    this.#update("titlesRead", { layoutTitles: new Map(titles) });
  }

  // A layout drawn anew highlights no card.
  layoutShown(name, layout) {
    this.#update("layoutShown", { layoutName: name, layout, highlighted: "" });
  }

  widgetHighlighted(id) {
    this.#update("widgetHighlighted", { highlighted: id });
  }

  localeChosen(locale) {
    this.#update("localeChosen", { locale });
  }

  selected(widgetId, value) {
    this.#update("selected", { selections: new Map(this.#state.selections).set(widgetId, value) });
  }

  runsInterrupted(runs) {
    this.#update("runsInterrupted", { interruptedRuns: Object.freeze([...runs]) });
  }

  interruptedRunsShown() {
    this.#update("interruptedRunsShown", { interruptedRuns: Object.freeze([]) });
  }

  sessionReplaced(note) {
    this.#update("sessionReplaced", { sessionNote: note });
  }

  sessionNoteShown() {
    this.#update("sessionNoteShown", { sessionNote: "" });
  }

  tokenChosen(token) {
    this.#update("tokenChosen", { token });
  }

  // scope: a scope of scope.js (scopeOf of the handshake reply's).
  scopeGranted(scope) {
    this.#update("scopeGranted", { scope });
  }

  started() {
    this.#update("started", { started: true });
  }

  connectionAwaited(waiting) {
    this.#update("connectionAwaited", { awaitingConnection: waiting });
  }

  #update(name, change) {
    this.#state = Object.freeze({ ...this.#state, ...change });
    for (const subscriber of [...this.#subscribers]) subscriber(this.#state, name);
  }
}
