// The widget kinds a layout can name. Each widget owns one card element and fills it from the
// service call its layout entry names ("Data"), refreshing when one of its "refreshOn" events
// arrives. A widget never throws out of refresh(): it shows the error in its own card.

import { t } from "./i18n.js";

function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === "class") node.className = value;
    else if (key === "text") node.textContent = value;
    else if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
    else node.setAttribute(key, value === true ? "" : String(value));
  }
  for (const child of children.flat()) {
    if (child !== null && child !== undefined) node.append(child);
  }
  return node;
}

export function formatValue(value) {
  if (value === null || value === undefined) return "–";
  if (typeof value === "number") return Number.isInteger(value) ? String(value) : value.toFixed(2);
  if (typeof value === "object") return JSON.stringify(value);
  return String(value);
}

function errorText(error) {
  return error?.message || String(error);
}

class Widget {
  constructor(spec, context) {
    this.spec = spec;
    this.data = spec.Data ?? {};
    this.context = context;
    this.body = el("div", { class: "widget-body" });
    this.status = el("div", { class: "widget-status", role: "status" });
    this.element = el(
      "section",
      { class: `widget widget-${spec.Kind}`, "data-widget-id": spec.Id, "aria-labelledby": `title-${spec.Id}` },
      el("header", { class: "widget-header" }, el("h2", { id: `title-${spec.Id}`, text: spec.Title ?? spec.Id }), this.status),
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

  async fetch() {
    const reply = await this.context.connection.request(this.data.serviceClass, this.data.serviceCall, this.callArguments());
    return reply?.result;
  }

  async refresh() {
    if (!this.data.serviceCall) return;
    this.element.setAttribute("aria-busy", "true");
    try {
      this.render(await this.fetch());
      this.setStatus("");
    } catch (error) {
      this.setStatus(t("loadFailed"), true);
      this.body.replaceChildren(el("p", { class: "widget-error", text: errorText(error) }));
      this.context.reportError(`${this.spec.Id}: ${errorText(error)}`, { quiet: true });
    } finally {
      this.element.removeAttribute("aria-busy");
    }
  }

  setStatus(text, isError = false) {
    this.status.textContent = text;
    this.status.classList.toggle("error", isError);
  }

  // Host events: refresh on the names the layout lists, coalescing bursts.
  onHostEvent(name) {
    if (!(this.data.refreshOn ?? []).includes(name)) return;
    clearTimeout(this.refreshTimer);
    this.refreshTimer = setTimeout(() => this.refresh(), 150);
  }

  dispose() {
    clearTimeout(this.refreshTimer);
  }

  render() {}
}

class MetricWidget extends Widget {
  render(result) {
    const value = this.data.field ? result?.[this.data.field] : result;
    this.body.replaceChildren(el("p", { class: "metric-value", text: formatValue(value) }));
  }
}

// Turns a reply into table rows, by the shape of the reply: an array is taken row by row; an
// object of objects ({artifact: {metric: value}}) is flattened into one row per inner member;
// any other object gives one row per member (key, value).
export function toRows(result, columns) {
  const keys = columns.map((c) => c.key);
  if (Array.isArray(result)) return result.map((item) => (item && typeof item === "object" ? item : { [keys[0]]: item }));
  if (!result || typeof result !== "object") return [];
  const entries = Object.entries(result);
  const nested = keys.length >= 3 && entries.every(([, v]) => v && typeof v === "object" && !Array.isArray(v));
  if (nested) {
    return entries.flatMap(([outer, inner]) =>
      Object.entries(inner).map(([innerKey, value]) => ({ [keys[0]]: outer, [keys[1]]: innerKey, [keys[2]]: value })),
    );
  }
  return entries.map(([key, value]) => ({ [keys[0]]: key, [keys[1] ?? "value"]: value }));
}

class TableWidget extends Widget {
  render(result) {
    const columns = this.data.columns ?? [];
    const rows = toRows(result, columns);
    if (rows.length === 0) {
      this.body.replaceChildren(el("p", { class: "empty", text: t("noEntries") }));
      return;
    }
    const selectable = this.spec.Id === "artifacts";
    const selected = this.context.selection(this.spec.Id);
    const tbody = el(
      "tbody",
      {},
      rows.map((row) => {
        const tr = el("tr", {}, columns.map((c) => el("td", { text: formatValue(row[c.key]) })));
        if (selectable) {
          const id = row.id;
          tr.tabIndex = 0;
          tr.classList.add("selectable");
          tr.setAttribute("aria-selected", String(id === selected));
          const choose = () => {
            this.context.select(this.spec.Id, id);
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
        return tr;
      }),
    );
    const table = el(
      "table",
      {},
      el("thead", {}, el("tr", {}, columns.map((c) => el("th", { scope: "col", text: c.Title ?? c.key })))),
      tbody,
    );
    this.body.replaceChildren(el("div", { class: "table-scroll" }, table));
  }
}

function barFill(percent) {
  const fill = el("span", { class: "bar-fill" });
  fill.style.width = `${percent}%`;
  return fill;
}

class ChartWidget extends Widget {
  render(result) {
    const metric = this.data.metric;
    const bars = Object.entries(result ?? {}).map(([artifact, metrics]) => ({
      label: artifact,
      value: typeof metrics?.[metric] === "number" ? metrics[metric] : 0,
    }));
    if (bars.length === 0) {
      this.body.replaceChildren(el("p", { class: "empty", text: t("noEntries") }));
      return;
    }
    const max = Math.max(1, ...bars.map((b) => b.value));
    this.body.replaceChildren(
      el(
        "ul",
        { class: "bar-chart", "aria-label": this.spec.Title },
        bars.map((b) =>
          el(
            "li",
            {},
            el("span", { class: "bar-label", text: b.label }),
            el("span", { class: "bar-track" }, barFill((100 * b.value) / max)),
            el("span", { class: "bar-value", text: formatValue(b.value) }),
          ),
        ),
      ),
    );
  }
}

class EventsWidget extends Widget {
  constructor(spec, context) {
    super(spec, context);
    this.list = el("ol", { class: "event-list", "aria-live": "polite" });
    this.empty = el("p", { class: "empty", text: t("noEvents") });
    this.body.replaceChildren(this.empty, this.list);
  }

  onHostEvent(name, payload) {
    if (!(this.data.events ?? []).includes(name)) return;
    this.empty.remove();
    const { projectPath, ...rest } = payload ?? {};
    const summary = Object.entries(rest)
      .filter(([key]) => key !== "operationId")
      .map(([key, value]) => `${key}: ${formatValue(value)}`)
      .join(", ");
    const time = new Date().toLocaleTimeString(this.context.locale.replace("_", "-"));
    this.list.prepend(
      el("li", {}, el("time", { text: time }), el("strong", { text: name }), el("span", { class: "event-summary", text: summary })),
    );
    const limit = this.data.limit ?? 50;
    while (this.list.children.length > limit) this.list.lastElementChild.remove();
  }
}

// Runs the analysis as a host operation: progress from its events, the outcome from its
// result, and a Cancel button while it runs.
class ProgressWidget extends Widget {
  constructor(spec, context) {
    super(spec, context);
    this.operationId = null;
    // Progress by operation id: events may come before the reply that names the operation.
    this.latestProgress = new Map();
    this.artifactPicker = el("select", { "aria-label": t("artifact"), class: "artifact-picker" });
    this.artifactPicker.addEventListener("change", () => this.context.select("artifacts", this.artifactPicker.value));
    this.runButton = el("button", { type: "button", class: "primary", text: t("run"), onclick: () => this.run() });
    this.cancelButton = el("button", { type: "button", text: t("cancel"), disabled: true, onclick: () => this.cancel() });
    this.bar = el("progress", { max: "100", value: "0", "aria-label": spec.Title });
    this.percent = el("span", { class: "percent", text: "0 %" });
    this.outcome = el("span", { class: "outcome", role: "status", "aria-live": "polite" });
    this.body.replaceChildren(
      el("div", { class: "progress-row" }, el("label", {}, t("artifact"), " ", this.artifactPicker), this.runButton, this.cancelButton, this.bar, this.percent, this.outcome),
    );
  }

  async refresh() {
    try {
      const reply = await this.context.connection.request("ArtifactService", "getArtifacts", { projectPath: this.context.project.path });
      const artifacts = reply?.result ?? [];
      const selected = this.context.selection("artifacts") ?? artifacts[0]?.id;
      this.artifactPicker.replaceChildren(
        ...artifacts.map((a) => el("option", { value: a.id, text: a.name ?? a.id, selected: a.id === selected })),
      );
      if (selected !== undefined) this.context.select("artifacts", selected);
      this.runButton.disabled = this.operationId !== null || artifacts.length === 0;
    } catch (error) {
      this.outcome.textContent = errorText(error);
    }
  }

  setRunning(running) {
    this.element.classList.toggle("running", running);
    this.runButton.disabled = running;
    this.cancelButton.disabled = !running;
    this.artifactPicker.disabled = running;
  }

  showProgress(percent) {
    this.bar.value = percent;
    this.percent.textContent = `${Math.round(percent)} %`;
  }

  async run() {
    if (this.operationId !== null) return;
    this.operationId = "";
    this.setRunning(true);
    this.showProgress(0);
    this.outcome.className = "outcome";
    this.outcome.textContent = t("starting");
    const { started, done } = this.context.connection.startOperation(this.data.serviceClass, this.data.serviceCall, this.callArguments());
    try {
      this.operationId = await started;
      this.element.dataset.operationId = this.operationId;
      if (this.latestProgress.has(this.operationId)) this.showProgress(this.latestProgress.get(this.operationId));
      this.outcome.textContent = t("running");
      const reply = await done;
      this.showProgress(100);
      this.outcome.classList.add("success");
      this.outcome.textContent = t("completed", reply?.result?.steps ?? "");
    } catch (error) {
      this.outcome.classList.add("failure");
      this.outcome.textContent = `${t("failed")}: ${errorText(error)}`;
    } finally {
      this.operationId = null;
      this.latestProgress.clear();
      delete this.element.dataset.operationId;
      this.setRunning(false);
    }
  }

  async cancel() {
    if (!this.operationId) return;
    this.cancelButton.disabled = true;
    try {
      const cancelled = await this.context.connection.cancelOperations([this.operationId]);
      if (!cancelled) this.outcome.textContent = t("notCancelled");
    } catch (error) {
      this.context.reportError(errorText(error));
      this.cancelButton.disabled = this.operationId === null;
    }
  }

  // A run that the host's stop ended, shown after the page reconnected to the restarted host.
  showInterrupted(text) {
    this.outcome.className = "outcome failure interrupted";
    this.outcome.textContent = text;
  }

  onHostEvent(name, payload) {
    if (name !== this.data.progressEvent || !payload?.operationId || this.operationId === null) return;
    const percent = Number(payload.percent) || 0;
    if (payload.operationId === this.operationId) {
      this.showProgress(percent);
    } else if (this.operationId === "") {
      this.latestProgress.set(payload.operationId, percent);
      if (this.latestProgress.size > 20) this.latestProgress.delete(this.latestProgress.keys().next().value);
    }
  }
}

const kinds = {
  metric: MetricWidget,
  table: TableWidget,
  chart: ChartWidget,
  events: EventsWidget,
  progress: ProgressWidget,
};

export function createWidget(spec, context) {
  const Kind = kinds[spec.Kind];
  if (Kind) return new Kind(spec, context);
  const widget = new Widget(spec, context);
  widget.body.replaceChildren(el("p", { class: "widget-error", text: t("unknownKind", spec.Kind) }));
  return widget;
}

export { el };
