// Every answer arrives: a host script asks a real page in Chromium for state and actions, one
// question at a time, as fast as the page answers, and every future completes with the page's
// answer — also when the page's clock is far from the host's.

import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { chromiumForSuite } from "./support/browser.mjs";
import { Orlix, writeScript } from "./support/orlix.mjs";

const chromium = chromiumForSuite();
const { skip } = chromium;

// A sanitizer build runs a tenth of them (DASHBOARD_ANSWERS_SCALE): each round trip costs it
// several times as much, and the plain build runs them all.
const SCALE = Number(process.env.DASHBOARD_ANSWERS_SCALE ?? 1);
const STATES = Math.max(100, Math.round(10000 * SCALE));
const ACTIONS = Math.max(10, Math.round(1000 * SCALE));
const TEN_MINUTES = 10 * 60 * 1000;

// Asks one question at a time and waits for its answer (3 s at most, as a script would),
// then prints what it counted: questions whose future never completed, and answers that
// were not the page's.
const script = `
local function completed(f) return f.Status == "COMPLETED" end

-- A page first, with its layout drawn: it answers "connection" once it is connected, and
-- names its layout only once the layout is drawn, which a slow build may not have done yet.
local ready = false
for attempt = 1, 60 do
  local probe = ui:getState("selectedLayout", session, 1)
  if host.waitFor(function() return completed(probe) end, 1) then
    if probe.Value == "Overview" then ready = true break end
    host.waitFor(function() return false end, 0.5)
  end
end
print("page ready=" .. tostring(ready))

-- Past a few lost answers the count is told at once rather than after hours of waiting.
local asked, lost, wrong = 0, 0, 0
for i = 1, ${STATES} do
  local f = ui:getState("selectedLayout", session, 3)
  asked = i
  if not host.waitFor(function() return completed(f) end, 3) then
    lost = lost + 1
    if lost == 5 then break end
  elseif f.Value ~= "Overview" then
    wrong = wrong + 1
  end
end
print(("states asked=%d lost=%d wrong=%d"):format(asked, lost, wrong))

local widgets = { "complexity", "coverage" }
asked, lost, wrong = 0, 0, 0
for i = 1, ${ACTIONS} do
  local id = widgets[i % 2 + 1]
  local f = ui:executeAction("highlightWidget", "highlightWidget", session, 3, '["' .. id .. '"]')
  asked = i
  if not host.waitFor(function() return completed(f) end, 3) then
    lost = lost + 1
    if lost == 5 then break end
  elseif f.Value ~= id then
    wrong = wrong + 1
  end
end
print(("actions asked=%d lost=%d wrong=%d"):format(asked, lost, wrong))
`;

describe("a host script's questions to a page", { skip }, () => {
  for (const [name, skew] of [
    ["the page's clock agrees with the host's", 0],
    ["the page's clock is 10 minutes behind", -TEN_MINUTES],
    ["the page's clock is 10 minutes ahead", TEN_MINUTES],
  ]) {
    test(`${name}: ${STATES} state queries and ${ACTIONS} actions, every one answered`, async () => {
      const host = await Orlix.start({ script: writeScript(script) });
      // The clock goes on running, shifted: the page's Date, timers and performance. Only
      // uncaught errors count here: the page's console is not watched.
      const clock = skew !== 0 && { time: Date.now() + skew };
      const { page, context, problems } = await chromium.open(null, { clock, expectedErrors: /.*/ });
      try {
        await page.goto(host.pageUrl());
        if (skew !== 0) {
          const pageClock = await page.evaluate(() => Date.now());
          assert.ok(Math.abs(pageClock - Date.now() - skew) < 60000, "the page's clock is shifted");
        }
        assert.match((await host.waitForOutput(/page ready=(\w+)/, 60000))[1], /true/);
        const states = await host.waitForOutput(/states asked=(\d+) lost=(\d+) wrong=(\d+)/, 240000);
        assert.deepEqual(states.slice(1).map(Number), [STATES, 0, 0], "state queries: asked, lost, wrong");
        const actions = await host.waitForOutput(/actions asked=(\d+) lost=(\d+) wrong=(\d+)/, 120000);
        assert.deepEqual(actions.slice(1).map(Number), [ACTIONS, 0, 0], "actions: asked, lost, wrong");
        assert.deepEqual(problems, []);
      } finally {
        await context.close();
        await host.stop();
      }
    });
  }
});
