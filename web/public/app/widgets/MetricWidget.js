// One value, large: the reply's "field" member, else the whole reply.

import { el } from "../dom.js";
import { MetricFormat, formatCell } from "../format.js";
import { FIELDS, Widget } from "./Widget.js";

export const description = {
  kind: "metric",
  label: "kindMetric",
  fields: [FIELDS.serviceClass, FIELDS.serviceCall, { key: "field", type: "text", label: "fieldField" }, FIELDS.unit, FIELDS.refreshOn],
};

export default class MetricWidget extends Widget {
  render(result) {
    const value = this.data.field ? result?.[this.data.field] : result;
    const format = new MetricFormat(this.locale, this.data, [value]);
    const text = typeof value === "object" && value !== null ? formatCell(value, format) : format.format(value);
    this.body.replaceChildren(el("p", { class: "metric-value", text }));
  }
}
