// The widget kinds a layout can name. Each widget owns one card element and fills it from the
// service call its layout entry names ("Data"), refreshing when one of its "refreshOn" events
// arrives. A widget never throws out of refresh(): a loading placeholder shows while it waits,
// and an error, an empty result or a layout mistake is drawn in its own card.

import { ChartView } from "./charts.js";
import { el } from "./dom.js";
import { MetricFormat, MISSING, describeError, formatCell, formatDuration, formatTime, localeTag, toCsv } from "./format.js";
import { t } from "./i18n.js";

// A card whose service has not answered by then shows an error with a retry.
const CARD_TIMEOUT_MS = 10000;
const CHART_KINDS = ["bar", "line"];

// An event's time on the host's clock: its publication time, else the page's estimate of now.
function hostTime(published, connection) {
  return Number.isFinite(published) ? published : connection.hostNow();
}

class CardTimeout extends Error {
  constructor(what) {
    super(what);
    this.what = what;
  }
}

function download(fileName, href) {
  const link = el("a", { href, download: fileName, hidden: true });
  document.body.append(link);
  link.click();
  link.remove();
}

// An error in words, with the technical text folded away.
function errorBlock(words, error, retry) {
  const { text, details } = describeError(error, words);
  return el(
    "div",
    { class: "card-error" },
    el("p", { class: "widget-error", text }),
    details ? el("details", {}, el("summary", { text: t("technicalDetails") }), el("code", { text: details })) : null,
    retry ? el("button", { type: "button", class: "retry", text: t("retry"), onclick: retry }) : null,
  );
}

// The common base of every card kind. A card that the layout switch removes is disposed: its
// timers (later(), every()) stop, its calls in flight never resume the code awaiting them
// (alive()), its selection no longer changes (select()), and what it registered outside its
// own element is undone (onDispose()). A card kind uses these instead of the bare timers and
// promises, so that a removed card never acts again.
class Widget {
  constructor(spec, context) {
    this.spec = spec;
    this.data = spec.Data ?? {};
    this.context = context;
    this.loadGeneration = 0;
    this.loaded = false;
    this.disposed = false;
    this.timers = new Map(); // id -> the function that clears it
    this.cleanups = [];
    let disposed;
    this.disposal = new Promise((resolve) => {
      disposed = resolve;
    });
    this.onDispose(disposed);
    this.body = el("div", { class: "widget-body" });
    this.toolbar = el("div", { class: "widget-tools" });
    this.element = el(
      "section",
      { class: `widget widget-${spec.Kind}`, "data-widget-id": spec.Id, "aria-labelledby": `title-${spec.Id}` },
      el("header", { class: "widget-header" }, el("h2", { id: `title-${spec.Id}`, text: spec.Title ?? spec.Id }), this.toolbar),
      this.body,
    );
    this.element.addEventListener("click", () => this.element.classList.remove("highlighted"));
    const pos = spec.Position ?? {};
    this.element.style.setProperty("--x", String((pos.X ?? 0) + 1));
    this.element.style.setProperty("--y", String((pos.Y ?? 0) + 1));
    this.element.style.setProperty("--w", String(pos.W ?? 12));
    this.element.style.setProperty("--h", String(pos.H ?? 2));
    this.refreshTimer = null;
  }

  // A timeout of the card: it does not fire once the card is disposed.
  later(callback, ms) {
    const id = setTimeout(() => {
      this.timers.delete(id);
      if (!this.disposed) callback();
    }, ms);
    this.timers.set(id, () => clearTimeout(id));
    return id;
  }

  // An interval of the card, stopped when the card is disposed.
  every(callback, ms) {
    const id = setInterval(() => {
      if (!this.disposed) callback();
    }, ms);
    this.timers.set(id, () => clearInterval(id));
    return id;
  }

  stopTimer(id) {
    this.timers.get(id)?.();
    this.timers.delete(id);
  }

  // Settles as `promise` does while the card lives, and never once it is disposed: the code
  // that awaits it does not run on a removed card.
  alive(promise) {
    return new Promise((resolve, reject) => {
      promise.then(
        (value) => this.disposed || resolve(value),
        (error) => this.disposed || reject(error),
      );
    });
  }

  onDispose(cleanup) {
    this.cleanups.push(cleanup);
  }

  // The shared selection (the row chosen in the card `widgetId`), changed only by a live card.
  select(widgetId, value) {
    if (!this.disposed) this.context.select(widgetId, value);
  }

  get locale() {
    return this.context.locale;
  }

  // The arguments of the widget's call: its fixed "args", the open project, and the values
  // it takes from other widgets' selections.
  callArguments() {
    const args = { ...(this.data.args ?? {}), projectPath: this.context.project.path };
    for (const [key, source] of Object.entries(this.data.argsFromSelection ?? {})) {
      const selected = this.context.selection(source);
      if (selected !== undefined) args[key] = selected;
    }
    return args;
  }

  async call(serviceClass, serviceCall, args) {
    const what = `No reply from ${serviceClass}.${serviceCall} within ${CARD_TIMEOUT_MS / 1000} s`;
    // The card gives up first; the connection forgets the request a little later.
    const request = this.context.connection.request(serviceClass, serviceCall, args, { timeoutMs: 2 * CARD_TIMEOUT_MS });
    request.catch(() => undefined); // its late failure has no one to tell
    const reply = await this.alive(this.withDeadline(request, CARD_TIMEOUT_MS, what));
    return reply?.result;
  }

  withDeadline(promise, ms, what) {
    let timer;
    const deadline = new Promise((_, reject) => {
      timer = this.later(() => reject(new CardTimeout(what)), ms);
    });
    return Promise.race([promise, deadline]).finally(() => this.stopTimer(timer));
  }

  fetch() {
    return this.call(this.data.serviceClass, this.data.serviceCall, this.callArguments());
  }

  // Fills the card again. Resolves once it is filled, or at once when it is (or gets) disposed,
  // so that whoever awaits a layout's cards is not held by a removed one.
  refresh() {
    if (this.disposed) return Promise.resolve();
    return Promise.race([this.load(), this.disposal]);
  }

  async load() {
    if (!this.data.serviceCall) return;
    const generation = ++this.loadGeneration;
    if (!this.loaded) this.showLoading();
    this.element.setAttribute("aria-busy", "true");
    try {
      const result = await this.fetch();
      if (generation !== this.loadGeneration) return;
      this.loaded = true;
      this.element.dataset.state = "ready";
      this.render(result);
    } catch (error) {
      if (generation !== this.loadGeneration) return;
      this.showError(error);
    } finally {
      if (generation === this.loadGeneration) this.element.removeAttribute("aria-busy");
    }
  }

  showLoading() {
    this.element.dataset.state = "loading";
    this.body.replaceChildren(
      el("div", { class: "placeholder", "aria-hidden": "true" }, el("span"), el("span"), el("span")),
      el("span", { class: "visually-hidden", text: t("loading") }),
    );
  }

  showError(error) {
    this.loaded = false;
    this.element.dataset.state = "error";
    const words = error instanceof CardTimeout ? t("cardTimedOut", CARD_TIMEOUT_MS / 1000) : t("cardFailed");
    this.body.replaceChildren(errorBlock(words, error, () => this.refresh()));
    this.context.reportError(`${this.spec.Id}: ${describeError(error, words).details || words}`, { quiet: true });
  }

  // A card that cannot work as its layout describes it: no call is made, no retry offered.
  showLayoutError(text) {
    this.element.dataset.state = "error";
    this.body.replaceChildren(el("div", { class: "card-error" }, el("p", { class: "widget-error", text })));
  }

  showEmpty() {
    this.element.dataset.state = "empty";
    this.body.replaceChildren(el("p", { class: "empty", text: this.data.emptyText ?? t("noEntries") }));
  }

  // Host events: refresh on the names the layout lists, coalescing bursts.
  onHostEvent(name) {
    if (!(this.data.refreshOn ?? []).includes(name)) return;
    this.stopTimer(this.refreshTimer);
    this.refreshTimer = this.later(() => this.refresh(), 150);
  }

  addTool(label, onclick) {
    const button = el("button", { type: "button", class: "tool", text: label, onclick });
    this.toolbar.append(button);
    return button;
  }

  dispose() {
    if (this.disposed) return;
    this.disposed = true;
    this.loadGeneration++;
    for (const clear of this.timers.values()) clear();
    this.timers.clear();
    for (const cleanup of this.cleanups.splice(0)) cleanup();
  }

  render() {}
}

class MetricWidget extends Widget {
  render(result) {
    const value = this.data.field ? result?.[this.data.field] : result;
    const format = new MetricFormat(this.locale, this.data, [value]);
    this.body.replaceChildren(el("p", { class: "metric-value", text: typeof value === "object" && value !== null ? formatCell(value, format) : format.format(value) }));
  }
}

// Turns a reply into table rows, by the shape of the reply: an array is taken row by row; any
// object gives one row per member (key, value).
export function toRows(result, columns) {
  const keys = columns.map((c) => c.key);
  if (Array.isArray(result)) return result.map((item) => (item && typeof item === "object" ? item : { [keys[0]]: item }));
  if (!result || typeof result !== "object") return [];
  return Object.entries(result).map(([key, value]) => ({ [keys[0]]: key, [keys[1] ?? "value"]: value }));
}

function compareValues(a, b, collator) {
  const missingA = a === null || a === undefined;
  const missingB = b === null || b === undefined;
  if (missingA || missingB) return missingA === missingB ? 0 : missingA ? 1 : -1;
  if (typeof a === "number" && typeof b === "number") return a - b;
  const text = (v) => (typeof v === "object" ? JSON.stringify(v) : String(v));
  return collator.compare(text(a), text(b));
}

// A table of rows and columns, sortable by any column (missing values last), exportable as
// CSV. columns: [{ key, title, format (a MetricFormat) }]; rows: objects by column key.
class TableView {
  constructor(widget) {
    this.widget = widget;
    this.sort = null; // { key, direction: 1 | -1 }
    this.columns = [];
    this.rows = [];
  }

  show(columns, rows, selectable) {
    // A column of numbers is aligned to the right, its missing values too.
    const numeric = (key) => rows.some((r) => typeof r[key] === "number") && rows.every((r) => r[key] === null || r[key] === undefined || typeof r[key] === "number");
    this.columns = columns.map((c) => ({ ...c, numeric: !c.rowHeader && numeric(c.key) }));
    this.rows = rows;
    this.selectable = selectable;
    this.draw();
  }

  sortedRows() {
    if (!this.sort) return this.rows;
    const collator = new Intl.Collator(localeTag(this.widget.locale), { numeric: true });
    const { key, direction } = this.sort;
    return [...this.rows].sort((a, b) => {
      const order = compareValues(a[key], b[key], collator);
      // Missing values stay last whichever way the column is sorted.
      const missing = a[key] === null || a[key] === undefined || b[key] === null || b[key] === undefined;
      return missing ? order : direction * order;
    });
  }

  sortBy(key) {
    const direction = this.sort?.key === key ? -this.sort.direction : 1;
    this.sort = { key, direction };
    this.draw();
    this.widget.body.querySelector(`th[data-key="${CSS.escape(key)}"] button`)?.focus();
  }

  draw() {
    const widget = this.widget;
    const selected = widget.context.selection(widget.spec.Id);
    const rows = this.sortedRows();
    const tbody = el("tbody");
    tbody.append(
      ...rows.map((row) => {
        const tr = el(
          "tr",
          {},
          this.columns.map((c, index) => {
            const text = formatCell(row[c.key], c.format);
            const cell = el(index === 0 && c.rowHeader ? "th" : "td", { text, class: c.numeric ? "number" : null });
            if (index === 0 && c.rowHeader) cell.setAttribute("scope", "row");
            if (text === MISSING) cell.setAttribute("aria-label", t("noValue"));
            return cell;
          }),
        );
        if (this.selectable) this.makeSelectable(tr, row.id, selected, tbody);
        return tr;
      }),
    );
    const header = el(
      "tr",
      {},
      this.columns.map((c) => {
        const sorted = this.sort?.key === c.key;
        const ariaSort = sorted ? (this.sort.direction > 0 ? "ascending" : "descending") : null;
        return el(
          "th",
          { scope: "col", "data-key": c.key, "aria-sort": ariaSort },
          el("button", { type: "button", class: "sort", onclick: () => this.sortBy(c.key) }, c.title, el("span", { class: "sort-mark", "aria-hidden": "true", text: sorted ? (this.sort.direction > 0 ? "▲" : "▼") : "" })),
        );
      }),
    );
    widget.body.replaceChildren(el("div", { class: "table-scroll" }, el("table", {}, el("thead", {}, header), tbody)));
  }

  makeSelectable(tr, id, selected, tbody) {
    const widget = this.widget;
    tr.tabIndex = 0;
    tr.classList.add("selectable");
    tr.setAttribute("aria-selected", String(id === selected));
    const choose = () => {
      widget.select(widget.spec.Id, id);
      for (const other of tbody.children) other.setAttribute("aria-selected", String(other === tr));
    };
    tr.addEventListener("click", choose);
    tr.addEventListener("keydown", (e) => {
      if (e.key === "Enter" || e.key === " ") {
        e.preventDefault();
        choose();
      }
    });
  }

  toCsv() {
    return toCsv(
      this.columns.map((c) => c.title),
      this.sortedRows().map((row) => this.columns.map((c) => row[c.key])),
    );
  }
}

// Shared by the plain table and the grid: the table view and its CSV export.
class TabularWidget extends Widget {
  constructor(spec, context) {
    super(spec, context);
    this.table = new TableView(this);
    this.exportButton = this.addTool(t("exportCsv"), () => this.exportCsv());
    this.exportButton.disabled = true;
  }

  show(columns, rows, selectable = false) {
    this.exportButton.disabled = rows.length === 0;
    if (rows.length === 0) {
      this.showEmpty();
      return;
    }
    this.table.show(columns, rows, selectable);
  }

  exportCsv() {
    // The byte order mark makes spreadsheet programs read the file as UTF-8.
    const blob = new Blob(["\ufeff", this.table.toCsv()], { type: "text/csv;charset=utf-8" });
    const url = URL.createObjectURL(blob);
    download(`${this.spec.Id}.csv`, url);
    this.later(() => URL.revokeObjectURL(url), 10000);
  }
}

class TableWidget extends TabularWidget {
  render(result) {
    const specs = this.data.columns ?? [];
    const rows = toRows(result, specs);
    const columns = specs.map((c) => ({
      key: c.key,
      title: c.Title ?? c.key,
      format: new MetricFormat(this.locale, c, rows.map((r) => r[c.key])),
    }));
    this.show(columns, rows, this.spec.Id === "artifacts");
  }
}

// The results ({row: {metric: value}}) as a row × metric grid: the layout's "metrics" first, in
// its order and formats, then any other metric the results hold; a metric no row has is left
// out. A missing value reads "–".
class GridWidget extends TabularWidget {
  render(result) {
    const entries = result && typeof result === "object" && !Array.isArray(result) ? Object.entries(result) : [];
    const rows = entries.map(([rowKey, metrics]) => ({ ...(metrics && typeof metrics === "object" ? metrics : {}), [GridWidget.ROW_KEY]: rowKey }));
    const listed = (this.data.metrics ?? []).filter((m) => typeof m?.key === "string");
    const keys = [...new Set([...listed.map((m) => m.key), ...rows.flatMap((r) => Object.keys(r))])].filter((k) => k !== GridWidget.ROW_KEY);
    const present = keys.filter((key) => rows.some((r) => r[key] !== undefined));
    const columns = [
      { key: GridWidget.ROW_KEY, title: this.data.rowTitle ?? "", format: new MetricFormat(this.locale), rowHeader: true },
      ...present.map((key) => {
        const spec = listed.find((m) => m.key === key) ?? { key };
        return { key, title: spec.Title ?? key, format: new MetricFormat(this.locale, spec, rows.map((r) => r[key])) };
      }),
    ];
    this.show(columns, rows);
  }
}
// The row's own key: not a metric name a result can hold.
GridWidget.ROW_KEY = "\u0000row";

// A bar chart of one metric per row of the results ({row: {metric: value}}), or a line chart
// of an array's "x" and "y" members. Thresholds come from the layout's "threshold", else the
// project configuration's "thresholds" entry of the metric.
class ChartWidget extends Widget {
  constructor(spec, context) {
    super(spec, context);
    this.kind = this.data.chart ?? "bar";
    this.view = null;
    if (!CHART_KINDS.includes(this.kind)) return;
    this.pngButton = this.addTool(t("exportPng"), () => this.exportPng());
    this.pngButton.disabled = true;
    this.onDispose(() => this.view?.destroy());
  }

  async load() {
    if (!CHART_KINDS.includes(this.kind)) {
      this.showLayoutError(t("unknownChart", String(this.kind), CHART_KINDS.join(", ")));
      return;
    }
    return super.load();
  }

  async fetch() {
    const [result, thresholds] = await Promise.all([super.fetch(), this.fetchThresholds()]);
    return { result, thresholds };
  }

  async fetchThresholds() {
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

class EventsWidget extends Widget {
  constructor(spec, context) {
    super(spec, context);
    // Not a live region: only a run's start and end are announced, by the progress card.
    this.list = el("ol", { class: "event-list" });
    this.empty = el("p", { class: "empty", text: this.data.emptyText ?? t("noEvents") });
    this.body.replaceChildren(this.empty, this.list);
    // The list scrolls when it is long: the keyboard must be able to scroll it too.
    this.body.tabIndex = 0;
  }

  // Each event at the host's time of its publication, which a replay after a dropped
  // connection keeps, and which every page shows alike.
  onHostEvent(name, payload, published) {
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
    const limit = this.data.limit ?? 50;
    while (this.list.children.length > limit) this.list.lastElementChild.remove();
  }
}

// Bounds what the page keeps of runs it hears about.
const MAX_TRACKED_RUNS = 50;
const MAX_SAMPLES = 500;

// Runs the analysis as a host operation and shows every run of the project, whoever started
// it (this page, another page, a host script), from the events all pages receive: progress,
// elapsed time and an estimate, and a line of the progress over time. Run is disabled while
// the chosen artifact has a run in progress. All its times are the host's (the runs' start,
// the events' publication, the host's clock for now), so that a replay after a dropped
// connection draws each sample where it belongs and two pages draw the same line.
class ProgressWidget extends Widget {
  constructor(spec, context) {
    super(spec, context);
    this.runs = new Map(); // operationId -> { operationId, artifactId, startedAt, startKnown, percent, steps, stepMillis, samples, ended, endHeard }; times in the host's ms
    this.ownPending = false; // our own run, started but not yet named by the host
    this.ownId = null;
    this.shownId = null;
    this.artifactNames = new Map();
    this.ticker = null;
    this.artifactPicker = el("select", { "aria-label": t("artifact"), class: "artifact-picker" });
    this.artifactPicker.addEventListener("change", () => {
      this.select("artifacts", this.artifactPicker.value);
      this.update();
    });
    this.runButton = el("button", { type: "button", class: "primary", text: t("run"), onclick: () => this.run() });
    this.cancelButton = el("button", { type: "button", text: t("cancel"), disabled: true, onclick: () => this.cancel() });
    this.bar = el("progress", { max: "100", value: "0", "aria-label": spec.Title ?? t("progress") });
    this.percent = el("span", { class: "percent", text: new MetricFormat(this.locale, { unit: "percent" }).format(0) });
    this.runLabel = el("span", { class: "run-label" });
    this.timing = el("span", { class: "timing" });
    this.outcome = el("div", { class: "outcome" });
    this.announcer = el("div", { class: "visually-hidden", role: "status", "aria-live": "polite" });
    const canvas = el("canvas", { role: "img", "aria-label": t("progressChart") });
    this.chart = new ChartView(canvas);
    this.percentFormat = new MetricFormat(this.locale, { unit: "percent", format: { maximumFractionDigits: 0 } });
    this.body.replaceChildren(
      el("div", { class: "progress-row" }, el("label", {}, t("artifact"), " ", this.artifactPicker), this.runButton, this.cancelButton, this.bar, this.percent),
      el("div", { class: "progress-info" }, this.runLabel, this.timing, this.outcome),
      el("div", { class: "chart-box progress-chart" }, canvas),
      this.announcer,
    );
    this.drawChart([]);
    this.onDispose(() => this.chart.destroy());
  }

  hostNow() {
    return this.context.connection.hostNow();
  }

  selectedArtifact() {
    return this.artifactPicker.value || this.context.selection("artifacts");
  }

  runningRuns() {
    return [...this.runs.values()].filter((r) => !r.ended);
  }

  runOf(artifactId) {
    return this.runningRuns().find((r) => r.artifactId === artifactId);
  }

  async load() {
    try {
      const args = { projectPath: this.context.project.path };
      const [artifacts, running] = await Promise.all([
        this.call("ArtifactService", "getArtifacts", args),
        this.data.runningCall ? this.call(this.data.serviceClass, this.data.runningCall, args).catch(() => null) : null,
      ]);
      const list = Array.isArray(artifacts) ? artifacts : [];
      this.artifactNames = new Map(list.map((a) => [a.id, a.name ?? a.id]));
      const selected = this.context.selection("artifacts") ?? list[0]?.id;
      this.artifactPicker.replaceChildren(...list.map((a) => el("option", { value: a.id, text: a.name ?? a.id, selected: a.id === selected })));
      if (selected !== undefined) this.select("artifacts", selected);
      for (const run of Array.isArray(running) ? running : []) this.track(run, { startedAt: run.startedAt });
      this.element.dataset.state = "ready";
    } catch (error) {
      this.outcome.replaceChildren(errorBlock(t("cardFailed"), error, () => this.refresh()));
    }
    this.update();
  }

  // Adds or updates a run from what an event or a listing says of it; `at` is the host's time
  // of what it says (an event's publication), else now. The run's start is the listing's
  // `startedAt`, else the start event's publication, else the moment the page heard of it.
  track({ operationId, artifactId, percent, steps, stepMillis }, { startedAt, startHeard, at = this.hostNow() } = {}) {
    if (typeof operationId !== "string" || operationId === "") return null;
    let run = this.runs.get(operationId);
    if (!run) {
      run = { operationId, artifactId, startedAt: at, startKnown: null, percent: 0, samples: [], ended: false };
      this.runs.set(operationId, run);
      while (this.runs.size > MAX_TRACKED_RUNS) this.runs.delete(this.runs.keys().next().value);
      this.announce(t("announceStarted", this.artifactName(artifactId)));
    }
    if (typeof startedAt === "number") this.startAt(run, startedAt, "listing");
    else if (typeof startHeard === "number" && run.startKnown === null) this.startAt(run, startHeard, "event");
    if (typeof artifactId === "string") run.artifactId = artifactId;
    if (Number.isInteger(steps)) run.steps = steps;
    if (Number.isInteger(stepMillis)) run.stepMillis = stepMillis;
    if (typeof percent === "number" && !run.ended) {
      run.percent = Math.max(run.percent, Math.min(100, percent));
      this.addSample(run, at);
    }
    return run;
  }

  // Moves the run's start, and its samples with it.
  startAt(run, startedAt, source) {
    for (const sample of run.samples) sample.x = Math.max(0, sample.x + (run.startedAt - startedAt) / 1000);
    run.startedAt = startedAt;
    run.startKnown = source;
  }

  addSample(run, at) {
    if (run.samples.length >= MAX_SAMPLES) return;
    run.samples.push({ x: Math.max(0, (at - run.startedAt) / 1000), y: run.percent });
    if (run.operationId === this.chartRun) this.chart.update();
  }

  artifactName(id) {
    return this.artifactNames.get(id) ?? id ?? "";
  }

  announce(text) {
    this.announcer.textContent = text;
  }

  // The run to show: our own, else the chosen artifact's, else the latest of any; a run that
  // just ended stays shown with its outcome until another starts.
  pickShown() {
    const running = this.runningRuns();
    const own = this.ownId && this.runs.get(this.ownId);
    const chosen = own && !own.ended ? own : (this.runOf(this.selectedArtifact()) ?? running.at(-1));
    if (chosen) this.shownId = chosen.operationId;
    return this.shownId ? this.runs.get(this.shownId) : null;
  }

  update() {
    if (this.disposed) return;
    const run = this.pickShown();
    const busy = this.ownPending || Boolean(this.runOf(this.selectedArtifact()));
    const hasArtifacts = this.artifactPicker.options.length > 0;
    const focused = document.activeElement;
    this.runButton.disabled = busy || !hasArtifacts;
    this.cancelButton.disabled = !run || run.ended || this.cancelling === run.operationId;
    this.keepFocus(focused);
    this.artifactPicker.disabled = this.ownPending;
    this.element.classList.toggle("running", Boolean(run && !run.ended));
    if (run) {
      this.element.dataset.operationId = run.operationId;
      this.showRun(run);
    } else {
      delete this.element.dataset.operationId;
      this.showProgress(0, "");
    }
    this.setTicking(Boolean(run && !run.ended));
  }

  // A button that gets disabled while it has the focus hands it on to the one that can be used
  // next (Cancel once a run started, Run once it ended), as soon as that one is enabled, unless
  // the focus went elsewhere meanwhile: a keyboard user stays in the card.
  keepFocus(before) {
    const buttons = [this.runButton, this.cancelButton];
    if (buttons.includes(before) && before.disabled) {
      this.focusNext = before === this.runButton ? this.cancelButton : this.runButton;
    }
    if (!this.focusNext) return;
    const now = document.activeElement;
    if (!focusIsLost(now) && !(buttons.includes(now) && now.disabled)) {
      this.focusNext = null;
      return;
    }
    const next = [this.focusNext, ...buttons].find((button) => !button.disabled);
    if (!next) return;
    this.focusNext = null;
    next.focus({ preventScroll: true });
  }

  showProgress(percent, timing) {
    const text = this.percentFormat.format(percent);
    this.bar.value = percent;
    this.percent.textContent = text;
    this.timing.textContent = timing;
    this.bar.setAttribute("aria-valuetext", timing ? `${text}, ${timing}` : text);
  }

  showRun(run) {
    const elapsed = (run.ended || this.hostNow()) - run.startedAt;
    let timing = t("elapsed", formatDuration(this.locale, elapsed));
    if (!run.ended) {
      const remaining = this.estimateRemaining(run, elapsed);
      if (remaining !== null) timing += ` · ${t("remaining", formatDuration(this.locale, remaining))}`;
    }
    this.runLabel.textContent = this.artifactName(run.artifactId);
    this.showProgress(run.percent, timing);
    if (this.chartRun !== run.operationId) {
      this.chartRun = run.operationId;
      if (!run.ended && run.operationId !== this.ownId) {
        this.outcome.className = "outcome";
        this.outcome.textContent = t("running");
      }
      this.drawChart(run.samples);
    }
  }

  // From the run's steps when the host said them, else from the pace so far.
  estimateRemaining(run, elapsed) {
    if (Number.isInteger(run.steps) && Number.isInteger(run.stepMillis)) {
      const total = run.steps * run.stepMillis;
      const done = (run.percent / 100) * total;
      return Math.max(0, total - Math.max(done, Math.min(elapsed, total)));
    }
    if (run.percent <= 0) return null;
    return (elapsed * (100 - run.percent)) / run.percent;
  }

  drawChart(samples) {
    this.chart.draw({
      kind: "line",
      points: samples,
      fill: true,
      xMin: 0,
      yMin: 0,
      yMax: 100,
      xTitle: t("elapsedAxis"),
      yTitle: `${t("progress")} (%)`,
      formatX: (v) => formatDuration(this.locale, v * 1000),
      formatY: (v) => this.percentFormat.formatNumber(v),
      thresholds: [],
    });
  }

  setTicking(on) {
    if (on && !this.ticker) this.ticker = this.every(() => this.update(), 250);
    if (!on && this.ticker) {
      this.stopTimer(this.ticker);
      this.ticker = null;
    }
  }

  async run() {
    if (this.disposed || this.ownPending || this.runOf(this.selectedArtifact())) return;
    const startedHere = document.activeElement === this.runButton;
    this.ownPending = true;
    this.ownId = null;
    this.outcome.className = "outcome";
    this.outcome.textContent = t("starting");
    this.update();
    const { started, done } = this.context.connection.startOperation(this.data.serviceClass, this.data.serviceCall, this.callArguments());
    let run = null;
    try {
      const operationId = await this.alive(started);
      run = this.track({ operationId, artifactId: this.selectedArtifact(), percent: 0 });
      this.ownId = operationId;
      this.ownPending = false;
      this.outcome.textContent = t("running");
      this.update();
      const reply = await this.alive(done);
      this.finish(run, "completed", { steps: reply?.result?.steps });
    } catch (error) {
      const cancelled = String(error?.id ?? "").endsWith("OperationCancelled");
      if (run) this.finish(run, cancelled ? "cancelled" : "failed", { error });
      else this.showOutcome("failed", { error });
    } finally {
      this.ownPending = false;
      // A run started from this card's Run gives it the focus back when it ends, if the focus
      // is on Cancel or nowhere.
      if (startedHere && (focusIsLost(document.activeElement) || document.activeElement === this.cancelButton)) this.focusNext = this.runButton;
      this.update();
    }
  }

  // Ends a run once, however its end is heard of (the reply, the done events, the result), at
  // the host's time of the first end event heard, else now.
  finish(run, outcome, details = {}) {
    if (!run || run.ended) return;
    run.ended = run.endHeard ?? this.hostNow();
    if (outcome === "completed") run.percent = 100;
    this.addSample(run, run.ended);
    if (this.cancelling === run.operationId) this.cancelling = null;
    this.announce(t(`announce_${outcome}`, this.artifactName(run.artifactId)));
    if (this.pickShown() === run) this.showOutcome(outcome, details);
    this.update();
  }

  showOutcome(outcome, { steps, error } = {}) {
    this.outcome.className = `outcome ${outcome === "completed" ? "success" : "failure"}`;
    if (outcome === "failed") {
      this.outcome.replaceChildren(errorBlock(t("failed"), error ?? {}, null));
      return;
    }
    this.outcome.textContent = outcome === "completed" ? t("completed", steps ?? "") : t("cancelled");
  }

  async cancel() {
    const run = this.pickShown();
    if (!run || run.ended) return;
    this.cancelling = run.operationId;
    this.update();
    try {
      const cancelled = await this.alive(this.context.connection.cancelOperations([run.operationId]));
      if (!cancelled && !run.ended) this.outcome.textContent = t("notCancelled");
    } catch (error) {
      this.context.reportError(describeError(error, t("cancelFailed")).text);
      this.cancelling = null;
      this.update();
    }
  }

  // A run that the host's stop ended, shown after the page reconnected to the restarted host.
  showInterrupted(text) {
    this.outcome.className = "outcome failure interrupted";
    this.outcome.textContent = text;
  }

  onHostEvent(name, payload, published) {
    if (!payload || typeof payload !== "object") return;
    const at = hostTime(published, this.context.connection);
    if (name === this.data.startedEvent || name === this.data.progressEvent) {
      if (this.track(payload, { at, startHeard: name === this.data.startedEvent ? at : undefined })) this.update();
      return;
    }
    const run = typeof payload.operationId === "string" ? this.runs.get(payload.operationId) : null;
    if (!run) return;
    const ends = (this.data.doneEvents ?? []).includes(name) || name === "operationResult";
    if (ends) run.endHeard ??= at;
    if (run.operationId === this.ownId) return; // our own run ends by its reply
    if ((this.data.doneEvents ?? []).includes(name)) {
      this.finish(run, /cancel/i.test(name) ? "cancelled" : "completed");
    } else if (name === "operationResult") {
      // Another page's run that ended without a done event: failed, or stopped.
      const cancelled = String(payload.error?.id ?? "").endsWith("OperationCancelled");
      this.finish(run, payload.error === undefined ? "completed" : cancelled ? "cancelled" : "failed", { error: payload.error });
    }
  }
}

// Nothing has the focus: it fell back to the body, as it does when its element is disabled.
function focusIsLost(element) {
  return !element || element === document.body;
}

const kinds = {
  metric: MetricWidget,
  table: TableWidget,
  grid: GridWidget,
  chart: ChartWidget,
  events: EventsWidget,
  progress: ProgressWidget,
};

export function createWidget(spec, context) {
  const Kind = kinds[spec.Kind];
  if (Kind) return new Kind(spec, context);
  const widget = new Widget(spec, context);
  widget.showLayoutError(t("unknownKind", spec.Kind));
  return widget;
}

