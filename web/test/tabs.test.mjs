// Several tabs of one session answer every question of host code: each question's future is
// completed with the answer to that question, never with a tab's late answer to the one
// before. A host script asks, one at a time, an action whose answer names what it did
// (highlightWidget, the widgets in turn, so that an answer to an earlier question shows) and
// then the state that action set; every tab carries out every question and answers it, with
// the question's identity and a time after the question's.

import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { chromiumForSuite } from "./support/browser.mjs";
import { REQUEST_CHANNEL } from "./support/bayeux.mjs";
import { Orlix, scratchFolder, writeScript } from "./support/orlix.mjs";

const chromium = chromiumForSuite();
const { skip } = chromium;
const WAIT = { timeout: 20000 };
const QUESTIONS = 200;
// The Overview layout's cards: five answers in turn, so that an answer to any of the four
// questions before is told apart.
const WIDGETS = ["projectInfo", "artifacts", "projectEvents", "complexity", "coverage"];

// Waits for the test's word (the file `go`, once every tab shows its layout), then asks and
// prints what it counted: futures not completed in time, and futures completed with an answer
// that was not the one to their own question (the first such answer is printed too).
function scriptFor(go) {
  return `
local widgets = { ${WIDGETS.map((w) => `"${w}"`).join(", ")} }
local function present()
  local file = io.open(${JSON.stringify(go)})
  if file then file:close() return true end
  return false
end
print("waiting for the tabs")
if not host.waitFor(present, 120) then print("no word from the test") return end

local function answered(f) return host.waitFor(function() return f.Status == "COMPLETED" end, 5) end
local counts = { action = { lost = 0, wrong = 0 }, state = { lost = 0, wrong = 0 } }
local first = nil
local asked = 0
local function check(kind, f, expected, i)
  if not answered(f) then
    counts[kind].lost = counts[kind].lost + 1
  elseif f.Value ~= expected then
    counts[kind].wrong = counts[kind].wrong + 1
    first = first or (kind .. " " .. i .. ": " .. tostring(f.Value) .. " instead of " .. expected)
  end
end
for i = 1, ${QUESTIONS} do
  local id = widgets[(i - 1) % #widgets + 1]
  check("action", ui:executeAction("highlightWidget", "highlightWidget", session, 5, '["' .. id .. '"]'), id, i)
  check("state", ui:getState("highlightedWidget", session, 5), id, i)
  asked = i
  if counts.action.lost + counts.state.lost >= 5 then break end
end
print(("asked=%d actions lost=%d wrong=%d states lost=%d wrong=%d"):format(asked,
  counts.action.lost, counts.action.wrong, counts.state.lost, counts.state.wrong))
print("first wrong: " .. (first or "none"))
`;
}

// The Bayeux messages of a socket's frames (a frame holds an array of them).
function messagesOf(payload) {
  try {
    const value = JSON.parse(typeof payload === "string" ? payload : payload.toString("utf8"));
    return Array.isArray(value) ? value : [value];
  } catch {
    return [];
  }
}

// Per tab: the questions it received ({ question, published }) and the answers it sent
// ({ question, timestamp }), from its socket's frames.
function watchQuestions(page) {
  const seen = { questions: [], answers: [] };
  page.on("websocket", (socket) => {
    socket.on("framereceived", ({ payload }) => {
      for (const m of messagesOf(payload)) {
        if (m.channel === REQUEST_CHANNEL && ["executeAction", "getState"].includes(m.data?.eventName)) {
          seen.questions.push({ question: m.ext?.question, published: m.ext?.published });
        }
      }
    });
    socket.on("framesent", ({ payload }) => {
      for (const m of messagesOf(payload)) {
        if (m.channel === REQUEST_CHANNEL && m.data?.serviceCall === "frontEndUiEvent") {
          seen.answers.push({ question: m.ext?.question, timestamp: m.data.servicePayload?.timestamp });
        }
      }
    });
  });
  return seen;
}

describe("tabs of one session answering host code", { skip }, () => {
  for (const tabs of [2, 5]) {
    test(`${tabs} tabs: ${QUESTIONS} actions and ${QUESTIONS} state queries, one at a time, each future completed with the answer to its own question`, async () => {
      const go = join(scratchFolder("dashboard-tabs-"), "go");
      const host = await Orlix.start({ script: writeScript(scriptFor(go)) });
      // One browser profile, as tabs of one window are.
      const context = await chromium.browser.newContext({ viewport: { width: 1280, height: 900 }, locale: "en-US" });
      const opened = [];
      try {
        for (let i = 0; i < tabs; i++) {
          const tab = await chromium.open(null, { context });
          opened.push({ ...tab, seen: watchQuestions(tab.page) });
          await tab.page.goto(host.pageUrl());
        }
        for (const { page } of opened) await page.locator('#grid[data-ready="Overview"]').waitFor(WAIT);
        await host.waitForOutput(/waiting for the tabs/, WAIT.timeout);
        writeFileSync(go, "");

        const counts = await host.waitForOutput(/asked=(\d+) actions lost=(\d+) wrong=(\d+) states lost=(\d+) wrong=(\d+)/, 180000);
        const first = (await host.waitForOutput(/first wrong: (.*)/))[1];
        assert.deepEqual(counts.slice(1).map(Number), [QUESTIONS, 0, 0, 0, 0], `asked, actions lost and wrong, states lost and wrong (first wrong: ${first})`);

        const last = WIDGETS[(QUESTIONS - 1) % WIDGETS.length];
        for (const [i, { page, seen, problems }] of opened.entries()) {
          // Every tab carried out the questions, not only the quickest.
          assert.deepEqual(await page.locator("#grid .widget.highlighted").evaluateAll((nodes) => nodes.map((n) => n.dataset.widgetId)), [last], `tab ${i + 1}`);
          assert.equal(seen.questions.length, 2 * QUESTIONS, `tab ${i + 1}: the questions it heard`);
          assert.ok(seen.questions.every((q) => Number.isSafeInteger(q.question) && q.question > 0), `tab ${i + 1}: every question names itself`);
          // Each answered once, with the question's identity, a millisecond or more after the
          // question. (A state query that came in one frame with the action before it is
          // answered first: the action's answer waits for the action.)
          const byNumber = (a, b) => a - b;
          assert.deepEqual(seen.answers.map((a) => a.question).sort(byNumber), seen.questions.map((q) => q.question).sort(byNumber), `tab ${i + 1}: the answers' questions`);
          const publishedOf = new Map(seen.questions.map((q) => [q.question, q.published]));
          const early = seen.answers.filter((a) => !(a.timestamp > publishedOf.get(a.question)));
          assert.deepEqual(early, [], `tab ${i + 1}: answers stamped no later than their question`);
          assert.deepEqual(problems, [], `tab ${i + 1}`);
        }
      } finally {
        await context.close();
        await host.stop();
      }
    });
  }
});
