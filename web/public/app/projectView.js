// The open project on the page: its name, its layouts' tabs, and the layout shown, whose cards
// this view owns (it makes them, hands them the host's events and disposes of them). What it
// shows is the store's; it tells the store what it read and drew.

import { askedLayout } from "./address.js";
import { t } from "./i18n.js";
import { controlsOf, shownLayouts } from "./scope.js";
import { errorText } from "./status.js";
import { renderTabs as drawTabs } from "./tabs.js";

export class ProjectView {
  #store;
  #status;
  #connection;
  #elements;
  #widgetKinds;
  #widgetContext;
  #editor = null;
  #cards = [];
  #drawGeneration = 0;

  // elements: { project, tabs, title, refreshLayout, grid }; connection(): the page's
  // connection; widgetKinds: the registry module's promise.
  constructor({ store, status, connection, elements, widgetKinds }) {
    this.#store = store;
    this.#status = status;
    this.#connection = connection;
    this.#elements = elements;
    this.#widgetKinds = widgetKinds;
    const state = () => store.state;
    this.#widgetContext = {
      get connection() {
        return connection();
      },
      get project() {
        return state().project;
      },
      get locale() {
        return state().locale;
      },
      // What the page's link lets a card offer (Run, Cancel): controlsOf of its scope.
      get controls() {
        return controlsOf(state().scope);
      },
      selection: (widgetId) => state().selections.get(widgetId),
      select: (widgetId, value) => store.selected(widgetId, value),
      reportError: (text, options) => status.reportError(text, options),
    };
    store.subscribe((_, update) => {
      if (update === "titlesRead" || update === "layoutShown") this.renderTabs();
    });
  }

  // The layout editor, which draws through `editorView`.
  useEditor(editor) {
    this.#editor = editor;
  }

  cards() {
    return this.#cards;
  }

  #call = async (serviceClass, serviceCall, payload) => {
    const reply = await this.#connection().request(serviceClass, serviceCall, payload);
    return reply?.result;
  };

  #batch(work) {
    return this.#connection().batch(work);
  }

  #report = (error) => this.#status.reportError(errorText(error));

  renderTabs() {
    const { layoutNames, layoutTitles, layoutName } = this.#store.state;
    drawTabs(this.#elements.tabs, this.#elements.grid, {
      tabs: layoutNames.map((name) => ({ name, label: layoutTitles.get(name) || name })),
      selected: layoutName,
      onSelect: (name) => {
        if (name !== this.#store.state.layoutName) this.drawLayout(name).catch(this.#report);
      },
    });
  }

  // A tab shows its layout's title in the page's locale; the layout's name stays its key.
  async loadLayoutTitles() {
    const { locale, layoutNames, project } = this.#store.state;
    const titles = await Promise.all(
      layoutNames.map((name) =>
        this.#call("UiConfiguration", "getLayout", { projectPath: project.path, layoutName: name, locale })
          .then((text) => JSON.parse(text)?.Title)
          .catch(() => undefined),
      ),
    );
    const now = this.#store.state;
    if (locale !== now.locale) return;
    this.#store.titlesRead(now.layoutNames.map((name, i) => [name, typeof titles[i] === "string" ? titles[i] : name]));
  }

  // An address that names a layout the project does not have says so over the first layout,
  // rather than showing another one without a word.
  showUnknownLayout(name) {
    const { layoutNames, layoutTitles } = this.#store.state;
    this.#status.showNotice(t("layoutUnknown", name, layoutTitles.get(layoutNames[0]) ?? layoutNames[0]), "warning");
  }

  // Every card of the shown layout fetches again, its requests together.
  refresh() {
    const cards = this.#cards;
    this.#batch(() => Promise.all(cards.map((w) => w.refresh()))).catch(this.#report);
  }

  // Fetches the named layout in the current locale and draws its widgets on the grid.
  async drawLayout(name) {
    const { grid, title, refreshLayout } = this.#elements;
    const generation = ++this.#drawGeneration;
    // Not ready again until this layout's cards are filled: what is shown is on its way out.
    delete grid.dataset.ready;
    const { project, locale } = this.#store.state;
    const text = await this.#call("UiConfiguration", "getLayout", { projectPath: project.path, layoutName: name, locale });
    if (generation !== this.#drawGeneration) return false;
    if (typeof text !== "string" || text === "") throw new Error(t("layoutNotFound", name));
    const layout = JSON.parse(text);
    const { createWidget } = await this.#widgetKinds;
    if (generation !== this.#drawGeneration) return false;
    this.#store.layoutShown(name, layout);
    this.#status.clearWarning();
    title.textContent = layout.Title ?? name;
    title.hidden = false;
    refreshLayout.hidden = false;
    document.title = `${layout.Title ?? name} – ${this.#store.state.project.name || t("appName")}`;
    const drawn = this.placeCards(layout, createWidget);
    grid.dataset.layout = name;
    // The cards' first requests go together.
    await this.#batch(() => Promise.all(drawn.map((w) => w.refresh())));
    if (generation !== this.#drawGeneration) return true;
    grid.dataset.ready = name;
    this.#editor.layoutDrawn(name);
    return true;
  }

  // Puts the layout's cards on the grid and answers the new ones, still to be filled. With
  // `changed` (card Ids: the editor's preview) only those cards are made anew; the others stay.
  placeCards(layout, createWidget, changed = null) {
    const { grid } = this.#elements;
    const shape = layout.Grid ?? {};
    grid.style.setProperty("--columns", String(shape.Columns ?? 12));
    grid.style.setProperty("--row-height", `${shape.RowHeight ?? 80}px`);
    const old = new Map(this.#cards.map((w) => [w.spec.Id, w]));
    const made = [];
    this.#cards = (layout.Widgets ?? []).map((spec) => {
      const kept = changed && !changed.includes(spec.Id) ? old.get(spec.Id) : undefined;
      if (kept) {
        old.delete(spec.Id);
        return kept;
      }
      made.push(createWidget(spec, this.#widgetContext));
      return made.at(-1);
    });
    for (const widget of old.values()) widget.dispose();
    grid.replaceChildren(...this.#cards.map((w) => w.element));
    return made;
  }

  // The titles and the layout again (a new locale, a save).
  redraw(name) {
    return this.#batch(() => Promise.all([this.loadLayoutTitles(), this.drawLayout(name)]));
  }

  // What the layout editor draws through: the page keeps the drawing.
  editorView = {
    call: this.#call,
    projectPath: () => this.#store.state.project.path,
    layoutName: () => this.#store.state.layoutName,
    locale: () => this.#store.state.locale,
    kinds: () => this.#widgetKinds.then(({ kindDescriptions }) => kindDescriptions()),
    toast: (text) => this.#status.toast(text),
    preview: async (layout, changed) => {
      const { createWidget } = await this.#widgetKinds;
      const made = this.placeCards(layout, createWidget, changed);
      await this.#batch(() => Promise.all(made.map((w) => w.refresh())));
    },
    redraw: (name) => this.redraw(name),
  };

  // The host's events of the page's project (and of the global services) go to the cards; a
  // layout saved by another page (or host code) is drawn again, unless this page edits it.
  onHostEvent(name, payload, published) {
    const { project } = this.#store.state;
    // The observer names the folder under "folder"; its events' "projectPath" is empty.
    if (name === "projectClosed" && payload?.folder === project?.path) this.#status.showNotice(t("projectClosed"), "error");
    // Project events carry their project's path; events of the global services an empty one.
    if (payload?.projectPath && payload.projectPath !== project.path) return;
    if (name === "layoutSaved") this.#onLayoutSaved(payload);
    for (const widget of this.#cards) widget.onHostEvent(name, payload, published);
  }

  #onLayoutSaved(payload) {
    if (this.#editor.onLayoutSaved(payload)) return;
    const { layoutName } = this.#store.state;
    const redraw = payload.layoutName === layoutName ? this.redraw(layoutName) : this.loadLayoutTitles();
    redraw.catch(this.#report);
  }

  // Reads the open project and its layouts' names: after the one request that names the
  // project, the rest go together. Null when no project is open.
  async #loadProject() {
    const projects = await this.#call("ProjectFactory", "getOpenProjects", {});
    if (!Array.isArray(projects) || projects.length === 0) {
      this.#status.showNotice(t("noProject"));
      return null;
    }
    const projectPath = projects[0];
    this.#store.projectOpened(projectPath);
    const [, info, layoutNames] = await this.#batch(() =>
      Promise.all([
        // First in the batch, so that no event between it and the reads is missed.
        this.#call("UiService", "subscribeToProjectEvents", { projectPath }),
        this.#call("ProjectService", "getProjectInfo", { projectPath }).catch((error) => {
          this.#status.reportError(errorText(error), { quiet: true });
          return null;
        }),
        this.#call("UiConfiguration", "getLayoutNames", { projectPath }),
      ]),
    );
    this.#store.projectNamed(info?.name ?? "");
    const { project } = this.#elements;
    project.textContent = this.#store.state.project.name || this.#store.state.project.path;
    project.title = this.#store.state.project.path;
    return layoutNames ?? [];
  }

  // Shows the open project's layouts: the one named (when it is still there), else the one
  // the address names, else the first.
  async show(preferredLayout = "") {
    this.#status.showNotice("");
    const layoutNames = await this.#loadProject();
    if (layoutNames === null) return;
    this.#store.layoutsListed(shownLayouts(this.#store.state.scope, layoutNames));
    if (this.#store.state.layoutNames.length === 0) {
      this.#status.showNotice(t("noLayouts"));
      this.renderTabs();
      return;
    }
    const asked = askedLayout();
    const shown = this.#store.state.layoutNames;
    const known = (name) => name !== null && shown.includes(name);
    const layout = known(preferredLayout) ? preferredLayout : known(asked) ? asked : shown[0];
    await this.redraw(layout);
    if (asked !== null && !known(asked) && !known(preferredLayout)) this.showUnknownLayout(asked);
    this.#showInterruptedRuns();
  }

  // The address's layout changed (a link, the history): that layout, else the first and a word.
  showAskedLayout() {
    const asked = askedLayout();
    const { layoutNames, layoutName } = this.#store.state;
    if (asked === null || layoutNames.length === 0 || asked === layoutName) return;
    const name = layoutNames.includes(asked) ? asked : layoutNames[0];
    this.drawLayout(name)
      .then(() => {
        if (name !== asked) this.showUnknownLayout(asked);
      })
      .catch(this.#report);
  }

  // A run of this page that was in progress when its host stopped: its widget says so.
  #showInterruptedRuns() {
    if (this.#store.state.interruptedRuns.length === 0) return;
    const widgets = this.#cards.filter((w) => typeof w.showInterrupted === "function");
    if (widgets.length === 0) return;
    for (const widget of widgets) widget.showInterrupted(t("interrupted"));
    this.#store.interruptedRunsShown();
  }
}
