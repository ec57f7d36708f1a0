// A bar chart of one metric per row of the results ({row: {metric: value}}), or a line chart
// of an array's "x" and "y" members, one line per value of its "series" member. Thresholds come
// from the layout's "threshold", else the project configuration's "thresholds" entry of the
// metric; a bar past its threshold is marked. A chart with a "range" offers the time ranges of
// its call, and every chart can be shown as a table of the same numbers.

import { ChartView } from "../charts.js";
import { el } from "../dom.js";
import { MetricFormat, describeError, formatTime, localeTag } from "../format.js";
import { t } from "../i18n.js";
import { FIELDS, Widget, download } from "./Widget.js";

const CHART_KINDS = ["bar", "line"];
const RANGES = ["hour", "day", "week", "all"];
// Which side of its threshold marks a bar: "above" for a metric that should stay low.
const THRESHOLD_SIDES = ["above", "below"];
const DAY_MS = 24 * 60 * 60 * 1000;

export const description = {
  kind: "chart",
  label: "kindChart",
  fields: [
    FIELDS.serviceClass,
    FIELDS.serviceCall,
    { key: "chart", type: "choice", choices: CHART_KINDS, required: true, label: "fieldChart" },
    { key: "metric", type: "text", label: "fieldMetric" },
    { key: "x", type: "text", label: "fieldX" },
    { key: "y", type: "text", label: "fieldY" },
    { key: "xType", type: "choice", choices: ["time"], label: "fieldXType" },
    { key: "xTitle", type: "text", label: "fieldXTitle" },
    { key: "axisTitle", type: "text", label: "fieldAxisTitle" },
    { key: "series", type: "text", label: "fieldSeries" },
    { key: "legendClass", type: "service", label: "fieldLegendClass" },
    { key: "legendCall", type: "service", label: "fieldLegendCall" },
    { key: "range", type: "choice", choices: RANGES, label: "fieldRange" },
    { key: "threshold", type: "number", label: "fieldThreshold" },
    { key: "thresholdSide", type: "choice", choices: THRESHOLD_SIDES, label: "fieldThresholdSide" },
    FIELDS.unit,
    FIELDS.emptyText,
    FIELDS.refreshOn,
  ],
};

export default class ChartWidget extends Widget {
  setUp() {
    this.kind = this.data.chart ?? "bar";
    this.view = null;
    this.range = this.data.range ?? null;
    this.asTable = false;
    if (this.layoutError()) return;
    if (this.range) this.toolbar.append(this.rangeControl());
    this.tableButton = this.addTool(t("showTable"), () => this.toggleTable());
    this.tableButton.setAttribute("aria-pressed", "false");
    this.tableButton.disabled = true;
    this.pngButton = this.addTool(t("exportPng"), () => this.exportPng());
    this.pngButton.disabled = true;
    this.onDispose(() => this.view?.destroy());
  }

  layoutError() {
    if (!CHART_KINDS.includes(this.kind)) return t("unknownChart", String(this.kind), CHART_KINDS.join(", "));
    if (this.range !== null && !RANGES.includes(this.range)) return t("unknownRange", String(this.range), RANGES.join(", "));
    const side = this.data.thresholdSide;
    if (side !== undefined && !THRESHOLD_SIDES.includes(side)) return t("unknownThresholdSide", String(side), THRESHOLD_SIDES.join(", "));
    return null;
  }

  rangeControl() {
    const select = el(
      "select",
      { class: "chart-range-select", onchange: () => this.chooseRange(select.value) },
      RANGES.map((range) => el("option", { value: range, text: t(`range_${range}`), selected: range === this.range })),
    );
    return el("label", { class: "chart-range" }, t("range"), " ", select);
  }

  chooseRange(range) {
    this.range = range;
    this.refresh();
  }

  async load() {
    const [result, thresholds, names] = await Promise.all([this.loadResult(), this.loadThresholds(), this.loadNames()]);
    return { result, thresholds, names };
  }

  loadResult() {
    if (!this.range) return super.load();
    return this.call(this.data.serviceClass, this.data.serviceCall, { ...this.callArguments(), range: this.range });
  }

  async loadThresholds() {
    if (typeof this.data.threshold === "number" || !this.data.metric) return {};
    const thresholds = await this.loadOptional("thresholds", "ConfigurationService", "getConfigurationValue", {
      projectPath: this.context.project.path,
      key: "thresholds",
    });
    return thresholds && typeof thresholds === "object" ? thresholds : {};
  }

  // The series' names ({id, name} of the legend's call), by id.
  async loadNames() {
    const { series, legendClass, legendCall } = this.data;
    if (!series || !legendClass || !legendCall) return new Map();
    const list = await this.loadOptional("legend", legendClass, legendCall, { projectPath: this.context.project.path });
    const named = (Array.isArray(list) ? list : []).filter((item) => item?.id !== undefined && typeof item.name === "string" && item.name);
    return new Map(named.map((item) => [String(item.id), item.name]));
  }

  // A call whose failure costs the chart a detail, not the chart.
  async loadOptional(what, serviceClass, serviceCall, args) {
    try {
      return await this.call(serviceClass, serviceCall, args);
    } catch (error) {
      this.context.reportError(`${this.spec.Id}: ${what}: ${describeError(error, "").details}`, { quiet: true });
      return null;
    }
  }

  thresholdLines(format) {
    const value = typeof this.data.threshold === "number" ? this.data.threshold : this.lastThresholds?.[this.data.metric];
    return typeof value === "number" && Number.isFinite(value) ? [{ value, label: t("threshold", this.exactly(value, format)) }] : [];
  }

  // The threshold as it is, also where the layout rounds the values: a label of 21 for 20.5
  // would contradict the judgement of a bar of 20.7.
  exactly(value, format) {
    const digits = format.plain.resolvedOptions().maximumFractionDigits;
    if (Number(value.toFixed(digits)) === value) return format.format(value);
    return new MetricFormat(this.locale, { unit: this.data.unit }, [value]).format(value);
  }

  yTitle(format) {
    const unit = format.unitLabel();
    const title = this.data.axisTitle ?? this.data.metric ?? this.data.y ?? "";
    return unit ? `${title} (${unit})` : title;
  }

  render({ result, thresholds, names }) {
    this.lastThresholds = thresholds && typeof thresholds === "object" ? thresholds : {};
    const spec = this.kind === "bar" ? this.barSpec(result) : this.lineSpec(result, names);
    if (!spec) {
      this.showNothing();
      return;
    }
    if (!this.view) this.buildBody();
    this.view.canvas.setAttribute("aria-label", spec.summary);
    this.tableBox.replaceChildren(dataTable(spec.table, this.spec.Title ?? this.spec.Id));
    this.note.textContent = spec.note ?? "";
    this.note.hidden = !spec.note;
    this.view.draw(spec);
    this.tableButton.disabled = false;
    this.showAsTable(this.asTable);
  }

  buildBody() {
    const canvas = el("canvas", { role: "img" });
    this.figure = el("div", { class: "chart-box" }, canvas);
    this.tableBox = el("div", { class: "chart-table table-scroll", hidden: true });
    this.note = el("p", { class: "chart-note" });
    this.body.replaceChildren(this.figure, this.tableBox, this.note);
    this.view = new ChartView(canvas);
  }

  showNothing() {
    this.view?.destroy();
    this.view = null;
    this.pngButton.disabled = true;
    this.tableButton.disabled = true;
    this.showEmpty();
    // A narrowed range says so, since a longer one may well have something to show.
    if (this.range && this.range !== "all") this.body.querySelector(".empty").textContent = t("emptyInRange", t(`range_${this.range}`));
  }

  toggleTable() {
    this.asTable = !this.asTable;
    this.showAsTable(this.asTable);
  }

  showAsTable(on) {
    this.tableButton.setAttribute("aria-pressed", String(on));
    this.figure.hidden = on;
    this.tableBox.hidden = !on;
    // A hidden canvas has no size to export.
    this.pngButton.disabled = on;
  }

  barSpec(result) {
    const metric = this.data.metric;
    const entries = result && typeof result === "object" && !Array.isArray(result) ? Object.entries(result) : [];
    const withValue = entries.filter(([, metrics]) => typeof metrics?.[metric] === "number");
    if (withValue.length === 0) return null;
    const values = withValue.map(([, metrics]) => metrics[metric]);
    const format = new MetricFormat(this.locale, this.data, values);
    const labels = withValue.map(([row]) => row);
    const missing = entries.filter(([, metrics]) => typeof metrics?.[metric] !== "number").map(([row]) => row);
    const thresholds = this.thresholdLines(format);
    const judge = this.judgement(thresholds[0]?.value);
    const over = values.map(judge.isPast);
    const describe = (i) => (over[i] ? `${format.format(values[i])} (${judge.words})` : format.format(values[i]));
    const yTitle = this.yTitle(format);
    return {
      kind: "bar",
      labels,
      values,
      over,
      yTitle,
      yMin: 0,
      yMax: format.percent ? 100 : undefined,
      formatY: (v) => format.formatNumber(v),
      describePoint: describe,
      thresholds,
      note: missing.length ? t("noValueFor", missing.join(", ")) : "",
      summary: [
        `${this.spec.Title ?? metric}, ${t("barChartOf", yTitle || metric)}: ${labels.map((l, i) => `${l} ${describe(i)}`).join(", ")}`,
        ...thresholds.map((line) => line.label),
      ].join("; "),
      table: {
        columns: [{ title: this.data.xTitle ?? t("tableItem") }, { title: yTitle || metric, numeric: true }, ...thresholds.slice(0, 1).map((line) => ({ title: line.label }))],
        rows: labels.map((label, i) => [label, format.format(values[i]), ...(thresholds.length ? [over[i] ? judge.words : t("withinThreshold")] : [])]),
      },
    };
  }

  // Which values are past the threshold, and how that reads.
  judgement(limit) {
    const below = this.data.thresholdSide === "below";
    if (typeof limit !== "number") return { isPast: () => false, words: "" };
    return { isPast: (v) => (below ? v < limit : v > limit), words: t(below ? "underThreshold" : "overThreshold") };
  }

  lineSpec(result, names) {
    const xKey = this.data.x ?? "x";
    const yKey = this.data.y ?? "y";
    const items = (Array.isArray(result) ? result : []).filter((item) => typeof item?.[xKey] === "number" && typeof item?.[yKey] === "number");
    if (items.length === 0) return null;
    const values = items.map((item) => item[yKey]);
    const format = new MetricFormat(this.locale, this.data, values);
    const isTime = this.data.xType === "time";
    const xs = items.map((item) => item[xKey]);
    const [first, last] = [Math.min(...xs), Math.max(...xs)];
    const formatX = isTime ? timeFormatter(this.locale, last - first) : (v) => format.formatNumber(v);
    const outcomeOf = (item) => (typeof item.outcome === "string" ? t(`outcome_${item.outcome}`) : "");
    const groups = this.seriesOf(items, names);
    const describe = (item) => [format.format(item[yKey]), outcomeOf(item)].filter(Boolean).join(" · ");
    // Some room around the points, so that one run does not stretch the axis over hours.
    const pad = Math.max((last - first) * 0.05, isTime ? 30000 : 1);
    const yTitle = this.yTitle(format);
    const xTitle = isTime ? t("timeOfDay") : (this.data.xTitle ?? xKey);
    const hasOutcome = items.some((item) => typeof item.outcome === "string");
    const pointsOf = (group) => ({
      label: group.label,
      points: group.items.map((item) => ({ x: item[xKey], y: item[yKey] })),
      pointColors: group.items.map((item) => (item.outcome === undefined || item.outcome === "completed" ? "ok" : "bad")),
    });
    const lines = groups.map(pointsOf);
    const named = Boolean(this.data.series);
    const summarise = (group) => {
      const [count, latest] = [t("points", group.items.length), format.format(group.items.at(-1)[yKey])];
      return named ? t("seriesPoints", group.label, count, latest) : `${count}; ${t("latest")} ${latest}`;
    };
    return {
      kind: "line",
      ...(named ? { series: lines } : { points: lines[0].points, pointColors: lines[0].pointColors }),
      xMin: first - pad,
      xMax: last + pad,
      yTitle,
      xTitle,
      yMin: format.percent || values.every((v) => v >= 0) ? 0 : undefined,
      yMax: format.percent ? 100 : undefined,
      formatY: (v) => format.formatNumber(v),
      formatX,
      describePoint: (i, s = 0) => (named ? `${groups[s].label}: ${describe(groups[s].items[i])}` : describe(groups[s].items[i])),
      thresholds: this.thresholdLines(format),
      summary: `${this.spec.Title ?? yKey}, ${t("lineChartOf", yTitle || yKey, xTitle)}: ${groups.map(summarise).join("; ")}`,
      table: {
        columns: [
          ...(named ? [{ title: t("tableSeries") }] : []),
          { title: xTitle, numeric: !isTime },
          { title: yTitle || yKey, numeric: true },
          ...(hasOutcome ? [{ title: t("tableOutcome") }] : []),
        ],
        rows: groups.flatMap((group) =>
          group.items.map((item) => [...(named ? [group.label] : []), formatX(item[xKey]), format.format(item[yKey]), ...(hasOutcome ? [outcomeOf(item)] : [])]),
        ),
      },
    };
  }

  // The items by their "series" member, in the order each series first appears, named from
  // the legend's call where it names them; without a "series" key, all of them as one.
  seriesOf(items, names) {
    const key = this.data.series;
    if (!key) return [{ label: "", items }];
    const groups = new Map();
    for (const item of items) {
      const id = String(item[key] ?? "");
      if (!groups.has(id)) groups.set(id, { label: names?.get(id) ?? id, items: [] });
      groups.get(id).items.push(item);
    }
    return [...groups.values()];
  }

  exportPng() {
    const url = this.view?.toPng();
    if (url) download(`${this.spec.Id}.png`, url);
  }
}

// Times of day while the points lie within a day; with the date once they span more.
function timeFormatter(locale, span) {
  if (span < DAY_MS) return (v) => formatTime(locale, v);
  const dated = new Intl.DateTimeFormat(localeTag(locale), { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" });
  return (v) => dated.format(new Date(v));
}

// The chart's numbers as a table: {columns: [{title, numeric}], rows: [[text]]}, the first
// cell of each row its header.
function dataTable({ columns, rows }, caption) {
  const headings = el("tr", {}, columns.map(({ title, numeric }) => el("th", { scope: "col", text: title, class: numeric ? "number" : null })));
  const cell = (text, index) =>
    index === 0 ? el("th", { scope: "row", text }) : el("td", { text, class: columns[index].numeric ? "number" : null });
  const body = rows.map((cells) => el("tr", {}, cells.map(cell)));
  return el("table", {}, el("caption", { class: "visually-hidden", text: caption }), el("thead", {}, headings), el("tbody", {}, body));
}
