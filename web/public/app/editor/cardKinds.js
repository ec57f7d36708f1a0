// What each card kind accepts, for the editor's form: { kind, label, fields: [{ key, type,
// choices?, required?, label }] }, the labels being i18n keys and each key one of the card's
// "Data". Stands in for the widget registry's own descriptions until the kinds carry them.

const SERVICE = [
  { key: "serviceClass", type: "service", required: true, label: "fieldServiceClass" },
  { key: "serviceCall", type: "service", required: true, label: "fieldServiceCall" },
];
const REFRESH_ON = { key: "refreshOn", type: "list", label: "fieldRefreshOn" };
const EMPTY_TEXT = { key: "emptyText", type: "text", label: "fieldEmptyText" };
const UNIT = { key: "unit", type: "text", label: "fieldUnit" };

const DESCRIPTIONS = [
  { kind: "metric", label: "kindMetric", fields: [...SERVICE, { key: "field", type: "text", label: "fieldField" }, UNIT, REFRESH_ON] },
  {
    kind: "table",
    label: "kindTable",
    fields: [...SERVICE, { key: "columns", type: "list", required: true, label: "fieldColumns" }, EMPTY_TEXT, REFRESH_ON],
  },
  {
    kind: "grid",
    label: "kindGrid",
    fields: [...SERVICE, { key: "rowTitle", type: "text", label: "fieldRowTitle" }, { key: "metrics", type: "list", label: "fieldMetrics" }, EMPTY_TEXT, REFRESH_ON],
  },
  {
    kind: "chart",
    label: "kindChart",
    fields: [
      ...SERVICE,
      { key: "chart", type: "choice", choices: ["bar", "line"], required: true, label: "fieldChart" },
      { key: "metric", type: "text", label: "fieldMetric" },
      { key: "axisTitle", type: "text", label: "fieldAxisTitle" },
      { key: "threshold", type: "number", label: "fieldThreshold" },
      UNIT,
      EMPTY_TEXT,
      REFRESH_ON,
    ],
  },
  {
    kind: "events",
    label: "kindEvents",
    fields: [{ key: "events", type: "list", required: true, label: "fieldEvents" }, { key: "limit", type: "number", label: "fieldLimit" }, EMPTY_TEXT],
  },
  {
    kind: "progress",
    label: "kindProgress",
    fields: [...SERVICE, { key: "progressEvent", type: "text", label: "fieldProgressEvent" }, { key: "doneEvents", type: "list", label: "fieldDoneEvents" }],
  },
];

export function kindDescriptions() {
  return structuredClone(DESCRIPTIONS);
}
