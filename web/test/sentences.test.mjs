// The host's events in words, in Node: every event the stand-in host publishes in English and
// German, naming what it is about by its name (an unknown artifact by its id), and the generic
// form of an event without a sentence or without what its sentence needs.

import assert from "node:assert/strict";
import { describe, test } from "node:test";

// The language switch also sets the document's language; Node has no document.
globalThis.document = { documentElement: {} };
const { describeEvent } = await import("../public/app/eventSentences.js");
const { setLanguage } = await import("../public/app/i18n.js");

const project = { path: "/work/demo", name: "Demo" };
const artifactNames = new Map([["ctl", "Controller"]]);

// The locale's no-break spaces ("40 %") as plain ones, so that the rows read as they show.
const spaced = (said) => Object.fromEntries(Object.entries(said).map(([key, text]) => [key, text.replace(/[\u00a0\u202f]/g, " ")]));

function say(locale, name, payload) {
  setLanguage(locale);
  return spaced(describeEvent(name, { projectPath: project.path, ...payload }, { locale, artifactNames, project }));
}

describe("event sentences", () => {
  // [event, payload, English, German]
  const rows = [
    ["analysisStarted", { operationId: "op", artifactId: "ctl", steps: 10, stepMillis: 20 }, "Analysis of Controller started (10 steps)", "Analyse von Controller gestartet (10 Schritte)"],
    ["analysisStarted", { artifactId: "ctl", steps: 1 }, "Analysis of Controller started (1 step)", "Analyse von Controller gestartet (1 Schritt)"],
    ["analysisQueued", { operationId: "op", artifactId: "ctl", position: 2 }, "Analysis of Controller queued (2nd in line)", "Analyse von Controller wartet (an 2. Stelle)"],
    ["analysisQueued", { artifactId: "ctl", position: 1 }, "Analysis of Controller queued (1st in line)", "Analyse von Controller wartet (an 1. Stelle)"],
    ["analysisQueued", { artifactId: "ctl", position: 13 }, "Analysis of Controller queued (13th in line)", "Analyse von Controller wartet (an 13. Stelle)"],
    ["analysisProgress", { operationId: "op", artifactId: "ctl", percent: 40 }, "Analysis of Controller: 40%", "Analyse von Controller: 40 %"],
    ["analysisProgress", { artifactId: "ctl", percent: 100 / 3 }, "Analysis of Controller: 33%", "Analyse von Controller: 33 %"],
    ["analysisFinished", { operationId: "op", artifactId: "ctl" }, "Analysis of Controller completed", "Analyse von Controller abgeschlossen"],
    ["analysisCancelled", { artifactId: "ctl", percent: 60 }, "Analysis of Controller cancelled at 60%", "Analyse von Controller bei 60 % abgebrochen"],
    ["analysisCancelled", { artifactId: "ctl", outcome: "cancelled", durationMillis: 900 }, "Analysis of Controller cancelled", "Analyse von Controller abgebrochen"],
    ["analysisFinished", { artifactId: "gone" }, "Analysis of gone completed", "Analyse von gone abgeschlossen"],
    ["artifactAdded", { artifact: { id: "prs", name: "Parser", class: "Model" } }, "Artifact Parser added", "Artefakt Parser hinzugefügt"],
    ["artifactAdded", { artifact: { id: "prs" } }, "Artifact prs added", "Artefakt prs hinzugefügt"],
    ["artifactRemoved", { artifactId: "ctl" }, "Artifact Controller removed", "Artefakt Controller entfernt"],
    ["resultsChanged", { artifactId: "ctl", metric: "coverage", value: 87.5 }, "New result for Controller: coverage 87.5", "Neues Ergebnis für Controller: coverage 87,5"],
    ["configurationChanged", { key: "analysisSteps", value: 1500 }, "Setting analysisSteps changed to 1,500", "Einstellung analysisSteps auf 1.500 geändert"],
    ["reportGenerated", { report: { id: "report-1", name: "Weekly", artifactCount: 3 } }, "Report Weekly generated", "Bericht Weekly erstellt"],
    ["layoutSaved", { layoutName: "Overview", file: "/x.json", locale: "" }, "Layout Overview saved", "Layout Overview gespeichert"],
    ["projectOpened", { folder: "/work/other", name: "Other" }, "Project Other opened", "Projekt Other geöffnet"],
    ["projectOpened", { folder: "/work/other", name: "" }, "Project /work/other opened", "Projekt /work/other geöffnet"],
    ["projectClosed", { folder: "/work/demo" }, "Project Demo closed", "Projekt Demo geschlossen"],
    ["projectClosed", { folder: "/work/other" }, "Project /work/other closed", "Projekt /work/other geschlossen"],
    ["projectNameChanged", { name: "Renamed" }, "Project renamed to Renamed", "Projekt umbenannt in Renamed"],
  ];

  test("each event of the host in a sentence of the page's language, naming its artifact, report, layout or project", () => {
    for (const [name, payload, english, german] of rows) {
      assert.deepEqual(say("en_US", name, payload), { sentence: english }, `${name} ${JSON.stringify(payload)}`);
      assert.deepEqual(say("de_DE", name, payload), { sentence: german }, `${name} ${JSON.stringify(payload)}, German`);
    }
  });

  test("an unknown event, or one without what its sentence needs, keeps its name and its members in the locale's words", () => {
    const cases = [
      ["pluginLoaded", { plugin: "lint", ok: true, size: 1234.5 }, "plugin: lint, ok: yes, size: 1,234.5", "plugin: lint, ok: ja, size: 1.234,5"],
      ["analysisProgress", { operationId: "op", percent: 50 }, "percent: 50%", "percent: 50 %"],
      ["artifactAdded", { artifact: { name: "No id" } }, "artifact: name: No id", "artifact: name: No id"],
      ["toString", {}, "", ""],
    ];
    for (const [name, payload, english, german] of cases) {
      assert.deepEqual(say("en_US", name, payload), { name, details: english }, name);
      assert.deepEqual(say("de_DE", name, payload), { name, details: german }, `${name}, German`);
    }
    setLanguage("en_US");
    assert.deepEqual(describeEvent("heartbeat", null, { locale: "en_US" }), { name: "heartbeat", details: "" }, "an event without a payload");
  });
});
