// The events it names as they arrive, newest first, each in a sentence of the page's language
// and at the host's time of its publication, which a replay after a dropped connection keeps
// and which every page shows alike. The sentences name artifacts by their names, which the
// card reads from the project's artifacts (and from the events that add one); an artifact it
// does not know reads as its id.

import { el } from "../dom.js";
import { describeEvent } from "../eventSentences.js";
import { formatTime } from "../format.js";
import { t } from "../i18n.js";
import { FIELDS, Widget, hostTime } from "./Widget.js";

const DEFAULT_LIMIT = 50;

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
    this.listed = new WeakMap(); // a list item -> its event { name, payload }
  }

  load() {
    return this.call("ArtifactService", "getArtifacts", { projectPath: this.context.project.path });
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
    this.empty.remove();
    const at = hostTime(published, this.context.connection);
    const time = el("time", { datetime: new Date(at).toISOString(), text: formatTime(this.locale, at) });
    const item = el("li", { "data-event": name }, time, this.#words(name, payload));
    this.listed.set(item, { name, payload });
    this.list.prepend(item);
    const limit = this.data.limit ?? DEFAULT_LIMIT;
    while (this.list.children.length > limit) this.list.lastElementChild.remove();
    this.markUpdated();
  }

  // What follows the time: the sentence, or the event's name and its payload's members.
  #words(name, payload) {
    const said = describeEvent(name, payload, { locale: this.locale, artifactNames: this.artifactNames, project: this.context.project });
    if (said.sentence !== undefined) return el("span", { class: "event-text", text: said.sentence });
    return el("span", { class: "event-raw" }, el("strong", { text: said.name }), " ", el("span", { class: "event-summary", text: said.details }));
  }
}
