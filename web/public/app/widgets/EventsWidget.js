// The events it names as they arrive, newest first, each in a sentence of the page's language
// and at the host's time of its publication, which a replay after a dropped connection keeps
// and which every page shows alike. The sentences name artifacts by their names, which the
// card reads from the project's artifacts (and from the events that add one); an artifact it
// does not know reads as its id.
//
// On load the card first lists what the project's journal recorded of its events, each at the
// time the host recorded it, so that a page opened later, or after a restart, shows what
// happened meanwhile; live events follow.
// An event can reach the card both ways (live while the journal is read, and in its answer):
// it is the same event when its name, the members both carry and its host time within
// SAME_EVENT_MS agree, and then it is listed once. A journal that cannot be read leaves the
// card to its live events.

import { el } from "../dom.js";
import { describeEvent } from "../eventSentences.js";
import { describeError, formatTime } from "../format.js";
import { t } from "../i18n.js";
import { FIELDS, Widget, hostTime } from "./Widget.js";

const DEFAULT_LIMIT = 50;
// The most entries the journal gives in one answer.
const JOURNAL_LIMIT = 500;
// A live event and its journal entry carry the host's times of its publication and of its
// record, taken one after the other.
const SAME_EVENT_MS = 2000;
// The journal's own members, which a live event does not carry.
const ENTRY_MEMBERS = ["seq", "time", "kind"];
// Kinds whose live payload names the project's folder, which its journal entry leaves out.
const PROJECT_KINDS = ["projectOpened", "projectClosed"];

// A journal entry as the event it records: { name, payload, at }.
function eventOfEntry(entry, projectPath) {
  const payload = Object.fromEntries(Object.entries(entry).filter(([key]) => !ENTRY_MEMBERS.includes(key)));
  if (PROJECT_KINDS.includes(entry.kind) && payload.folder === undefined) payload.folder = projectPath;
  return { name: entry.kind, payload, at: entry.time };
}

// Whether two listings are of one event: the same name, the members both carry equal, and
// host times close enough.
function sameEvent(a, b) {
  if (a.name !== b.name || Math.abs(a.at - b.at) > SAME_EVENT_MS) return false;
  const other = b.payload ?? {};
  return Object.entries(a.payload ?? {}).every(([key, value]) => !Object.hasOwn(other, key) || JSON.stringify(value) === JSON.stringify(other[key]));
}

export const description = {
  kind: "events",
  label: "kindEvents",
  fields: [{ key: "events", type: "list", required: true, label: "fieldEvents" }, { key: "limit", type: "number", label: "fieldLimit" }, FIELDS.emptyText],
};

export default class EventsWidget extends Widget {
  setUp() {
    // Not a live region: only a run's start and end are announced, by the progress card.
    this.list = el("ol", { class: "event-list" });
    this.empty = el("p", { class: "empty", text: this.data.emptyText ?? t("noEvents") });
    this.body.replaceChildren(this.empty, this.list);
    // The list scrolls when it is long: the keyboard must be able to scroll it too.
    this.body.tabIndex = 0;
    // Kept past an artifact's removal, so that the event that removes it still names it.
    this.artifactNames = new Map();
    this.listed = new WeakMap(); // a list item -> its event { name, payload, at }
    this.journaled = []; // the journal's entries no listed event has matched yet
  }

  load() {
    this.#readJournal();
    return this.call("ArtifactService", "getArtifacts", { projectPath: this.context.project.path });
  }

  // The journal's newest entries of the card's events, merged with what is listed already.
  async #readJournal() {
    // The host takes a whole number from 1; a layout's odd limit still reads some history.
    const limit = Math.max(1, Math.min(Math.floor(this.#limit()) || DEFAULT_LIMIT, JOURNAL_LIMIT));
    let answer;
    try {
      answer = await this.call("ProjectService", "getJournal", { projectPath: this.context.project.path, kinds: this.data.events ?? [], limit });
    } catch (error) {
      this.context.reportError(`${this.spec.Id}: the journal: ${describeError(error, "").details}`, { quiet: true });
      return;
    }
    const entries = Array.isArray(answer?.entries) ? answer.entries : [];
    const recorded = entries.filter((entry) => typeof entry?.kind === "string" && Number.isFinite(entry.time)).map((entry) => eventOfEntry(entry, this.context.project.path));
    if (recorded.length === 0) return;
    // Each entry stands for one event. An event listed already stays as it was shown (at its
    // publication time, not the journal's); an entry kept for one to come matches one at most.
    this.journaled = [...recorded];
    const listed = [...this.list.children].map((item) => this.listed.get(item)).reverse();
    for (const event of listed) this.#takeJournaled(event);
    const merged = [...this.journaled, ...listed].sort((a, b) => a.at - b.at);
    this.list.replaceChildren();
    for (const event of merged) this.#list(event);
    this.markUpdated();
  }

  // Whether the journal's answer holds this event; the entry is not matched again.
  #takeJournaled(event) {
    const index = this.journaled.findIndex((other) => sameEvent(event, other));
    if (index >= 0) this.journaled.splice(index, 1);
    return index >= 0;
  }

  #limit() {
    return this.data.limit ?? DEFAULT_LIMIT;
  }

  // The names came: the events listed before them are worded again.
  render(artifacts) {
    for (const artifact of Array.isArray(artifacts) ? artifacts : []) this.artifactNames.set(artifact.id, artifact.name ?? artifact.id);
    for (const item of this.list.children) {
      const { name, payload } = this.listed.get(item);
      item.lastElementChild.replaceWith(this.#words(name, payload));
    }
  }

  // Without the names the events still list, under their artifacts' ids; the base has logged why.
  renderError() {}

  onEvent(name, payload, published) {
    if (name === "artifactAdded" && payload?.artifact?.id !== undefined) this.artifactNames.set(payload.artifact.id, payload.artifact.name ?? payload.artifact.id);
    if (!(this.data.events ?? []).includes(name)) return;
    const event = { name, payload, at: hostTime(published, this.context.connection) };
    // Delivered after the journal's answer that already holds it.
    if (this.#takeJournaled(event)) return;
    this.#list(event);
    this.markUpdated();
  }

  // Lists one event at the top, as the newest.
  #list(event) {
    this.empty.remove();
    const { name, payload, at } = event;
    const time = el("time", { datetime: new Date(at).toISOString(), text: formatTime(this.locale, at) });
    const item = el("li", { "data-event": name }, time, this.#words(name, payload));
    this.listed.set(item, event);
    this.list.prepend(item);
    while (this.list.children.length > this.#limit()) this.list.lastElementChild.remove();
  }

  // What follows the time: the sentence, or the event's name and its payload's members.
  #words(name, payload) {
    const said = describeEvent(name, payload, { locale: this.locale, artifactNames: this.artifactNames, project: this.context.project });
    if (said.sentence !== undefined) return el("span", { class: "event-text", text: said.sentence });
    return el("span", { class: "event-raw" }, el("strong", { text: said.name }), " ", el("span", { class: "event-summary", text: said.details }));
  }
}
