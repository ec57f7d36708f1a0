// A bar chart of one metric per row of the results ({row: {metric: value}}), or a line chart
// of an array's "x" and "y" members. Thresholds come from the layout's "threshold", else the
// project configuration's "thresholds" entry of the metric.

import { ChartView } from "../charts.js";
import { el } from "../dom.js";
import { MetricFormat, describeError, formatTime } from "../format.js";
import { t } from "../i18n.js";
import { FIELDS, Widget, download } from "./Widget.js";

const CHART_KINDS = ["bar", "line"];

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
    { key: "threshold", type: "number", label: "fieldThreshold" },
    FIELDS.unit,
    FIELDS.emptyText,
    FIELDS.refreshOn,
  ],
};

export default class ChartWidget extends Widget {
  setUp() {
    this.kind = this.data.chart ?? "bar";
    this.view = null;
    if (!CHART_KINDS.includes(this.kind)) return;
    this.pngButton = this.addTool(t("exportPng"), () => this.exportPng());
    this.pngButton.disabled = true;
    this.onDispose(() => this.view?.destroy());
  }

  layoutError() {
    return CHART_KINDS.includes(this.kind) ? null : t("unknownChart", String(this.kind), CHART_KINDS.join(", "));
  }

  async load() {
    const [result, thresholds] = await Promise.all([super.load(), this.loadThresholds()]);
    return { result, thresholds };
  }

  async loadThresholds() {
    if (typeof this.data.threshold === "number" || !this.data.metric) return {};
    try {
      return (await this.call("ConfigurationService", "getConfigurationValue", { projectPath: this.context.project.path, key: "thresholds" })) ?? {};
    } catch (error) {
      // The chart is still worth drawing without its threshold.
      this.context.reportError(`${this.spec.Id}: thresholds: ${describeError(error, "").details}`, { quiet: true });
      return {};
    }
  }

  thresholdLines(format) {
    const value = typeof this.data.threshold === "number" ? this.data.threshold : this.lastThresholds?.[this.data.metric];
    return typeof value === "number" && Number.isFinite(value) ? [{ value, label: t("threshold", format.format(value)) }] : [];
  }

  yTitle(format) {
    const unit = format.unitLabel();
    const title = this.data.axisTitle ?? this.data.metric ?? this.data.y ?? "";
    return unit ? `${title} (${unit})` : title;
  }

  render({ result, thresholds }) {
    this.lastThresholds = thresholds && typeof thresholds === "object" ? thresholds : {};
    const spec = this.kind === "bar" ? this.barSpec(result) : this.lineSpec(result);
    if (!spec) {
      this.view?.destroy();
      this.view = null;
      this.pngButton.disabled = true;
      this.showEmpty();
      return;
    }
    if (!this.view) {
      const canvas = el("canvas", { role: "img" });
      this.figure = el("div", { class: "chart-box" }, canvas);
      this.note = el("p", { class: "chart-note" });
      this.body.replaceChildren(this.figure, this.note);
      this.view = new ChartView(canvas);
    }
    this.view.canvas.setAttribute("aria-label", spec.summary);
    this.note.textContent = spec.note ?? "";
    this.note.hidden = !spec.note;
    this.view.draw(spec);
    this.pngButton.disabled = false;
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
    return {
      kind: "bar",
      labels,
      values,
      yTitle: this.yTitle(format),
      yMin: 0,
      yMax: format.percent ? 100 : undefined,
      formatY: (v) => format.formatNumber(v),
      describePoint: (i) => format.format(values[i]),
      thresholds,
      note: missing.length ? t("noValueFor", missing.join(", ")) : "",
      summary: [
        `${this.spec.Title ?? metric}: ${labels.map((l, i) => `${l} ${format.format(values[i])}`).join(", ")}`,
        ...thresholds.map((line) => line.label),
      ].join("; "),
    };
  }

  lineSpec(result) {
    const xKey = this.data.x ?? "x";
    const yKey = this.data.y ?? "y";
    const items = (Array.isArray(result) ? result : []).filter((item) => typeof item?.[xKey] === "number" && typeof item?.[yKey] === "number");
    if (items.length === 0) return null;
    const values = items.map((item) => item[yKey]);
    const format = new MetricFormat(this.locale, this.data, values);
    const isTime = this.data.xType === "time";
    const formatX = (v) => (isTime ? formatTime(this.locale, v) : format.formatNumber(v));
    const outcomeOf = (item) => (typeof item.outcome === "string" ? t(`outcome_${item.outcome}`) : "");
    // Some room around the points, so that one run does not stretch the axis over hours.
    const xs = items.map((item) => item[xKey]);
    const [first, last] = [Math.min(...xs), Math.max(...xs)];
    const pad = Math.max((last - first) * 0.05, isTime ? 30000 : 1);
    return {
      kind: "line",
      points: items.map((item) => ({ x: item[xKey], y: item[yKey] })),
      xMin: first - pad,
      xMax: last + pad,
      pointColors: items.map((item) => (item.outcome === undefined || item.outcome === "completed" ? "ok" : "bad")),
      yTitle: this.yTitle(format),
      xTitle: isTime ? t("timeOfDay") : (this.data.xTitle ?? xKey),
      yMin: format.percent || values.every((v) => v >= 0) ? 0 : undefined,
      yMax: format.percent ? 100 : undefined,
      formatY: (v) => format.formatNumber(v),
      formatX,
      describePoint: (i) => [format.format(values[i]), outcomeOf(items[i])].filter(Boolean).join(" · "),
      thresholds: this.thresholdLines(format),
      summary: `${this.spec.Title ?? yKey}: ${t("points", items.length)}; ${t("latest")} ${format.format(values.at(-1))}`,
    };
  }

  exportPng() {
    const url = this.view?.toPng();
    if (url) download(`${this.spec.Id}.png`, url);
  }
}
