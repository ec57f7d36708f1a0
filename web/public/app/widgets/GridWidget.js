// The results ({row: {metric: value}}) as a row × metric grid: the layout's "metrics" first, in
// its order and formats, then any other metric the results hold; a metric no row has is left
// out. A missing value reads "–".

import { MetricFormat } from "../format.js";
import { TabularWidget } from "./TabularWidget.js";
import { FIELDS } from "./Widget.js";

// The row's own key: not a metric name a result can hold.
const ROW_KEY = "\u0000row";

export const description = {
  kind: "grid",
  label: "kindGrid",
  fields: [
    FIELDS.serviceClass,
    FIELDS.serviceCall,
    { key: "rowTitle", type: "text", label: "fieldRowTitle" },
    { key: "metrics", type: "list", label: "fieldMetrics" },
    FIELDS.emptyText,
    FIELDS.refreshOn,
  ],
};

export default class GridWidget extends TabularWidget {
  render(result) {
    const entries = result && typeof result === "object" && !Array.isArray(result) ? Object.entries(result) : [];
    const rows = entries.map(([rowKey, metrics]) => ({ ...(metrics && typeof metrics === "object" ? metrics : {}), [ROW_KEY]: rowKey }));
    const listed = (this.data.metrics ?? []).filter((m) => typeof m?.key === "string");
    const keys = [...new Set([...listed.map((m) => m.key), ...rows.flatMap((r) => Object.keys(r))])].filter((k) => k !== ROW_KEY);
    const present = keys.filter((key) => rows.some((r) => r[key] !== undefined));
    const columns = [
      { key: ROW_KEY, title: this.data.rowTitle ?? "", format: new MetricFormat(this.locale), rowHeader: true },
      ...present.map((key) => {
        const spec = listed.find((m) => m.key === key) ?? { key };
        return { key, title: spec.Title ?? key, format: new MetricFormat(this.locale, spec, rows.map((r) => r[key])) };
      }),
    ];
    this.show(columns, rows);
  }
}
