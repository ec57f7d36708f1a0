// The runs a progress card follows, from what the host says of them (start and progress
// events, the list of running calls, the run's own reply): their start, progress samples and
// end, and an estimate of what is left. All times are the host's, in ms, so that a replay
// after a dropped connection puts each sample where it belongs and two pages agree.

// Bounds what the page keeps of runs it hears about.
const MAX_TRACKED_RUNS = 50;
const MAX_SAMPLES = 500;

export class RunTracker {
  // now(): the host's time; onStarted(run): a run first heard of; onSample(run): a run got a
  // sample.
  constructor({ now, onStarted, onSample }) {
    this.now = now;
    this.onStarted = onStarted;
    this.onSample = onSample;
    // operationId -> { operationId, artifactId, startedAt, startKnown, percent, steps,
    // stepMillis, samples: [{ x: seconds since the start, y: percent }], ended, endHeard }
    this.runs = new Map();
  }

  get(operationId) {
    return typeof operationId === "string" ? this.runs.get(operationId) : undefined;
  }

  running() {
    return [...this.runs.values()].filter((r) => !r.ended);
  }

  runOf(artifactId) {
    return this.running().find((r) => r.artifactId === artifactId);
  }

  // Adds or updates a run from what an event or a listing says of it; `at` is the host's time
  // of what it says (an event's publication), else now. The run's start is the listing's
  // `startedAt`, else the start event's publication, else the moment the page heard of it.
  track({ operationId, artifactId, percent, steps, stepMillis }, { startedAt, startHeard, at = this.now() } = {}) {
    if (typeof operationId !== "string" || operationId === "") return null;
    let run = this.runs.get(operationId);
    if (!run) {
      run = { operationId, artifactId, startedAt: at, startKnown: null, percent: 0, samples: [], ended: false };
      this.runs.set(operationId, run);
      while (this.runs.size > MAX_TRACKED_RUNS) this.runs.delete(this.runs.keys().next().value);
      this.onStarted(run);
    }
    if (typeof startedAt === "number") this.#startAt(run, startedAt, "listing");
    else if (typeof startHeard === "number" && run.startKnown === null) this.#startAt(run, startHeard, "event");
    if (typeof artifactId === "string") run.artifactId = artifactId;
    if (Number.isInteger(steps)) run.steps = steps;
    if (Number.isInteger(stepMillis)) run.stepMillis = stepMillis;
    if (typeof percent === "number" && !run.ended) {
      run.percent = Math.max(run.percent, Math.min(100, percent));
      this.#addSample(run, at);
    }
    return run;
  }

  // The first end event heard of a run dates its end, whatever ends it in the end.
  heardEnd(run, at) {
    run.endHeard ??= at;
  }

  // Ends a run once, at the time its end was first heard, else now. False if it had ended.
  end(run, outcome) {
    if (!run || run.ended) return false;
    run.ended = run.endHeard ?? this.now();
    if (outcome === "completed") run.percent = 100;
    this.#addSample(run, run.ended);
    return true;
  }

  elapsed(run) {
    return (run.ended || this.now()) - run.startedAt;
  }

  // From the run's steps when the host said them, else from the pace so far; null when there
  // is nothing to go by yet.
  remaining(run) {
    const elapsed = this.elapsed(run);
    if (Number.isInteger(run.steps) && Number.isInteger(run.stepMillis)) {
      const total = run.steps * run.stepMillis;
      const done = (run.percent / 100) * total;
      return Math.max(0, total - Math.max(done, Math.min(elapsed, total)));
    }
    if (run.percent <= 0) return null;
    return (elapsed * (100 - run.percent)) / run.percent;
  }

  // Moves the run's start, and its samples with it.
  #startAt(run, startedAt, source) {
    for (const sample of run.samples) sample.x = Math.max(0, sample.x + (run.startedAt - startedAt) / 1000);
    run.startedAt = startedAt;
    run.startKnown = source;
  }

  #addSample(run, at) {
    if (run.samples.length >= MAX_SAMPLES) return;
    run.samples.push({ x: Math.max(0, (at - run.startedAt) / 1000), y: run.percent });
    this.onSample(run);
  }
}
