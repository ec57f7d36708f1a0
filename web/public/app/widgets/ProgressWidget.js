// Runs the layout's call as a host operation and shows every run of the project, whoever
// started it (this page, another page, a host script), from the events all pages receive:
// its place in the queue while it waits for the host's long-work lane, then progress, elapsed
// time and an estimate, and a line of the progress over time. Run is disabled while the
// chosen artifact has a run waiting or in progress. The runs themselves are the RunTracker's;
// this is their view and the Run and Cancel buttons, which a view page does not offer.

import { ChartView } from "../charts.js";
import { el } from "../dom.js";
import { MetricFormat, describeError, formatDuration } from "../format.js";
import { t } from "../i18n.js";
import { RunTracker } from "./RunTracker.js";
import { FIELDS, Widget, errorBlock, hostTime } from "./Widget.js";

// Layouts written before "selectionFrom" existed took the artifact from this card.
const LEGACY_SELECTION_SOURCE = "artifacts";
// Layouts written before "queuedEvent" existed: the execution service's event of a run that
// waits for its turn.
const LEGACY_QUEUED_EVENT = "analysisQueued";
// How often a running run's elapsed time and estimate are redrawn.
const TICK_MS = 250;
// The runs whose call says who started them, which the host records with the run: one started
// here is the page's. Another call is made with the layout's arguments only.
const CALLS_THAT_SAY_WHO = ["ExecutionService.runAnalysis"];

export const description = {
  kind: "progress",
  label: "kindProgress",
  fields: [
    FIELDS.serviceClass,
    FIELDS.serviceCall,
    { key: "selectionFrom", type: "text", label: "fieldSelectionFrom" },
    { key: "startedEvent", type: "text", label: "fieldStartedEvent" },
    { key: "queuedEvent", type: "text", label: "fieldQueuedEvent" },
    { key: "progressEvent", type: "text", label: "fieldProgressEvent" },
    { key: "doneEvents", type: "list", label: "fieldDoneEvents" },
    { key: "runningCall", type: "text", label: "fieldRunningCall" },
  ],
};

// Nothing has the focus: it fell back to the body, as it does when its element is disabled.
function focusIsLost(element) {
  return !element || element === document.body;
}

function isCancellation(error) {
  return String(error?.id ?? "").endsWith("OperationCancelled");
}

export default class ProgressWidget extends Widget {
  setUp() {
    this.selectionSource = typeof this.data.selectionFrom === "string" && this.data.selectionFrom !== "" ? this.data.selectionFrom : LEGACY_SELECTION_SOURCE;
    this.queuedEvent = typeof this.data.queuedEvent === "string" && this.data.queuedEvent !== "" ? this.data.queuedEvent : LEGACY_QUEUED_EVENT;
    this.tracker = new RunTracker({
      now: () => this.context.connection.hostNow(),
      onStarted: (run) => this.announce(t("announceStarted", this.artifactName(run.artifactId))),
      onQueued: (run) => this.announce(t("announceQueued", this.artifactName(run.artifactId), run.queued)),
      onSample: (run) => run.operationId === this.chartRun && this.chart.update(),
    });
    this.ownPending = false; // our own run, started but not yet named by the host
    this.ownId = null;
    this.shownId = null;
    this.artifactNames = new Map();
    this.ticker = null;
    this.artifactPicker = el("select", { "aria-label": t("artifact"), class: "artifact-picker" });
    this.artifactPicker.addEventListener("change", () => {
      this.select(this.selectionSource, this.artifactPicker.value);
      this.update();
    });
    this.runButton = el("button", { type: "button", class: "primary", text: t("run"), onclick: () => this.run() });
    this.cancelButton = el("button", { type: "button", text: t("cancel"), disabled: true, onclick: () => this.cancel() });
    this.bar = el("progress", { max: "100", value: "0", "aria-label": this.spec.Title ?? t("progress") });
    this.percentFormat = new MetricFormat(this.locale, { unit: "percent", format: { maximumFractionDigits: 0 } });
    this.percent = el("span", { class: "percent", text: this.percentFormat.format(0) });
    this.runLabel = el("span", { class: "run-label" });
    this.timing = el("span", { class: "timing" });
    this.outcome = el("div", { class: "outcome" });
    this.announcer = el("div", { class: "visually-hidden", role: "status", "aria-live": "polite" });
    const canvas = el("canvas", { role: "img", "aria-label": t("progressChart") });
    this.chart = new ChartView(canvas);
    this.body.replaceChildren(
      el(
        "div",
        { class: "progress-row" },
        el("label", {}, t("artifact"), " ", this.artifactPicker),
        this.context.controls?.run === false ? null : this.runButton,
        this.context.controls?.cancel === false ? null : this.cancelButton,
        this.bar,
        this.percent,
      ),
      el("div", { class: "progress-info" }, this.runLabel, this.timing, this.outcome),
      el("div", { class: "chart-box progress-chart" }, canvas),
      this.announcer,
    );
    this.drawChart([]);
    this.onDispose(() => this.chart.destroy());
  }

  load() {
    const args = { projectPath: this.context.project.path };
    const artifacts = this.call("ArtifactService", "getArtifacts", args);
    // The card still works without the list of runs in progress: it hears of them as they go.
    const running = this.data.runningCall ? this.call(this.data.serviceClass, this.data.runningCall, args).catch(() => null) : null;
    return Promise.all([artifacts, running]);
  }

  render([artifacts, running]) {
    const list = Array.isArray(artifacts) ? artifacts : [];
    this.artifactNames = new Map(list.map((a) => [a.id, a.name ?? a.id]));
    const selected = this.context.selection(this.selectionSource) ?? list[0]?.id;
    this.artifactPicker.replaceChildren(...list.map((a) => el("option", { value: a.id, text: a.name ?? a.id, selected: a.id === selected })));
    if (selected !== undefined) this.select(this.selectionSource, selected);
    for (const run of Array.isArray(running) ? running : []) {
      if (run?.state === "queued") this.tracker.queue(run, run.position);
      else this.tracker.track(run, { startedAt: run.startedAt });
    }
    this.update();
  }

  // The controls stay; the error goes where a run's outcome would.
  renderError(error, words, retry) {
    this.outcome.replaceChildren(errorBlock(words, error, retry));
    this.update();
  }

  selectedArtifact() {
    return this.artifactPicker.value || this.context.selection(this.selectionSource);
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
    const own = this.ownId && this.tracker.get(this.ownId);
    const chosen = own && !own.ended ? own : (this.tracker.runOf(this.selectedArtifact()) ?? this.tracker.running().at(-1));
    if (chosen) this.shownId = chosen.operationId;
    return this.shownId ? this.tracker.get(this.shownId) : null;
  }

  update() {
    if (this.disposed) return;
    const run = this.pickShown();
    const busy = this.ownPending || Boolean(this.tracker.runOf(this.selectedArtifact()));
    const hasArtifacts = this.artifactPicker.options.length > 0;
    const focused = document.activeElement;
    this.runButton.disabled = busy || !hasArtifacts;
    this.cancelButton.disabled = !run || run.ended || this.cancelling === run.operationId;
    this.keepFocus(focused);
    this.artifactPicker.disabled = this.ownPending;
    const waiting = Boolean(run && !run.ended && run.queued !== null);
    this.element.classList.toggle("running", Boolean(run && !run.ended) && !waiting);
    this.element.classList.toggle("queued", waiting);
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
    this.runLabel.textContent = this.artifactName(run.artifactId);
    if (run.queued !== null && !run.ended) {
      this.showQueued(run);
      return;
    }
    if (this.queuedShown === run.operationId) {
      // It left the queue: it runs now (or it ended, which its outcome says).
      this.queuedShown = null;
      if (!run.ended) {
        this.outcome.className = "outcome";
        this.outcome.textContent = t("running");
      }
    }
    let timing = t("elapsed", formatDuration(this.locale, this.tracker.elapsed(run)));
    if (!run.ended) {
      const remaining = this.tracker.remaining(run);
      if (remaining !== null) timing += ` · ${t("remaining", formatDuration(this.locale, remaining))}`;
    }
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

  // A run waiting for its turn: its place, no progress and no time yet.
  showQueued(run) {
    this.showProgress(0, "");
    const text = t("queued", run.queued);
    this.outcome.className = "outcome queued";
    if (this.outcome.textContent !== text) this.outcome.textContent = text;
    this.bar.setAttribute("aria-valuetext", text);
    if (this.chartRun !== run.operationId) {
      this.chartRun = run.operationId;
      this.drawChart(run.samples);
    }
    this.queuedShown = run.operationId;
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
    if (on && !this.ticker) this.ticker = this.every(() => this.update(), TICK_MS);
    if (!on && this.ticker) {
      this.stopTimer(this.ticker);
      this.ticker = null;
    }
  }

  async run() {
    if (this.disposed || this.ownPending || this.tracker.runOf(this.selectedArtifact())) return;
    const startedHere = document.activeElement === this.runButton;
    this.ownPending = true;
    this.ownId = null;
    this.outcome.className = "outcome";
    this.outcome.textContent = t("starting");
    this.update();
    const { started, done } = this.context.connection.startOperation(this.data.serviceClass, this.data.serviceCall, this.runArguments());
    let run = null;
    try {
      const operationId = await this.alive(started);
      run = this.tracker.track({ operationId, artifactId: this.selectedArtifact(), percent: 0 });
      this.ownId = operationId;
      this.ownPending = false;
      this.outcome.textContent = t("running");
      this.update();
      const reply = await this.alive(done);
      this.finish(run, "completed", { steps: reply?.result?.steps });
    } catch (error) {
      if (run) this.finish(run, isCancellation(error) ? "cancelled" : "failed", { error });
      else this.showOutcome("failed", { error });
    } finally {
      this.ownPending = false;
      // A run started from this card's Run gives it the focus back when it ends, if the focus
      // is on Cancel or nowhere.
      if (startedHere && (focusIsLost(document.activeElement) || document.activeElement === this.cancelButton)) this.focusNext = this.runButton;
      this.update();
    }
  }

  // Ends a run once, however its end is heard of (the reply, the done events, the result).
  runArguments() {
    const args = this.callArguments();
    return CALLS_THAT_SAY_WHO.includes(`${this.data.serviceClass}.${this.data.serviceCall}`) ? { ...args, by: "page" } : args;
  }

  finish(run, outcome, details = {}) {
    if (!this.tracker.end(run, outcome)) return;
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

  onEvent(name, payload, published) {
    if (!payload || typeof payload !== "object") return;
    const at = hostTime(published, this.context.connection);
    if (name === this.queuedEvent) {
      if (this.tracker.queue(payload, payload.position, { at })) this.update();
      return;
    }
    if (name === this.data.startedEvent || name === this.data.progressEvent) {
      if (this.tracker.track(payload, { at, startHeard: name === this.data.startedEvent ? at : undefined })) this.update();
      return;
    }
    const run = this.tracker.get(payload.operationId);
    if (!run) return;
    const isDoneEvent = (this.data.doneEvents ?? []).includes(name);
    if (isDoneEvent || name === "operationResult") this.tracker.heardEnd(run, at);
    if (run.operationId === this.ownId) return; // our own run ends by its reply
    if (isDoneEvent) {
      this.finish(run, /cancel/i.test(name) ? "cancelled" : "completed");
    } else if (name === "operationResult") {
      // Another page's run that ended without a done event: failed, or stopped.
      this.finish(run, payload.error === undefined ? "completed" : isCancellation(payload.error) ? "cancelled" : "failed", { error: payload.error });
    }
  }
}
