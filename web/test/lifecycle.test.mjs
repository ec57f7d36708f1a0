// The page through its host's life, in Chromium against the real host program: the host
// stopped under an open page (banner, inert content, the run marked interrupted), restarted
// with the same token (the page comes back by itself, in the new session) or with a new one
// (the refused state and the login form), a socket dropped under a running host (the page
// resumes and misses nothing; the events it missed are shown at the host's times), a host
// gone for a minute (the hint that it may have moved), the page opened from its bare
// address, and the printed link of a host since restarted (the page takes the host's current
// session instead of the gone one, and says so).

import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { HOST_AWAY_ERRORS, chromiumForSuite } from "./support/browser.mjs";
import { REQUEST_CHANNEL, TestFrontEnd, openProject } from "./support/bayeux.mjs";
import { Orlix, scratchFolder, waitUntil } from "./support/orlix.mjs";

const chromium = chromiumForSuite();
const { skip } = chromium;
const WAIT = { timeout: 20000 };
// The page's backoff tops out at 15 s between attempts.
const RECONNECT = { timeout: 40000 };


function openPage(url, options = {}) {
  return chromium.open(url, { expectedErrors: HOST_AWAY_ERRORS, ...options });
}

const scratch = scratchFolder("dashboard-lifecycle-");

// A layout file of the given layouts and a host script that makes it the project's.
function layoutScript(name, layouts) {
  const file = join(scratch, `${name}.json`);
  writeFileSync(file, JSON.stringify({ entries: [{ content: { Layouts: layouts.map((content) => ({ content })) } }] }));
  const script = join(scratch, `${name}.lua`);
  writeFileSync(script, `dashboard.internal.UiConfiguration():setLayoutConfigFile(serve.project, ${JSON.stringify(file)})\n`);
  return script;
}

const runsLayout = {
  Name: "Runs",
  Title: "Runs",
  Widgets: [
    {
      Id: "run",
      Kind: "progress",
      Title: "A long analysis",
      Position: { X: 0, Y: 0, W: 12, H: 1 },
      Data: {
        serviceClass: "ExecutionService",
        serviceCall: "runAnalysis",
        args: { steps: 600, stepMillis: 100 },
        argsFromSelection: { artifactId: "artifacts" },
        progressEvent: "analysisProgress",
      },
    },
  ],
};
const countLayout = (name) => ({
  Name: name,
  Title: name,
  Widgets: [
    {
      Id: "count",
      Kind: "metric",
      Title: "Artifacts",
      Position: { X: 0, Y: 0, W: 3, H: 2 },
      Data: { serviceClass: "ProjectService", serviceCall: "getProjectInfo", field: "artifactCount" },
    },
  ],
});

async function waitConnected(page, options = WAIT) {
  await page.locator('#connection-state[data-state="connected"]').waitFor(options);
}

async function tabs(page) {
  return page.locator("#layout-tabs .tab").allTextContents();
}

describe("a page whose host stops and restarts", { skip }, () => {
  test("stopped: banner and inert content; back with the same token by itself, in the new session, the run marked interrupted", async () => {
    const tokenFile = join(scratch, "stable.token");
    const first = await Orlix.start({ token: null, args: ["--token-file", tokenFile], script: layoutScript("first", [runsLayout]) });
    let second;
    const { page, context, problems } = await openPage(first.pageUrl());
    try {
      await page.locator('#grid[data-ready="Runs"]').waitFor(WAIT);
      const widget = page.locator('[data-widget-id="run"]');
      await widget.getByRole("button", { name: "Run analysis" }).click();
      await page.locator('[data-widget-id="run"][data-operation-id]').waitFor(WAIT);

      // Every change of the announcement, and of the countdown beside it.
      await page.evaluate(() => {
        const [alert, countdown] = document.querySelectorAll("#connection-banner [role=alert], #connection-banner .banner-countdown");
        window.seen = { announced: [], countdown: new Set() };
        const options = { childList: true, subtree: true, characterData: true };
        new MutationObserver(() => window.seen.announced.push(alert.textContent)).observe(alert, options);
        new MutationObserver(() => window.seen.countdown.add(countdown.textContent)).observe(countdown, options);
      });
      await first.stop();
      const banner = page.locator("#connection-banner");
      await banner.waitFor({ state: "visible", ...WAIT });
      assert.equal(await banner.locator('[role="alert"]').textContent(), "Connection to the dashboard host lost — reconnecting… The host stopped.");
      assert.equal(await banner.getAttribute("data-reason"), "stopped");
      // The countdown changes every second: it stays out of the announcement.
      const countdown = banner.locator(".banner-countdown");
      await waitUntil(async () => /^(Next attempt in \d+ s|Trying now…)$/.test(await countdown.textContent()), 5000, "no countdown");
      assert.equal(await countdown.evaluate((n) => n.closest("[aria-live], [role=alert], [role=status]")), null);
      // Announced once, however often the page tries again.
      await page.waitForFunction(() => [...window.seen.countdown].filter((text) => text.startsWith("Next attempt")).length >= 3, null, WAIT);
      assert.equal((await page.evaluate(() => window.seen.announced)).length, 1);
      assert.deepEqual(await page.locator("main").evaluate((m) => [m.inert, m.getAttribute("aria-disabled")]), [true, "true"]);
      assert.equal(await page.locator("#layout-tabs").evaluate((n) => n.inert), true);
      assert.equal(await page.locator('#connection-state').getAttribute("data-state"), "reconnecting");

      second = await Orlix.start({
        token: null,
        args: ["--token-file", tokenFile, "--port", String(first.port)],
        script: layoutScript("second", [runsLayout, countLayout("After restart")]),
      });
      assert.equal(second.token, first.token, "the token file keeps the token");
      assert.notEqual(second.session, first.session);

      await waitConnected(page, RECONNECT);
      await banner.waitFor({ state: "hidden", ...WAIT });
      assert.equal(await page.locator("main").evaluate((m) => m.inert), false);
      await waitUntil(async () => (await tabs(page)).includes("After restart"), WAIT.timeout, "the new session's layouts are not shown");
      assert.deepEqual(await tabs(page), ["Runs", "After restart"]);
      await page.locator('#grid[data-ready="Runs"]').waitFor(WAIT);
      await widget.locator(".outcome", { hasText: "interrupted: the host stopped" }).waitFor(WAIT);
      assert.equal(new URL(page.url()).searchParams.get("session"), second.session, "the address names the new session");

      // A request after the restart is answered.
      await page.locator('#layout-tabs .tab[data-layout="After restart"]').click();
      await page.locator('#grid[data-ready="After restart"]').waitFor(WAIT);
      assert.match(await page.locator('[data-widget-id="count"] .metric-value').textContent(), /^\d+$/);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
      await first.stop();
      await second?.stop();
    }
  });

  test("restarted with a new token: the refused state and the login form, no silent retries; the new link works without a reload", async () => {
    const first = await Orlix.start();
    let second;
    const { page, context, problems } = await openPage(first.pageUrl());
    try {
      await page.locator('#grid[data-ready="Overview"]').waitFor(WAIT);
      await page.evaluate(() => {
        window.sameDocument = true;
      });
      await first.stop();
      second = await Orlix.start({ args: ["--port", String(first.port)] });
      assert.notEqual(second.token, first.token);

      const login = page.locator("#login");
      await login.waitFor({ state: "visible", ...RECONNECT });
      assert.equal(await login.locator("h1").textContent(), "The host restarted with a new token");
      assert.equal(await page.locator("#connection-state").getAttribute("data-state"), "refused");
      assert.equal(await login.getByRole("button", { name: "Try again" }).isVisible(), true);
      assert.equal(await page.evaluate(() => localStorage.getItem("dashboard-token")), null, "a refused token is not kept");
      assert.equal(await page.locator("#connection-banner").isVisible(), false);
      assert.equal(await page.locator("main").evaluate((m) => m.inert), true);

      let attempts = 0;
      page.on("websocket", () => attempts++);
      await page.waitForTimeout(3000);
      assert.equal(attempts, 0, "the page keeps trying a refused token");

      // "Try again" asks the host once more with the old token: refused again, the form again.
      await login.getByRole("button", { name: "Try again" }).click();
      await waitUntil(async () => attempts === 1 && (await login.isVisible()), WAIT.timeout, "Try again did not try once");
      assert.equal(await page.locator("#connection-state").getAttribute("data-state"), "refused");

      await login.getByLabel("Link or token").fill(second.url);
      await login.getByRole("button", { name: "Open" }).click();
      await waitConnected(page);
      await page.locator('#grid[data-ready="Overview"]').waitFor(WAIT);
      assert.equal(await login.isVisible(), false);
      assert.equal(await page.evaluate(() => window.sameDocument), true, "the page was reloaded");
      assert.equal(await page.evaluate(() => localStorage.getItem("dashboard-token")), second.token);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
      await first.stop();
      await second?.stop();
    }
  });
});

describe("a network blip", { skip }, () => {
  // A host script that publishes a numbered event every 50 ms while the host serves.
  const script = layoutScript("ticks", [
    {
      Name: "Ticks",
      Title: "Ticks",
      Widgets: [{ Id: "ticks", Kind: "events", Title: "Ticks", Position: { X: 0, Y: 0, W: 12, H: 6 }, Data: { events: ["tick"], limit: 5000 } }],
    },
  ]);
  writeFileSync(
    script,
    `${readFileSync(script, "utf8")}
local n = 0
while true do
  n = n + 1
  connector.publish("/DashboardUiService/FrontEndEvent", string.format('{"eventName":"tick","eventPayload":{"n":%d,"projectPath":""}}', n))
  host.pump(0.05)
end
`,
  );
  const host = Orlix.forSuite({ script });

  test("the socket drops: the banner says the network dropped, the page resumes without starting over, and every event of the gap arrives once, in order", async () => {
    // Keeps the page's sockets, so that the test can drop one as a network would.
    const keepSockets = () => {
      const Native = window.WebSocket;
      window.openedSockets = [];
      window.WebSocket = class extends Native {
        constructor(...args) {
          super(...args);
          window.openedSockets.push(this);
        }
      };
    };
    const { page, context, problems } = await openPage(host.pageUrl(), { initScript: keepSockets });
    const ticks = () => page.locator('[data-widget-id="ticks"] .event-summary').evaluateAll((nodes) => nodes.map((n) => Number(n.textContent.replace(/^n: /, ""))).reverse());
    try {
      await page.locator('#grid[data-ready="Ticks"]').waitFor(WAIT);
      await waitUntil(async () => (await ticks()).length >= 5, WAIT.timeout, "no ticks");
      await page.locator('[data-widget-id="ticks"]').evaluate((n) => (n.dataset.before = "blip"));

      assert.equal(await page.evaluate(() => window.openedSockets.filter((s) => s.readyState === WebSocket.OPEN).map((s) => s.close()).length), 1);
      const banner = page.locator("#connection-banner");
      await banner.waitFor({ state: "visible", ...WAIT });
      assert.equal(await banner.getAttribute("data-reason"), "network");
      assert.match(await banner.locator('[role="alert"]').textContent(), /The network connection dropped/);

      await waitConnected(page);
      await banner.waitFor({ state: "hidden", ...WAIT });
      const resumedAt = (await ticks()).at(-1);
      await waitUntil(async () => (await ticks()).at(-1) >= resumedAt + 10, WAIT.timeout, "no ticks after the blip");
      const seen = await ticks();
      const expected = Array.from({ length: seen.length }, (_, i) => seen[0] + i);
      assert.deepEqual(seen, expected, "an event was lost or came twice");
      assert.equal(await page.locator('[data-widget-id="ticks"]').getAttribute("data-before"), "blip", "the page started over");
      assert.equal(await page.evaluate(() => window.openedSockets.length), 2);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});

describe("event times across a dropped connection", { skip }, () => {
  const eventNames = ["analysisStarted", "analysisProgress", "analysisFinished"];
  const script = layoutScript("times", [
    {
      Name: "Times",
      Title: "Times",
      Widgets: [
        {
          Id: "run",
          Kind: "progress",
          Title: "Progress",
          Position: { X: 0, Y: 0, W: 12, H: 3 },
          Data: {
            serviceClass: "ExecutionService",
            serviceCall: "runAnalysis",
            argsFromSelection: { artifactId: "artifacts" },
            progressEvent: "analysisProgress",
            startedEvent: "analysisStarted",
            doneEvents: ["analysisFinished", "analysisCancelled"],
          },
        },
        { Id: "events", Kind: "events", Title: "Events", Position: { X: 0, Y: 3, W: 12, H: 6 }, Data: { events: eventNames, limit: 500 } },
      ],
    },
  ]);
  const host = Orlix.forSuite({ script });

  // The events a page lists, oldest first: name and the machine-readable time; those of the
  // test's run only, not the earlier runs of the suite that the project's journal lists too.
  let runSent = 0;
  const listed = (page) =>
    page
      .locator('[data-widget-id="events"] .event-list li')
      .evaluateAll((items, since) => items.filter((li) => Date.parse(li.querySelector("time").getAttribute("datetime")) >= since).map((li) => `${li.dataset.event} ${li.querySelector("time").getAttribute("datetime")}`).reverse(), runSent);
  // The progress card's line: its points as drawn.
  const samples = (page) => page.evaluate(() => globalThis.Chart.getChart(document.querySelector('[data-widget-id="run"] canvas')).data.datasets[0].data.map(({ x, y }) => ({ x, y })));

  test("a page whose socket was down for seconds during a run shows every event at the host's time, as a page that stayed connected does", async () => {
    // While blockSockets is set, the page's new sockets go to a port where no one listens.
    const blockableSockets = () => {
      const Native = window.WebSocket;
      window.openedSockets = [];
      window.blockSockets = false;
      window.WebSocket = class extends Native {
        constructor(url, ...rest) {
          super(window.blockSockets ? "ws://127.0.0.1:9/" : url, ...rest);
          window.openedSockets.push(this);
        }
      };
    };
    const first = await openPage(host.pageUrl(), { initScript: blockableSockets });
    const second = await openPage(host.pageUrl());
    // The times the host published, seen by a front end of its own.
    const client = await new TestFrontEnd(host.cometdUrl, host.session).open(host.token);
    const published = [];
    await client.subscribe(REQUEST_CHANNEL, (m) => {
      if (eventNames.includes(m.data?.eventName)) published.push({ name: m.data.eventName, percent: m.data.eventPayload?.percent, at: m.ext?.published });
    });
    try {
      for (const { page } of [first, second]) await page.locator('#grid[data-ready="Times"]').waitFor(WAIT);
      const projectPath = await openProject(client);
      runSent = Date.now(); // the host runs on this machine's clock
      await client.send("ExecutionService", "runAnalysis", { projectPath, artifactId: "controller", steps: 100, stepMillis: 100 }, { rest: false });
      await waitUntil(async () => (await listed(first.page)).length >= 5, WAIT.timeout, "no progress listed");

      await first.page.evaluate(() => {
        window.blockSockets = true;
        for (const socket of window.openedSockets) if (socket.readyState === WebSocket.OPEN) socket.close();
      });
      await first.page.locator("#connection-banner").waitFor({ state: "visible", ...WAIT });
      await first.page.waitForTimeout(3000);
      // The page missed what the host published meanwhile: the replay brings it.
      const missed = published.length - (await listed(first.page)).length;
      assert.ok(missed >= 10, `the page missed ${missed} events`);
      await first.page.evaluate(() => (window.blockSockets = false));
      await waitConnected(first.page, RECONNECT);

      await client.event((e) => e.eventName === "analysisFinished", RECONNECT.timeout, "the run's end");
      for (const { page } of [first, second]) await page.locator('[data-widget-id="events"] li[data-event="analysisFinished"]').waitFor(WAIT);
      await first.page.locator('[data-widget-id="run"] .outcome', { hasText: "Completed" }).waitFor(WAIT);

      assert.equal(published.length, 102, "the host published the start, 100 steps and the end");
      assert.ok(published.every((e) => Number.isFinite(e.at)), "every event carries the host's time");
      const expected = published.map((e) => `${e.name} ${new Date(e.at).toISOString()}`);
      const shown = await listed(first.page);
      assert.deepEqual(shown, expected, "the page that dropped lists the host's times");
      assert.deepEqual(await listed(second.page), expected, "the page that stayed lists the same");
      // In order; the steps, 100 ms apart, each at a time of its own (the end may share the
      // last step's millisecond).
      const times = published.map((e) => e.at);
      assert.ok(times.every((at, i) => i === 0 || at >= times[i - 1]), "the host's times are in order");
      const steps = published.filter((e) => e.name === "analysisProgress").map((e) => e.at);
      assert.equal(new Set(steps).size, steps.length, "two steps at the same time");

      // The line: each step at its time since the run's start, then the end at 100 %.
      const [start, ...rest] = published;
      const line = rest.map((e) => ({ x: (e.at - start.at) / 1000, y: e.name === "analysisFinished" ? 100 : e.percent }));
      assert.deepEqual(await samples(first.page), line);
      assert.deepEqual(await samples(second.page), line);
      assert.deepEqual([...first.problems, ...second.problems], []);
    } finally {
      await client.close();
      await first.context.close();
      await second.context.close();
    }
  });
});

describe("a host gone for a minute", { skip }, () => {
  test("the banner adds that the host may have moved and how to find it, after a minute and not before; the hint goes when the page is back", async () => {
    const script = layoutScript("moved", [countLayout("Moved")]);
    const first = await Orlix.start({ script });
    let second;
    const { page, context, problems } = await openPage(first.pageUrl(), { clock: true });
    try {
      await page.locator('#grid[data-ready="Moved"]').waitFor(WAIT);
      await first.stop();
      const banner = page.locator("#connection-banner");
      await banner.waitFor({ state: "visible", ...WAIT });
      const hint = banner.locator(".banner-hint");

      await page.clock.fastForward(50000);
      await banner.locator(".banner-countdown").waitFor(WAIT);
      assert.equal(await hint.textContent(), "", "a hint before a minute");
      await page.clock.fastForward(11000);
      await waitUntil(async () => (await hint.textContent()) !== "", WAIT.timeout, "no hint after a minute");
      assert.equal(await hint.textContent(), "The host may have restarted at another address: on the host's machine, orlix list prints its current link.");
      assert.equal(await hint.locator("code").textContent(), "orlix list");
      assert.equal(await hint.getAttribute("role"), "status");

      // The host is back where it was: the page's next attempt finds it, and the hint goes.
      second = await Orlix.start({ token: first.token, args: ["--port", String(first.port)], script });
      await page.clock.fastForward(16000);
      await waitConnected(page, RECONNECT);
      await banner.waitFor({ state: "hidden", ...WAIT });
      assert.equal(await hint.textContent(), "");
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
      await first.stop();
      await second?.stop();
    }
  });
});

describe("the page's address without its token", { skip }, () => {
  const host = Orlix.forSuite();

  test("in a new browser, the address bar's URL asks for the token; pasting it works, and a second tab needs no login", async () => {
    const first = await openPage(host.pageUrl());
    const second = await openPage(null);
    try {
      await first.page.locator('#grid[data-ready="Overview"]').waitFor(WAIT);
      const address = first.page.url();
      assert.equal(new URL(address).searchParams.has("token"), false);

      await second.page.goto(address);
      const login = second.page.locator("#login");
      await login.waitFor({ state: "visible", ...WAIT });
      assert.equal(await login.locator("h1").textContent(), "Open the dashboard");
      // The login's heading is the page's top-level one; no empty layout heading beside it.
      assert.deepEqual(await second.page.locator("h1:visible").allTextContents(), ["Open the dashboard"]);
      assert.equal(await second.page.locator("#grid .widget").count(), 0);
      // Something that is no token is refused in the form, not sent.
      await login.getByLabel("Link or token").fill("http://127.0.0.1/?session=x");
      await login.getByRole("button", { name: "Open" }).click();
      assert.match(await login.locator(".login-error").textContent(), /neither/);

      await login.getByLabel("Link or token").fill(host.token);
      await login.getByRole("button", { name: "Open" }).click();
      await second.page.locator('#grid[data-ready="Overview"]').waitFor(WAIT);

      // The same browser, a bookmark without session or token: the kept token and the host's
      // current session.
      const third = await openPage(`${host.origin}/`, { context: second.context });
      await third.page.locator('#grid[data-ready="Overview"]').waitFor(WAIT);
      assert.equal(await third.page.locator("#login").isVisible(), false);
      assert.deepEqual([...first.problems, ...second.problems, ...third.problems], []);
    } finally {
      await first.context.close();
      await second.context.close();
    }
  });
});

describe("a link from before a restart", { skip }, () => {
  test("the printed link of a host restarted with the same port and token file opens a working dashboard in the new session, and says so", async () => {
    const tokenFile = join(scratch, "relink.token");
    const first = await Orlix.start({ token: null, args: ["--token-file", tokenFile] });
    const link = `${first.url}#layout=Analysis`;
    await first.stop();
    const second = await Orlix.start({ token: null, args: ["--token-file", tokenFile, "--port", String(first.port)] });
    const { page, context, problems } = await openPage(link);
    try {
      assert.equal(second.token, first.token);
      assert.notEqual(second.session, first.session);
      // Drawn at once, not after a request's timeout: the page asks in the host's session.
      await page.locator('#grid[data-ready="Analysis"]').waitFor(WAIT);
      const address = new URL(page.url());
      assert.equal(address.searchParams.get("session"), second.session, "the address names the session shown");
      assert.equal(address.searchParams.has("token"), false);
      assert.equal(address.hash, "#layout=Analysis", "the rest of the address stays");
      const notice = page.locator("#notice");
      assert.equal(await notice.isVisible(), true);
      assert.equal(
        await notice.textContent(),
        `The link's session "${first.session}" is no longer open on the host (it has restarted since): the page shows the host's current session.`,
      );
      // It works: another layout is fetched and drawn, and a reload needs no word.
      await page.locator('#layout-tabs .tab[data-layout="Reports"]').click();
      await page.locator('#grid[data-ready="Reports"]').waitFor(WAIT);
      await page.reload();
      await page.locator('#grid[data-ready="Reports"]').waitFor(WAIT);
      assert.equal(await notice.isVisible(), false);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
      await second.stop();
    }
  });
});
