// The page's store, in Node: each named update changes its part of the state and nothing else,
// in a new state (a state read before stays as it was), and every subscriber hears it by name.

import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { isDeepStrictEqual } from "node:util";
import { scopeOf } from "../public/app/scope.js";
import { PageStore } from "../public/app/store.js";

const VIEW = scopeOf({ kind: "view", grant: "g1", label: "Wall", layouts: ["Reports"] });

// The state's members whose values differ between two states.
function changedMembers(before, after) {
  return Object.keys(after).filter((key) => !isDeepStrictEqual(before[key], after[key]));
}

describe("the page's store", () => {
  test("each update changes only its members, to what it names", () => {
    const layout = { Name: "Quality", Widgets: [] };
    const cases = [
      ["projectOpened", ["/p/one"], { project: { path: "/p/one", name: "" } }],
      ["projectNamed", ["One"], { project: { path: "/p/one", name: "One" } }],
      ["layoutsListed", [["Overview", "Quality"]], { layoutNames: ["Overview", "Quality"] }],
      ["titlesRead", [[["Overview", "Project overview"], ["Quality", "Quality"]]], { layoutTitles: new Map([["Overview", "Project overview"], ["Quality", "Quality"]]) }],
      ["widgetHighlighted", ["coverage"], { highlighted: "coverage" }],
      ["layoutShown", ["Quality", layout], { layoutName: "Quality", layout, highlighted: "" }],
      ["localeChosen", ["de_DE"], { locale: "de_DE" }],
      ["selected", ["artifacts", "a1"], { selections: new Map([["artifacts", "a1"]]) }],
      ["selected", ["runs", "r2"], { selections: new Map([["artifacts", "a1"], ["runs", "r2"]]) }],
      ["runsInterrupted", [["op-1", "op-2"]], { interruptedRuns: ["op-1", "op-2"] }],
      ["interruptedRunsShown", [], { interruptedRuns: [] }],
      ["sessionReplaced", ["The session S is gone."], { sessionNote: "The session S is gone." }],
      ["sessionNoteShown", [], { sessionNote: "" }],
      ["tokenChosen", ["secret"], { token: "secret" }],
      ["scopeGranted", [VIEW], { scope: VIEW }],
      ["started", [], { started: true }],
      ["connectionAwaited", [true], { awaitingConnection: true }],
      ["connectionAwaited", [false], { awaitingConnection: false }],
    ];
    const store = new PageStore({ locale: "en_US" });
    const heard = [];
    store.subscribe((state, update) => heard.push({ update, state }));
    for (const [update, args, expected] of cases) {
      const before = store.state;
      const beforeCopy = structuredClone(before);
      store[update](...args);
      const after = store.state;
      assert.notEqual(after, before, `${update}: a new state`);
      assert.deepEqual(before, beforeCopy, `${update}: the state read before is unchanged`);
      for (const [key, value] of Object.entries(expected)) assert.deepEqual(after[key], value, `${update}: ${key}`);
      const unchanged = changedMembers(before, after).filter((key) => !Object.hasOwn(expected, key));
      assert.deepEqual(unchanged, [], `${update} changes nothing else`);
      assert.deepEqual(heard.at(-1), { update, state: after }, `${update}: heard with the new state`);
    }
    assert.equal(heard.length, cases.length, "every update is heard once");
  });

  test("starts in the given language with nothing shown, and its state cannot be changed in place", () => {
    const store = new PageStore({ locale: "de_DE" });
    const { state } = store;
    assert.equal(state.locale, "de_DE");
    assert.deepEqual([state.layoutName, state.layout, state.layoutNames, state.project], ["", null, [], { path: "", name: "" }]);
    assert.equal(state.started, false);
    assert.throws(() => {
      state.layoutName = "Quality";
    }, TypeError);
    assert.throws(() => state.layoutNames.push("Quality"), TypeError);
    assert.throws(() => {
      state.project.path = "/elsewhere";
    }, TypeError);
  });

  test("what an update is given stays the caller's: changing it later changes no state", () => {
    const store = new PageStore();
    const names = ["Overview"];
    const runs = ["op-1"];
    store.layoutsListed(names);
    store.runsInterrupted(runs);
    names.push("Quality");
    runs.push("op-2");
    assert.deepEqual(store.state.layoutNames, ["Overview"]);
    assert.deepEqual(store.state.interruptedRuns, ["op-1"]);
  });

  test("subscribers hear updates in order until they unsubscribe, and may unsubscribe while hearing one", () => {
    const store = new PageStore();
    const first = [];
    const second = [];
    const stopFirst = store.subscribe((state, update) => first.push(update));
    const stopSecond = store.subscribe((state, update) => {
      second.push(`${update}:${state.layoutName}`);
      if (update === "layoutShown") stopSecond();
    });
    store.widgetHighlighted("a");
    store.layoutShown("Quality", {});
    store.localeChosen("de_DE");
    stopFirst();
    store.started();
    assert.deepEqual(first, ["widgetHighlighted", "layoutShown", "localeChosen"]);
    assert.deepEqual(second, ["widgetHighlighted:", "layoutShown:Quality"]);
  });
});
