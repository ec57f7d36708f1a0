// The runs a progress card follows, from what the host says of them (queued, start and
// progress events, the list of running and waiting calls, the run's own reply): their place
// in the queue while they wait for their turn, their start, progress samples and end, and an
// estimate of what is left. All times are the host's, in ms, so that a replay after a dropped
// connection puts each sample where it belongs and two pages agree.
//
// The host says a run's place when it queues the run (and in its listing); as runs ahead of
// it start or end, the page moves the ones behind them up itself.

// Bounds what the page keeps of runs it hears about.
const MAX_TRACKED_RUNS = 50;
const MAX_SAMPLES = 500;

export class RunTracker {
  // now(): the host's time; onStarted(run): a run first heard of running, or a queued one
  // that started; onQueued(run): a run first heard of waiting; onSample(run): a run got a
  // sample.
  constructor({ now, onStarted, onQueued = () => undefined, onSample }) {
    this.now = now;
    this.onStarted = onStarted;
    this.onQueued = onQueued;
    this.onSample = onSample;
    // operationId -> { operationId, artifactId, startedAt, startKnown, queued (its place, 1 =
    // the next to start; null once it runs), percent, steps, stepMillis,
    // samples: [{ x: seconds since the start, y: percent }], ended, endHeard }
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
  // A queued run starts with the first word of its start or progress.
  track({ operationId, artifactId, percent, steps, stepMillis }, { startedAt, startHeard, at = this.now() } = {}) {
    if (typeof operationId !== "string" || operationId === "") return null;
    let run = this.runs.get(operationId);
    const started = typeof startedAt === "number" || typeof startHeard === "number" || (typeof percent === "number" && percent > 0);
    if (!run) {
      run = this.#add(operationId, artifactId, at, null);
      this.onStarted(run);
    } else if (run.queued !== null && started && !run.ended) {
      this.#leaveQueue(run);
      // Its time in the queue is not its run's: until the host says when it started, now.
      run.startedAt = at;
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

  // A run that waits for its turn at `position` (1 = the next to start), from its queued event
  // or the listing. A word that comes after the run started or ended changes nothing.
  queue({ operationId, artifactId }, position, { at = this.now() } = {}) {
    if (typeof operationId !== "string" || operationId === "" || !Number.isInteger(position) || position < 1) return null;
    let run = this.runs.get(operationId);
    if (!run) {
      run = this.#add(operationId, artifactId, at, position);
      this.onQueued(run);
      return run;
    }
    if (run.ended || run.startKnown !== null || run.percent > 0) return run;
    if (typeof artifactId === "string") run.artifactId = artifactId;
    const first = run.queued === null;
    run.queued = position;
    if (first) this.onQueued(run);
    return run;
  }

  // The first end event heard of a run dates its end, whatever ends it in the end.
  heardEnd(run, at) {
    run.endHeard ??= at;
  }

  // Ends a run once, at the time its end was first heard, else now. False if it had ended.
  end(run, outcome) {
    if (!run || run.ended) return false;
    if (run.queued !== null) this.#leaveQueue(run);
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

  #add(operationId, artifactId, at, queued) {
    const run = { operationId, artifactId, startedAt: at, startKnown: null, queued, percent: 0, samples: [], ended: false };
    this.runs.set(operationId, run);
    while (this.runs.size > MAX_TRACKED_RUNS) this.runs.delete(this.runs.keys().next().value);
    return run;
  }

  // The run starts or ends while it waits: those behind it move up.
  #leaveQueue(run) {
    for (const other of this.runs.values()) {
      if (other !== run && !other.ended && other.queued !== null && other.queued > run.queued) other.queued -= 1;
    }
    run.queued = null;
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
