// Edit mode of the shown layout: the cards are changed on the grid (EditGrid) and in the
// selected card's settings (CardForm), the grid showing the edited layout as it changes, and
// the layout is saved into the project through the configuration service.
//
// Entering reads the layout as the project's files hold it, with their version; a save names
// that version, so that a save over a change made meanwhile (another page, the file on disk)
// is refused as a conflict and the user chooses: Reload (drop the edits, take the files'
// version) or Overwrite. A layout the host refuses keeps the page in edit mode with the
// host's reason. The page owns the drawing: `view` draws the edited cards (preview), redraws
// the saved layout (redraw), names the project, layout and locale, makes the requests, and
// gives the card kinds' descriptions (kinds: the registry loads with the cards, after the page
// has connected).

import { el, placeOnGrid } from "../dom.js";
import { t } from "../i18n.js";
import { CardForm, startingValue } from "./CardForm.js";
import { EditGrid, findOverlaps, freePosition } from "./EditGrid.js";

const CONFLICT = "alm:project_except:LayoutConflict";
// Typing into a card's settings redraws that card once the typing pauses.
const PREVIEW_PAUSE_MS = 300;

// idle: not editing; loading: reading the layout to edit; editing; saving: a save in flight.
const Phase = Object.freeze({ idle: "idle", loading: "loading", editing: "editing", saving: "saving" });

export class LayoutEditor {
  #view;
  #phase = Phase.idle;
  #layoutName = "";
  #locale = "";
  #sourceFile = "";
  #version = "";
  #layout = null; // the edited copy
  #savedVersion = ""; // the files' version after this page's last save
  #selected = null; // the selected card's Id
  #writable = true; // the page's link may save layouts (a view link may not)
  #kinds = []; // what each card kind takes, from the registry once editing begins
  #pendingPreview = new Set();
  #previewTimer = null;
  #cards;
  #grid;
  #form;
  #locked;
  #dom;

  // header: where the Edit button goes; panelBefore: what the editor's panel goes before, so
  // that the focus order runs from the panel to the cards' frames (and a narrow window shows
  // it above the cards); grid: the layout's grid (the editing layer goes after it); locked:
  // elements out of use while editing.
  constructor({ header, panelBefore, grid, locked, view }) {
    this.#view = view;
    this.#cards = grid;
    this.#locked = [grid, ...locked];
    this.#dom = this.#build();
    header.append(this.#dom.button, this.#dom.buttonHint, this.#dom.announce);
    panelBefore.before(this.#dom.panel);
    this.#grid = new EditGrid(
      {
        positionOf: (id) => this.#card(id).Position,
        onSelect: (id) => this.#select(id),
        onPlace: (id, position) => this.#place(id, position),
        onRemove: (id) => this.#remove(id),
      },
      "editor-keys",
    );
    grid.after(this.#grid.element);
    this.relabel();
  }

  // A view page offers no editing: the Edit button goes, and an edit under way ends.
  set writable(on) {
    this.#writable = on;
    this.#dom.button.hidden = !on || this.#dom.button.hidden;
    if (!on && this.editing) this.#leave();
  }

  get editing() {
    return this.#phase !== Phase.idle;
  }

  #build() {
    const button = el("button", {
      type: "button",
      id: "edit-layout",
      class: "edit-layout",
      "aria-describedby": "edit-layout-hint",
      onclick: () => this.#enter(),
    });
    button.hidden = true;
    const heading = el("h2", { id: "editor-heading", tabindex: "-1" });
    const save = el("button", { type: "button", class: "primary", "aria-describedby": "editor-warning", onclick: () => this.#save(false) });
    const problemText = el("p", {});
    const reload = el("button", { type: "button", onclick: () => this.#reload() });
    const overwrite = el("button", { type: "button", onclick: () => this.#save(true) });
    const problem = el("div", { class: "editor-problem", role: "alert" }, problemText, el("div", { class: "editor-actions" }, reload, overwrite));
    problem.hidden = true;
    const add = el("button", { type: "button", class: "add-card", onclick: () => this.#add() });
    const discard = el("button", { type: "button", onclick: () => this.#discard() });
    const status = el("p", { class: "editor-status", role: "status" });
    const warning = el("p", { class: "editor-warning", id: "editor-warning" });
    const keys = el("p", { class: "editor-keys", id: "editor-keys" });
    const narrow = el("p", { class: "editor-narrow" });
    this.#form = new CardForm({ onEdit: (id, apply, options) => this.#edit(id, apply, options), onRemove: (id) => this.#remove(id) });
    const panel = el(
      "section",
      { class: "editor", "aria-labelledby": "editor-heading" },
      heading,
      narrow,
      keys,
      el("div", { class: "editor-actions" }, add, save, discard),
      status,
      warning,
      problem,
      this.#form.element,
    );
    panel.hidden = true;
    return {
      button,
      buttonHint: el("span", { id: "edit-layout-hint", class: "visually-hidden" }),
      announce: el("span", { class: "editor-announce", role: "status" }),
      panel,
      heading,
      keys,
      narrow,
      add,
      save,
      discard,
      status,
      warning,
      problem,
      problemText,
      reload,
      overwrite,
    };
  }

  // The page's language changed: the editor's own texts follow.
  relabel() {
    const d = this.#dom;
    d.button.textContent = t("editLayout");
    d.buttonHint.textContent = t("editLayoutHint");
    d.keys.textContent = t("editorKeys");
    d.narrow.textContent = t("editorNarrow");
    d.add.textContent = t("addCard");
    d.save.textContent = t("saveLayout");
    d.discard.textContent = t("discardEdits");
    d.reload.textContent = t("reloadLayout");
    d.overwrite.textContent = t("overwriteLayout");
    if (this.#layout) this.#render({ form: true });
  }

  // The page drew a layout: the one being edited shows the edits again; another one ends the
  // editing (host code or a new connection chose it), which the user is told.
  layoutDrawn(name) {
    this.#dom.button.hidden = !this.#writable;
    if (!this.editing) return;
    if (name === this.#layoutName) {
      if (this.#layout) this.#preview(null);
      return;
    }
    this.#view.toast(t("editsDropped", this.#layout?.Title ?? this.#layoutName));
    this.#leave();
  }

  // A save of a layout of the project (any page's): true when the editor takes care of it.
  onLayoutSaved({ layoutName, version }) {
    if (version === this.#savedVersion) return true;
    if (!this.editing || layoutName !== this.#layoutName) return false;
    // Our own save: the answer redraws the layout.
    if (this.#phase === Phase.saving) return true;
    this.#dom.status.textContent = t("savedElsewhere");
    return true;
  }

  async #enter() {
    if (this.editing || !this.#writable) return;
    this.#layoutName = this.#view.layoutName();
    this.#locale = this.#view.locale();
    this.#phase = Phase.loading;
    this.#dom.announce.textContent = t("editorLoading");
    try {
      this.#kinds = await this.#view.kinds();
      this.#sourceFile = (await this.#view.call("UiConfiguration", "getLayoutConfigFile", { projectPath: this.#view.projectPath() })) ?? "";
      // Editing may have ended meanwhile (another layout was shown).
      if (!(await this.#load()) || this.#phase !== Phase.editing) return;
    } catch (error) {
      this.#phase = Phase.idle;
      this.#dom.announce.textContent = "";
      this.#view.toast(error.message);
      return;
    }
    this.#dom.announce.textContent = "";
    this.#setLocked(true);
    this.#dom.button.hidden = true;
    this.#dom.panel.hidden = false;
    this.#grid.element.hidden = false;
    document.body.dataset.editing = this.#layoutName;
    this.#dom.heading.focus();
  }

  // Reads the layout and its files' version; the cards show it.
  async #load() {
    const reply = await this.#view.call("ConfigurationService", "getEditableLayout", {
      projectPath: this.#view.projectPath(),
      layoutName: this.#layoutName,
      locale: this.#locale,
      sourceFile: this.#sourceFile,
    });
    if (this.#phase === Phase.idle) return false;
    if (!reply?.layout) throw new Error(t("layoutNotFound", this.#layoutName));
    this.#layout = reply.layout;
    this.#layout.Widgets ??= [];
    // As the page draws a card without a whole position.
    for (const card of this.#layout.Widgets) card.Position = { X: 0, Y: 0, W: 12, H: 2, ...card.Position };
    this.#version = reply.version;
    this.#selected = null;
    this.#phase = Phase.editing;
    this.#showProblem("");
    this.#dom.status.textContent = "";
    this.#render({ form: true });
    await this.#preview(null);
    return true;
  }

  async #reload() {
    try {
      await this.#load();
      this.#dom.heading.focus();
    } catch (error) {
      this.#showProblem(error.message);
    }
  }

  async #save(overwrite) {
    if (this.#phase !== Phase.editing || findOverlaps(this.#layout.Widgets).first) return;
    this.#phase = Phase.saving;
    this.#setSaving(true);
    this.#showProblem("");
    this.#dom.status.textContent = t("editorSaving");
    try {
      const saved = await this.#view.call("ConfigurationService", "saveLayout", {
        projectPath: this.#view.projectPath(),
        layout: this.#layout,
        version: this.#version,
        locale: this.#locale,
        sourceFile: this.#sourceFile,
        overwrite,
        by: "page", // the host records who saved
      });
      this.#savedVersion = saved?.version ?? "";
    } catch (error) {
      this.#phase = Phase.editing;
      this.#setSaving(false);
      this.#dom.status.textContent = "";
      this.#render({});
      const conflict = error.id === CONFLICT;
      this.#showProblem(conflict ? t("editConflict") : t("editRefused", error.message), { conflict });
      return;
    }
    const title = this.#layout.Title ?? this.#layoutName;
    this.#leave();
    this.#dom.announce.textContent = t("layoutSaved", title);
    await this.#redraw();
  }

  #redraw() {
    return this.#view.redraw(this.#layoutName).catch((error) => this.#view.toast(error.message));
  }

  async #discard() {
    if (this.#phase === Phase.saving) return;
    this.#leave();
    await this.#redraw();
  }

  #leave() {
    clearTimeout(this.#previewTimer);
    this.#pendingPreview.clear();
    this.#phase = Phase.idle;
    this.#layout = null;
    this.#selected = null;
    this.#setLocked(false);
    this.#setSaving(false);
    this.#dom.panel.hidden = true;
    this.#grid.element.hidden = true;
    this.#dom.button.hidden = !this.#writable;
    delete document.body.dataset.editing;
    this.#dom.button.focus();
  }

  #setLocked(locked) {
    for (const element of this.#locked) element.inert = locked;
  }

  // What a save sends is what the layout was when it began: the cards and their settings
  // wait for its answer.
  #setSaving(saving) {
    this.#grid.element.inert = saving;
    this.#form.element.inert = saving;
    this.#dom.add.disabled = saving;
  }

  #showProblem(text, { conflict = false } = {}) {
    this.#dom.problem.hidden = !text;
    this.#dom.problemText.textContent = text;
    this.#dom.reload.hidden = !conflict;
    this.#dom.overwrite.hidden = !conflict;
  }

  #card(id) {
    return this.#layout.Widgets.find((card) => card.Id === id);
  }

  #select(id) {
    if (this.#selected === id) return;
    this.#selected = id;
    this.#render({ form: true });
  }

  #place(id, position) {
    const card = this.#card(id);
    card.Position = position;
    this.#render({});
    const element = this.#cards.querySelector(`[data-widget-id="${CSS.escape(id)}"]`);
    if (element) placeOnGrid(element, position);
    this.#dom.status.textContent = t("cardPlaced", position.X, position.Y, position.W, position.H);
  }

  #add() {
    const ids = new Set(this.#layout.Widgets.map((card) => card.Id));
    let n = 1;
    while (ids.has(`card${n}`)) n++;
    const kind = this.#kinds[0];
    const data = {};
    for (const field of kind.fields) if (field.required) data[field.key] = startingValue(field);
    const position = freePosition(this.#layout.Widgets, this.#layout.Grid?.Columns ?? 12);
    const card = { Id: `card${n}`, Kind: kind.kind, Title: t("newCardTitle"), Position: position, Data: data };
    this.#layout.Widgets.push(card);
    this.#selected = card.Id;
    this.#render({ form: true });
    this.#preview([card.Id]);
    this.#grid.focus(card.Id);
    this.#dom.status.textContent = t("cardAdded", card.Title);
  }

  #remove(id) {
    const index = this.#layout.Widgets.findIndex((card) => card.Id === id);
    if (index < 0) return;
    const [card] = this.#layout.Widgets.splice(index, 1);
    if (this.#selected === id) this.#selected = null;
    this.#render({ form: true });
    this.#preview([]);
    const next = this.#layout.Widgets[Math.min(index, this.#layout.Widgets.length - 1)];
    if (next) this.#grid.focus(next.Id);
    else this.#dom.add.focus();
    this.#dom.status.textContent = t("cardRemoved", card.Title || card.Id);
  }

  #edit(id, apply, { rebuild = false } = {}) {
    apply(this.#card(id));
    this.#render({ form: rebuild });
    this.#pendingPreview.add(id);
    clearTimeout(this.#previewTimer);
    this.#previewTimer = setTimeout(() => {
      const changed = [...this.#pendingPreview];
      this.#pendingPreview.clear();
      this.#preview(changed);
    }, PREVIEW_PAUSE_MS);
  }

  // Draws the edited layout's cards: all of them (null), or those of the given Ids anew.
  #preview(changed) {
    return this.#view.preview(structuredClone(this.#layout), changed);
  }

  #render({ form = false }) {
    const { ids, first } = findOverlaps(this.#layout.Widgets);
    this.#dom.heading.textContent = t("editorHeading", this.#layout.Title ?? this.#layoutName);
    this.#grid.render(this.#layout, { selected: this.#selected, overlapping: ids });
    this.#dom.warning.textContent = first ? t("cardsOverlap", first[0].Title || first[0].Id, first[1].Title || first[1].Id) : "";
    this.#dom.save.disabled = first !== null;
    if (form) this.#form.render(this.#selected ? this.#card(this.#selected) : null, this.#services(), this.#kinds, this.#locale);
  }

  // The service classes and calls the layout names, offered in the cards' settings.
  #services() {
    const services = new Map();
    for (const { Data: data } of this.#layout.Widgets) {
      if (!data?.serviceClass) continue;
      if (!services.has(data.serviceClass)) services.set(data.serviceClass, new Set());
      if (data.serviceCall) services.get(data.serviceClass).add(data.serviceCall);
    }
    return services;
  }
}
