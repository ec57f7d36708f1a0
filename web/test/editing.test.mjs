// Editing a layout in the page and saving it into the project, in Chromium against the real
// host program: a card's title changed and cards moved with the keyboard and the pointer,
// saved, kept over a restart, with the backup and the other language's file; another page
// redrawing without a reload, and one that is editing told instead; a save over a change made
// on disk (Reload, Overwrite); a card added, refused by the host, changed in kind, and one
// removed; the first save of a project that host code pointed at another file; and the shipped
// files untouched.

import assert from "node:assert/strict";
import { cpSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { HOST_AWAY_ERRORS, chromiumForSuite } from "./support/browser.mjs";
import { Orlix, buildDir, scratchFolder, waitUntil } from "./support/orlix.mjs";

const { skip, open: openPage } = chromiumForSuite();
const WAIT = { timeout: 20000 };
const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");
const SHIPPED = "toolbox/dashboard/uidatamodel/orlix/private";
const FILE = "DefaultDashboardConfiguration.json";
const shippedFiles = [join(repoRoot, "data", SHIPPED), join(buildDir, SHIPPED)].flatMap((dir) => [join(dir, FILE), join(dir, "de_DE", FILE)]);

// The project's own copy, once its first save made it.
const ownFile = (project, variant = "") => join(project, "dashboard", "layouts", variant, FILE);

function overviewOf(path) {
  const file = JSON.parse(readFileSync(path, "utf8"));
  const layout = file.entries[0].content.Layouts.map((l) => l.content).find((l) => l.Name === "Overview");
  return { file, layout, card: (id) => layout.Widgets.find((w) => w.Id === id) };
}

// A page with the first layout drawn, tall enough for the editor's panel beside the grid.
async function openDashboard(url, options = {}) {
  const opened = await openPage(url, { viewport: { width: 1400, height: 1000 }, ...options });
  await opened.page.locator('#grid[data-ready="Overview"]').waitFor(WAIT);
  return opened;
}

async function enterEditMode(page, button = "Edit layout") {
  await page.getByRole("button", { name: button }).click();
  await page.locator(".edit-frame").first().waitFor(WAIT);
  return page.locator(".editor");
}

// Selects a card from the keyboard, as a user tabbing to it would.
async function selectCard(page, id) {
  await page.locator(`.edit-frame[data-card-id="${id}"]`).focus();
  await page.keyboard.press("Enter");
  await page.locator(".card-form code", { hasText: id }).waitFor(WAIT);
}

// Drags what `locator` shows by whole grid rows, with the pointer.
async function dragByRows(page, locator, rows) {
  await locator.scrollIntoViewIfNeeded();
  const box = await locator.boundingBox();
  const pitch = await page.locator(".edit-grid").evaluate((grid) => 80 + Number.parseFloat(getComputedStyle(grid).rowGap));
  const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x, y + rows * pitch, { steps: 8 });
  await page.mouse.up();
}

const frameLabel = (page, id) => page.locator(`.edit-frame[data-card-id="${id}"]`).getAttribute("aria-label");
const cardTitle = (page, id) => page.locator(`#grid [data-widget-id="${id}"] h2`);
const cardRow = (page, id) => page.locator(`#grid [data-widget-id="${id}"]`).evaluate((card) => card.style.getPropertyValue("--y"));

describe("editing a layout", { skip }, () => {
  const project = join(scratchFolder("dashboard-editing-"), "project");
  cpSync(join(buildDir, "demo", "project"), project, { recursive: true });
  const shippedTexts = shippedFiles.map((path) => readFileSync(path));
  const originalText = readFileSync(shippedFiles[2], "utf8"); // the installation's base file
  let host;
  before(async () => {
    host = await Orlix.start({ args: ["--project", project] });
  });
  after(async () => {
    await host?.stop();
  });

  test("a card's title and places changed by keyboard and pointer are saved, kept over a restart, with a backup; other pages follow", async () => {
    // The pages outlive the host's restart below.
    const outliving = { expectedErrors: HOST_AWAY_ERRORS };
    const editor = await openDashboard(host.pageUrl(), outliving);
    const watcher = await openDashboard(host.pageUrl(), outliving);
    const other = await openDashboard(host.pageUrl(), outliving);
    try {
      await watcher.page.evaluate(() => (globalThis.sameDocument = true));
      const { page } = editor;
      const panel = await enterEditMode(page);
      assert.equal(await page.locator("#grid").evaluate((grid) => grid.inert), true, "the cards below the frames are out of use");

      await selectCard(page, "projectInfo");
      await panel.getByLabel("Title", { exact: true }).fill("Artifacts counted");
      await cardTitle(page, "projectInfo").filter({ hasText: "Artifacts counted" }).waitFor(WAIT);

      // Onto the table beside it: flagged, and no save until it is moved back.
      const frame = page.locator('.edit-frame[data-card-id="projectInfo"]');
      await frame.focus();
      await page.keyboard.press("ArrowRight");
      await panel.locator(".editor-warning", { hasText: "“Artifacts counted” overlaps “Artifacts”" }).waitFor(WAIT);
      assert.equal(await panel.getByRole("button", { name: "Save" }).isDisabled(), true);
      assert.match(await frame.getAttribute("class"), /overlapping/);
      await page.keyboard.press("ArrowLeft");
      assert.equal(await panel.getByRole("button", { name: "Save" }).isDisabled(), false);

      // The coverage chart dragged two rows down and one row shorter by its corner; the
      // complexity chart one row shorter from the keyboard.
      await dragByRows(page, page.locator('.edit-frame[data-card-id="coverage"]'), 2);
      assert.equal(await cardRow(page, "coverage"), "7", "the card moves on the grid as it is edited");
      await dragByRows(page, page.locator('.edit-frame[data-card-id="coverage"] .edit-resize'), -1);
      assert.match(await frameLabel(page, "coverage"), /column 7, row 7, 6 wide, 3 high$/);
      await page.locator('.edit-frame[data-card-id="complexity"]').focus();
      await page.keyboard.press("Shift+ArrowUp");
      assert.match(await frameLabel(page, "complexity"), /column 1, row 5, 6 wide, 3 high$/);

      // A third page is editing the same layout: it is told, and keeps its edits.
      const busy = await enterEditMode(other.page);
      await selectCard(other.page, "projectInfo");
      await busy.getByLabel("Title", { exact: true }).fill("Their title");

      await panel.getByRole("button", { name: "Save" }).click();
      await panel.waitFor({ state: "hidden", ...WAIT });
      await page.locator('#grid[data-ready="Overview"]').waitFor(WAIT);
      assert.equal(await cardTitle(page, "projectInfo").textContent(), "Artifacts counted");
      assert.equal(await cardRow(page, "coverage"), "7");

      await cardTitle(watcher.page, "projectInfo").filter({ hasText: "Artifacts counted" }).waitFor(WAIT);
      assert.equal(await cardRow(watcher.page, "coverage"), "7");
      assert.equal(await watcher.page.evaluate(() => globalThis.sameDocument), true, "redrawn without a reload");

      await busy.locator(".editor-status", { hasText: "Another page saved this layout meanwhile" }).waitFor(WAIT);
      assert.equal(await busy.getByLabel("Title", { exact: true }).inputValue(), "Their title");
      await cardTitle(other.page, "projectInfo").filter({ hasText: "Their title" }).waitFor(WAIT);

      // On disk: the project's own copy, its backup the original, and the German file with
      // the new arrangement in its own words.
      const saved = overviewOf(ownFile(project));
      assert.equal(saved.card("projectInfo").Title, "Artifacts counted");
      assert.deepEqual(saved.card("coverage").Position, { X: 6, Y: 6, W: 6, H: 3 });
      assert.deepEqual(saved.card("complexity").Position, { X: 0, Y: 4, W: 6, H: 3 });
      assert.equal(readFileSync(`${ownFile(project)}.bak`, "utf8"), originalText);
      const german = overviewOf(ownFile(project, "de_DE"));
      assert.notEqual(german.card("projectInfo").Title, "Artifacts counted");
      assert.deepEqual(german.card("coverage").Position, { X: 6, Y: 6, W: 6, H: 3 });
      assert.equal(JSON.parse(readFileSync(join(project, "project.json"), "utf8")).layoutFile, "dashboard/layouts/DefaultDashboardConfiguration.json");

      await host.stop();
      host = await Orlix.start({ args: ["--project", project] });
      await page.goto(host.pageUrl());
      await page.locator('#grid[data-ready="Overview"]').waitFor(WAIT);
      assert.equal(await cardTitle(page, "projectInfo").textContent(), "Artifacts counted");
      assert.equal(await cardRow(page, "coverage"), "7");
      for (const { problems } of [editor, watcher, other]) assert.deepEqual(problems, []);
    } finally {
      for (const { context } of [editor, watcher, other]) await context.close();
    }
  });

  test("a save after the file changed on disk is a conflict: Reload shows the disk's version, Overwrite saves over it; Discard", async () => {
    const { page, context, problems } = await openDashboard(host.pageUrl());
    const changeOnDisk = (title) => {
      const disk = overviewOf(ownFile(project));
      disk.card("projectInfo").Title = title;
      writeFileSync(ownFile(project), JSON.stringify(disk.file, null, 2));
    };
    try {
      const panel = await enterEditMode(page);
      await selectCard(page, "projectInfo");
      await panel.getByLabel("Title", { exact: true }).fill("Mine");
      changeOnDisk("Changed on disk");
      await panel.getByRole("button", { name: "Save" }).click();
      const problem = panel.locator(".editor-problem");
      await problem.filter({ hasText: "This layout changed since you started editing it" }).waitFor(WAIT);
      assert.equal(overviewOf(ownFile(project)).card("projectInfo").Title, "Changed on disk", "nothing written");

      await problem.getByRole("button", { name: "Reload" }).click();
      await cardTitle(page, "projectInfo").filter({ hasText: "Changed on disk" }).waitFor(WAIT);
      assert.equal(await problem.isHidden(), true);
      assert.match(await page.locator('.edit-frame[data-card-id="projectInfo"]').getAttribute("aria-label"), /^Changed on disk:/);

      await selectCard(page, "projectInfo");
      await panel.getByLabel("Title", { exact: true }).fill("Mine after all");
      changeOnDisk("Changed on disk again");
      await panel.getByRole("button", { name: "Save" }).click();
      await problem.getByRole("button", { name: "Overwrite" }).click();
      await panel.waitFor({ state: "hidden", ...WAIT });
      await cardTitle(page, "projectInfo").filter({ hasText: "Mine after all" }).waitFor(WAIT);
      assert.equal(overviewOf(ownFile(project)).card("projectInfo").Title, "Mine after all");

      // Discard drops the edits: the saved layout again, the cards in use.
      await enterEditMode(page);
      await selectCard(page, "projectInfo");
      await panel.getByLabel("Title", { exact: true }).fill("Never saved");
      await cardTitle(page, "projectInfo").filter({ hasText: "Never saved" }).waitFor(WAIT);
      await panel.getByRole("button", { name: "Discard" }).click();
      await cardTitle(page, "projectInfo").filter({ hasText: "Mine after all" }).waitFor(WAIT);
      assert.equal(await page.locator(".edit-grid").isHidden(), true);
      assert.equal(await page.locator("#grid").evaluate((grid) => grid.inert), false);
      assert.equal(overviewOf(ownFile(project)).card("projectInfo").Title, "Mine after all");
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("a card added, refused by the host with its reason and nothing written, made an events card; a card removed; saved", async () => {
    const { page, context, problems } = await openDashboard(host.pageUrl());
    const files = [ownFile(project), `${ownFile(project)}.bak`];
    try {
      const before = files.map((path) => readFileSync(path));
      const panel = await enterEditMode(page);
      await panel.getByRole("button", { name: "Add card" }).click();
      await page.locator('#grid [data-widget-id="card1"]').waitFor(WAIT);
      assert.equal(await page.evaluate(() => document.activeElement.dataset.cardId), "card1");

      // A new card has no call yet: the host says so, and the page stays in edit mode.
      await panel.getByRole("button", { name: "Save" }).click();
      await panel
        .locator(".editor-problem", { hasText: "The layout was not saved: " })
        .filter({ hasText: 'widget "card1": Data.serviceClass and Data.serviceCall must be non-empty strings' })
        .waitFor(WAIT);
      assert.equal(await panel.isVisible(), true);
      assert.equal(await panel.getByRole("button", { name: "Reload" }).isHidden(), true, "no conflict to choose over");
      assert.deepEqual(files.map((path) => readFileSync(path)), before, "nothing written");

      // As an events card it needs no call; the grid draws it as one.
      await page.locator("#card-field-Kind").selectOption("events");
      await page.locator("#card-field-events").fill("resultsChanged, artifactAdded");
      await page.locator('#grid [data-widget-id="card1"].widget-events').waitFor(WAIT);
      await page.locator('.edit-frame[data-card-id="projectEvents"]').focus();
      await page.keyboard.press("Delete");
      await page.locator('#grid [data-widget-id="projectEvents"]').waitFor({ state: "detached", ...WAIT });

      await panel.getByRole("button", { name: "Save" }).click();
      await panel.waitFor({ state: "hidden", ...WAIT });
      const saved = overviewOf(ownFile(project));
      assert.deepEqual(saved.card("card1").Data.events, ["resultsChanged", "artifactAdded"]);
      assert.equal(saved.card("card1").Kind, "events");
      assert.equal(saved.card("projectEvents"), undefined);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("a project that host code pointed at another file gets a copy of that file on its first save", async () => {
    const folder = scratchFolder("dashboard-editing-source-");
    const own = join(folder, "project");
    cpSync(join(buildDir, "demo", "project"), own, { recursive: true });
    const source = join(folder, "layouts.json");
    const custom = overviewOf(shippedFiles[2]);
    custom.layout.Title = "Custom overview";
    writeFileSync(source, JSON.stringify(custom.file, null, 2));
    const sourceText = readFileSync(source);
    const script = join(folder, "point.lua");
    writeFileSync(script, `dashboard.internal.UiConfiguration():setLayoutConfigFile(serve.project, ${JSON.stringify(source)})\n`);
    const pointed = await Orlix.start({ script, args: ["--project", own] });
    const { page, context, problems } = await openDashboard(pointed.pageUrl());
    try {
      const panel = await enterEditMode(page);
      await selectCard(page, "projectInfo");
      await panel.getByLabel("Title", { exact: true }).fill("Counted");
      await panel.getByRole("button", { name: "Save" }).click();
      await panel.waitFor({ state: "hidden", ...WAIT });
      const copy = overviewOf(join(own, "dashboard", "layouts", "layouts.json"));
      assert.equal(copy.layout.Title, "Custom overview", "the copy is of the file the project used");
      assert.equal(copy.card("projectInfo").Title, "Counted");
      assert.deepEqual(readFileSync(source), sourceText, "the source is only read");
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
      await pointed.stop();
    }
  });

  test("a German page takes a number with a decimal comma, and shows one; a malformed number is flagged", async () => {
    const { page, context, problems } = await openPage(host.pageUrl(), { locale: "de-DE", viewport: { width: 1400, height: 1000 } });
    try {
      await page.locator('#grid[data-ready="Overview"]').waitFor(WAIT);
      await enterEditMode(page, "Layout bearbeiten");
      await selectCard(page, "coverage");
      const threshold = page.locator("#card-field-threshold");
      const chartName = () => page.locator('#grid [data-widget-id="coverage"] canvas').getAttribute("aria-label");
      for (const [typed, valid] of [["82,5", true], ["1.000", false], ["2,5,1", false]]) {
        await threshold.fill(typed);
        assert.equal(await threshold.getAttribute("aria-invalid"), String(!valid), typed);
      }
      await threshold.fill("82,5");
      await waitUntil(async () => /Schwelle 82,5\s%$/.test(await chartName()), WAIT.timeout, "the preview draws the typed threshold");
      // Shown again the page's way when the card is selected anew.
      await selectCard(page, "complexity");
      await selectCard(page, "coverage");
      assert.equal(await threshold.inputValue(), "82,5");
      await page.getByRole("button", { name: "Verwerfen" }).click();
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("a frame's accessible name names its card; only the selected frame shows the title over the card", async () => {
    const { page, context, problems } = await openDashboard(host.pageUrl());
    try {
      await enterEditMode(page);
      await selectCard(page, "coverage");
      const shownTitles = await page.locator(".edit-frame-title").evaluateAll((titles) => titles.filter((title) => title.checkVisibility()).map((title) => title.textContent));
      assert.deepEqual(shownTitles, ["Coverage per artifact"]);
      await page.getByRole("button", { name: /^Complexity per artifact: column 1, row \d+/ }).waitFor(WAIT);
      await page.getByRole("button", { name: "Discard" }).click();
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("from the editor's actions the next Tab reaches the cards' frames, not the end of the page", async () => {
    const { page, context, problems } = await openDashboard(host.pageUrl());
    try {
      const panel = await enterEditMode(page);
      await panel.getByRole("button", { name: "Discard" }).focus();
      await page.keyboard.press("Tab");
      assert.equal(await page.evaluate(() => document.activeElement.classList.contains("edit-frame")), true, "a frame has the focus");
      await panel.getByRole("button", { name: "Discard" }).click();
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("a narrow window keeps the cards stacked and says that editing them needs a wider window; Discard still ends it", async () => {
    const { page, context, problems } = await openPage(host.pageUrl(), { viewport: { width: 390, height: 900 } });
    try {
      await page.locator('#grid[data-ready="Overview"]').waitFor(WAIT);
      await page.getByRole("button", { name: "Edit layout" }).click();
      const panel = page.locator(".editor");
      await panel.getByText("Moving and resizing cards needs a wider window").waitFor(WAIT);
      assert.equal(await page.locator(".edit-grid").isVisible(), false, "no frames over stacked cards");
      const columns = await page.locator("#grid .widget").evaluateAll((cards) => new Set(cards.map((card) => Math.round(card.getBoundingClientRect().left))).size);
      assert.equal(columns, 1, "one column of cards");
      assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth), true, "no sideways scrolling");
      await panel.getByRole("button", { name: "Discard" }).click();
      await panel.waitFor({ state: "hidden", ...WAIT });
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("the shipped layout files are byte for byte as they were", () => {
    shippedFiles.forEach((path, i) => assert.deepEqual(readFileSync(path), shippedTexts[i], path));
  });
});
