// The host's events in sentences of the page's language, naming the artifact, report, layout or
// project they are about by its name, so that an event list reads as what happened. An event
// without a sentence, or without what its sentence needs, keeps its name and its payload.

import { MetricFormat, formatCell } from "./format.js";
import { t } from "./i18n.js";

// Per event: the payload members its sentence needs (a dot reaches into an object), and the
// sentence, which `words` helps to name and format what the payload holds.
const SENTENCES = {
  analysisStarted: { needs: ["artifactId", "steps"], say: (p, words) => t("eventAnalysisStarted", words.artifact(p.artifactId), words.count(p.steps), p.steps) },
  analysisQueued: { needs: ["artifactId", "position"], say: (p, words) => t("eventAnalysisQueued", words.artifact(p.artifactId), p.position) },
  analysisProgress: { needs: ["artifactId", "percent"], say: (p, words) => t("eventAnalysisProgress", words.artifact(p.artifactId), words.percent(p.percent)) },
  analysisFinished: { needs: ["artifactId"], say: (p, words) => t("eventAnalysisFinished", words.artifact(p.artifactId)) },
  // The journal records a cancelled run without the percent it reached.
  analysisCancelled: {
    needs: ["artifactId"],
    say: (p, words) => (holds(p, "percent") ? t("eventAnalysisCancelled", words.artifact(p.artifactId), words.percent(p.percent)) : t("eventAnalysisCancelledUnmeasured", words.artifact(p.artifactId))),
  },
  artifactAdded: { needs: ["artifact.id"], say: (p, words) => t("eventArtifactAdded", p.artifact.name ?? words.artifact(p.artifact.id)) },
  artifactRemoved: { needs: ["artifactId"], say: (p, words) => t("eventArtifactRemoved", words.artifact(p.artifactId)) },
  resultsChanged: { needs: ["artifactId", "metric"], say: (p, words) => t("eventResultChanged", words.artifact(p.artifactId), p.metric, words.value(p.value)) },
  configurationChanged: { needs: ["key"], say: (p, words) => t("eventSettingChanged", p.key, words.value(p.value)) },
  reportGenerated: { needs: ["report.id"], say: (p) => t("eventReportGenerated", p.report.name ?? p.report.id) },
  layoutSaved: { needs: ["layoutName"], say: (p) => t("eventLayoutSaved", p.layoutName) },
  projectOpened: { needs: ["folder"], say: (p) => t("eventProjectOpened", p.name || p.folder) },
  projectClosed: { needs: ["folder"], say: (p, words) => t("eventProjectClosed", words.project(p.folder)) },
  projectNameChanged: { needs: ["name"], say: (p) => t("eventProjectRenamed", p.name) },
};

// Members that say nothing to a reader: the project is the page's own, the operation an id.
const UNREAD_MEMBERS = ["projectPath", "operationId"];

// The names the sentences use: an artifact's from `artifactNames` (id -> name), the open
// project's from `project` ({ path, name }); an id or a folder reads as itself otherwise.
function wordsFor(locale, artifactNames, project) {
  const whole = new MetricFormat(locale, { format: { maximumFractionDigits: 0 } });
  const percent = new MetricFormat(locale, { unit: "percent", format: { maximumFractionDigits: 0 } });
  const plain = new MetricFormat(locale, { format: { maximumFractionDigits: 2 } });
  return {
    artifact: (id) => artifactNames.get(id) ?? String(id),
    project: (folder) => (folder === project.path && project.name ? project.name : folder),
    count: (value) => whole.format(value),
    percent: (value) => percent.format(value),
    value: (value) => formatCell(value, plain),
  };
}

// Whether the payload holds `path` ("artifactId", "artifact.id"), as something to say.
function holds(payload, path) {
  const value = path.split(".").reduce((inner, key) => (inner && typeof inner === "object" ? inner[key] : undefined), payload);
  return value !== undefined && value !== null && value !== "";
}

// { sentence } for an event the page can put in words, else { name, details }: the event's
// name and its payload's members, "key: value" in the page's locale.
export function describeEvent(name, payload, { locale, artifactNames = new Map(), project = { path: "", name: "" } }) {
  const members = payload && typeof payload === "object" ? payload : {};
  const words = wordsFor(locale, artifactNames, project);
  const known = Object.hasOwn(SENTENCES, name) ? SENTENCES[name] : null;
  if (known && known.needs.every((path) => holds(members, path))) return { sentence: known.say(members, words) };
  const details = Object.entries(members)
    .filter(([key]) => !UNREAD_MEMBERS.includes(key))
    .map(([key, value]) => `${key}: ${key === "percent" && typeof value === "number" ? words.percent(value) : words.value(value)}`)
    .join(", ");
  return { name, details };
}

// Whether the event's sentence names an artifact by its id, which a list of the artifacts
// would turn into a name.
export function namesArtifact(name) {
  return Object.hasOwn(SENTENCES, name) && SENTENCES[name].needs.includes("artifactId");
}
