// The events it names as they arrive, newest first, each at the host's time of its
// publication, which a replay after a dropped connection keeps and which every page shows
// alike.

import { el } from "../dom.js";
import { MetricFormat, formatCell, formatTime } from "../format.js";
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
  }

  onEvent(name, payload, published) {
    if (!(this.data.events ?? []).includes(name)) return;
    this.empty.remove();
    const { projectPath, ...rest } = payload ?? {};
    const plain = new MetricFormat(this.locale);
    const summary = Object.entries(rest)
      .filter(([key]) => key !== "operationId")
      .map(([key, value]) => `${key}: ${key === "percent" && typeof value === "number" ? new MetricFormat(this.locale, { unit: "percent" }, [value]).format(value) : formatCell(value, plain)}`)
      .join(", ");
    const at = hostTime(published, this.context.connection);
    const time = el("time", { datetime: new Date(at).toISOString(), text: formatTime(this.locale, at) });
    this.list.prepend(el("li", {}, time, el("strong", { text: name }), el("span", { class: "event-summary", text: summary })));
    const limit = this.data.limit ?? DEFAULT_LIMIT;
    while (this.list.children.length > limit) this.list.lastElementChild.remove();
  }
}
