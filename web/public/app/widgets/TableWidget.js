// Rows of the reply: an array gives one row per element, an object one row per member (its
// key, then its value). With "selectable", the user can choose a row, which other cards take
// under this card's Id.

import { MetricFormat } from "../format.js";
import { TabularWidget } from "./TabularWidget.js";
import { FIELDS } from "./Widget.js";

// Layouts written before "selectable" existed offered a selection from this card only.
const LEGACY_SELECTABLE_ID = "artifacts";

export const description = {
  kind: "table",
  label: "kindTable",
  fields: [
    FIELDS.serviceClass,
    FIELDS.serviceCall,
    { key: "columns", type: "list", required: true, label: "fieldColumns" },
    { key: "selectable", type: "boolean", label: "fieldSelectable" },
    FIELDS.emptyText,
    FIELDS.refreshOn,
  ],
};

// Turns a reply into table rows, by the shape of the reply: an array is taken row by row; any
// object gives one row per member (key, value).
export function toRows(result, columns) {
  const keys = columns.map((c) => c.key);
  if (Array.isArray(result)) return result.map((item) => (item && typeof item === "object" ? item : { [keys[0]]: item }));
  if (!result || typeof result !== "object") return [];
  return Object.entries(result).map(([key, value]) => ({ [keys[0]]: key, [keys[1] ?? "value"]: value }));
}

export default class TableWidget extends TabularWidget {
  get selectable() {
    return typeof this.data.selectable === "boolean" ? this.data.selectable : this.spec.Id === LEGACY_SELECTABLE_ID;
  }

  render(result) {
    const specs = this.data.columns ?? [];
    const rows = toRows(result, specs);
    const columns = specs.map((c) => ({
      key: c.key,
      title: c.Title ?? c.key,
      format: new MetricFormat(this.locale, c, rows.map((r) => r[c.key])),
    }));
    this.show(columns, rows, this.selectable);
  }
}
