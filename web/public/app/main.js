// The dashboard page: connects to the host named by its own address, shows the open
// project's layouts, and carries out the actions and answers the state queries of host code.

import { AckExtension, CometD, TimeSyncExtension } from "cometd";
import { ConnectionBanner } from "./banner.js";
import { DashboardConnection, RequestError } from "./connection.js";
import { el } from "./dom.js";
import { LayoutEditor } from "./editor/LayoutEditor.js";
import { localeLabel, rememberLocale, setLanguage, storedLocale, t, toHostLocale } from "./i18n.js";
import { LoginForm, storeToken, storedToken } from "./login.js";
import { renderTabs as drawTabs } from "./tabs.js";
import { initTheme, mountThemeToggle, relabelThemeToggle } from "./theme.js";

// The cards and the charting library load while the page connects: nothing before the first
// layout needs them.
const widgetKinds = import("./widgets/registry.js");
widgetKinds.catch(() => undefined); // a failure shows where the first layout awaits it

const SHIPPED_LOCALES = ["en_US", "de_DE"];
const LOG_DOMAIN = "DashboardFrontEnd";

const dom = {
  state: document.getElementById("connection-state"),
  stateText: document.querySelector("#connection-state .state-text"),
  project: document.getElementById("project-name"),
  tabs: document.getElementById("layout-tabs"),
  locale: document.getElementById("locale-select"),
  localeLabel: document.getElementById("locale-label"),
  title: document.getElementById("layout-title"),
  layoutHeading: document.querySelector(".layout-heading"),
  refreshLayout: document.getElementById("refresh-layout"),
  grid: document.getElementById("grid"),
  notice: document.getElementById("notice"),
  toasts: document.getElementById("toasts"),
  main: document.querySelector("main"),
};

const app = {
  connection: null,
  project: { path: "", name: "" },
  layoutNames: [],
  layoutTitles: new Map(), // layout name -> its "Title" in the current locale
  layout: null,
  layoutName: "",
  // The language chosen in the page before, else the browser's; host code may still set one.
  locale: storedLocale() ?? toHostLocale(navigator.language),
  widgets: [],
  editor: null,
  selections: new Map(),
  highlighted: "",
  drawGeneration: 0,
  // Operations of this page that the host's stop ended, to show in the redrawn layout.
  interruptedRuns: [],
  banner: null,
  login: null,
  token: "",
  bootstrapped: false,
  awaitingConnection: false,
  // What the page says over its first layout about the address's session, when the host no
  // longer serves it.
  sessionNote: "",
};

// Reads the token and the session from the address, then takes the token out of the
// address bar (so that it does not end up in the history or a screenshot) and keeps it for
// this origin. Without one in the address, the kept token, if any.
function readCredentials() {
  const url = new URL(location.href);
  const session = url.searchParams.get("session") ?? "";
  const token = url.searchParams.get("token");
  if (token === null) return { session, token: storedToken() };
  storeToken(token);
  url.searchParams.delete("token");
  history.replaceState(null, "", url);
  return { session, token };
}

// The address keeps naming the session the page is in, for a reload.
function showSessionInAddress(session) {
  const url = new URL(location.href);
  if (!url.searchParams.has("session") || url.searchParams.get("session") === session) return;
  url.searchParams.set("session", session);
  history.replaceState(null, "", url);
}

// Not a live region: the banner announces a lost connection, once.
// On long-polling (the WebSocket upgrade did not get through) the state names it.
function showState(state, transport = app.connection?.transport ?? "") {
  const polling = transport === "long-polling" && state === "connected";
  const text = polling ? `${t(state)} (${t("longPolling")})` : t(state);
  dom.state.dataset.state = state;
  dom.state.dataset.transport = transport;
  dom.state.title = polling ? t("longPollingHint") : "";
  if (dom.stateText.textContent !== text) dom.stateText.textContent = text;
  document.body.dataset.connection = state;
}

function showNotice(text, kind = "info") {
  dom.notice.hidden = !text;
  dom.notice.textContent = text ?? "";
  dom.notice.dataset.kind = kind;
}

function toast(text) {
  const item = el(
    "div",
    { class: "toast", role: "alert" },
    el("span", { text }),
    el("button", { type: "button", class: "ghost", "aria-label": t("dismiss"), text: "×", onclick: () => item.remove() }),
  );
  dom.toasts.append(item);
  setTimeout(() => item.remove(), 8000);
  while (dom.toasts.children.length > 4) dom.toasts.firstElementChild.remove();
}

// The page's errors go to the host's log; the user sees them too unless quiet.
function reportError(text, { quiet = false } = {}) {
  if (!quiet) toast(text);
  if (app.connection?.state === "connected") app.connection.log("ERROR", text, LOG_DOMAIN);
}

function describe(error) {
  return error instanceof RequestError || error instanceof Error ? error.message : String(error);
}

const widgetContext = {
  get connection() {
    return app.connection;
  },
  get project() {
    return app.project;
  },
  get locale() {
    return app.locale;
  },
  selection: (widgetId) => app.selections.get(widgetId),
  select(widgetId, value) {
    app.selections.set(widgetId, value);
  },
  reportError,
};

async function call(serviceClass, serviceCall, payload) {
  const reply = await app.connection.request(serviceClass, serviceCall, payload);
  return reply?.result;
}

function renderTabs() {
  drawTabs(dom.tabs, dom.grid, {
    tabs: app.layoutNames.map((name) => ({ name, label: app.layoutTitles.get(name) || name })),
    selected: app.layoutName,
    onSelect: (name) => {
      if (name !== app.layoutName) drawLayout(name).catch((e) => reportError(describe(e)));
    },
  });
}

// A tab shows its layout's title in the page's locale; the layout's name stays its key.
async function loadLayoutTitles() {
  const locale = app.locale;
  const titles = await Promise.all(
    app.layoutNames.map((name) =>
      call("UiConfiguration", "getLayout", { projectPath: app.project.path, layoutName: name, locale })
        .then((text) => JSON.parse(text)?.Title)
        .catch(() => undefined),
    ),
  );
  if (locale !== app.locale) return;
  app.layoutTitles = new Map(app.layoutNames.map((name, i) => [name, typeof titles[i] === "string" ? titles[i] : name]));
  renderTabs();
}

// The shown layout is in the address (#layout=Name), so that a link opens it.
function layoutFromAddress() {
  const name = askedLayout();
  return name !== null && app.layoutNames.includes(name) ? name : null;
}

function askedLayout() {
  return new URLSearchParams(location.hash.slice(1)).get("layout");
}

// An address that names a layout the project does not have says so over the first layout,
// rather than showing another one without a word.
function showUnknownLayout(name) {
  showNotice(t("layoutUnknown", name, app.layoutTitles.get(app.layoutNames[0]) ?? app.layoutNames[0]), "warning");
}

function showLayoutInAddress(name) {
  const url = new URL(location.href);
  url.hash = new URLSearchParams({ layout: name }).toString();
  if (url.href !== location.href) history.replaceState(history.state, "", url);
}

function renderLocales() {
  const locales = [...new Set([app.locale, ...SHIPPED_LOCALES])];
  dom.locale.replaceChildren(
    ...locales.map((locale) => el("option", { value: locale, selected: locale === app.locale, text: localeLabel(locale), title: locale })),
  );
}

function applyLanguage() {
  setLanguage(app.locale);
  dom.localeLabel.textContent = t("language");
  dom.tabs.setAttribute("aria-label", t("layouts"));
  relabelThemeToggle();
  app.editor?.relabel();
  dom.refreshLayout.setAttribute("aria-label", t("refreshLayout"));
  dom.refreshLayout.title = t("refreshLayout");
  showState(app.connection?.state ?? "connecting");
}

// Every card of the shown layout fetches again, its requests together.
function refreshLayout() {
  const widgets = app.widgets;
  app.connection.batch(() => Promise.all(widgets.map((w) => w.refresh()))).catch((e) => reportError(describe(e)));
}

// Fetches the named layout in the current locale and draws its widgets on the grid.
async function drawLayout(name) {
  const generation = ++app.drawGeneration;
  // Not ready again until this layout's cards are filled: what is shown is on its way out.
  delete dom.grid.dataset.ready;
  const text = await call("UiConfiguration", "getLayout", { projectPath: app.project.path, layoutName: name, locale: app.locale });
  if (generation !== app.drawGeneration) return false;
  if (typeof text !== "string" || text === "") throw new Error(t("layoutNotFound", name));
  const layout = JSON.parse(text);
  const { createWidget } = await widgetKinds;
  if (generation !== app.drawGeneration) return false;
  app.layout = layout;
  app.layoutName = name;
  if (dom.notice.dataset.kind === "warning") showNotice("");
  showLayoutInAddress(name);
  dom.title.textContent = layout.Title ?? name;
  dom.title.hidden = false;
  dom.refreshLayout.hidden = false;
  document.title = `${layout.Title ?? name} – ${app.project.name || t("appName")}`;
  const drawn = placeCards(layout, createWidget);
  dom.grid.dataset.layout = name;
  app.highlighted = "";
  renderTabs();
  // The cards' first requests go together.
  await app.connection.batch(() => Promise.all(drawn.map((w) => w.refresh())));
  if (generation !== app.drawGeneration) return true;
  dom.grid.dataset.ready = name;
  app.editor.layoutDrawn(name);
  return true;
}

// Puts the layout's cards on the grid and answers the new ones, still to be filled. With
// `changed` (card Ids: the editor's preview) only those cards are made anew; the others stay.
function placeCards(layout, createWidget, changed = null) {
  const grid = layout.Grid ?? {};
  dom.grid.style.setProperty("--columns", String(grid.Columns ?? 12));
  dom.grid.style.setProperty("--row-height", `${grid.RowHeight ?? 80}px`);
  const old = new Map(app.widgets.map((w) => [w.spec.Id, w]));
  const made = [];
  app.widgets = (layout.Widgets ?? []).map((spec) => {
    const kept = changed && !changed.includes(spec.Id) ? old.get(spec.Id) : undefined;
    if (kept) {
      old.delete(spec.Id);
      return kept;
    }
    made.push(createWidget(spec, widgetContext));
    return made.at(-1);
  });
  for (const widget of old.values()) widget.dispose();
  dom.grid.replaceChildren(...app.widgets.map((w) => w.element));
  return made;
}

const editorView = {
  call,
  projectPath: () => app.project.path,
  layoutName: () => app.layoutName,
  locale: () => app.locale,
  kinds: () => widgetKinds.then(({ kindDescriptions }) => kindDescriptions()),
  toast,
  async preview(layout, changed) {
    const { createWidget } = await widgetKinds;
    const made = placeCards(layout, createWidget, changed);
    await app.connection.batch(() => Promise.all(made.map((w) => w.refresh())));
  },
  redraw: (name) => app.connection.batch(() => Promise.all([loadLayoutTitles(), drawLayout(name)])),
};

// A layout saved by another page (or host code) is drawn again, unless this page edits it.
function onLayoutSaved(payload) {
  if (app.editor.onLayoutSaved(payload)) return;
  const redraw = payload.layoutName === app.layoutName ? editorView.redraw(app.layoutName) : loadLayoutTitles();
  redraw.catch((e) => reportError(describe(e)));
}

// Reads the open project and its layouts' names: after the one request that names the
// project, the rest go together. Null when no project is open.
async function loadProject() {
  const projects = await call("ProjectFactory", "getOpenProjects", {});
  if (!Array.isArray(projects) || projects.length === 0) {
    showNotice(t("noProject"));
    return null;
  }
  app.project.path = projects[0];
  const projectPath = app.project.path;
  const [, info, layoutNames] = await app.connection.batch(() =>
    Promise.all([
      // First in the batch, so that no event between it and the reads is missed.
      call("UiService", "subscribeToProjectEvents", { projectPath }),
      call("ProjectService", "getProjectInfo", { projectPath }).catch((error) => {
        reportError(describe(error), { quiet: true });
        return null;
      }),
      call("UiConfiguration", "getLayoutNames", { projectPath }),
    ]),
  );
  app.project.name = info?.name ?? "";
  dom.project.textContent = app.project.name || app.project.path;
  dom.project.title = app.project.path;
  return layoutNames ?? [];
}

// Shows the open project's layouts: the one named (when it is still there), else the first.
async function start(preferredLayout = "") {
  showNotice("");
  const layoutNames = await loadProject();
  if (layoutNames === null) return;
  app.layoutNames = layoutNames;
  if (app.layoutNames.length === 0) {
    showNotice(t("noLayouts"));
    renderTabs();
    return;
  }
  const layout = app.layoutNames.includes(preferredLayout) ? preferredLayout : (layoutFromAddress() ?? app.layoutNames[0]);
  const asked = askedLayout();
  await app.connection.batch(() => Promise.all([loadLayoutTitles(), drawLayout(layout)]));
  if (asked !== null && !app.layoutNames.includes(asked) && !app.layoutNames.includes(preferredLayout)) showUnknownLayout(asked);
  showInterruptedRuns();
}

// A run of this page that was in progress when its host stopped: its widget says so.
function showInterruptedRuns() {
  if (app.interruptedRuns.length === 0) return;
  const widgets = app.widgets.filter((w) => typeof w.showInterrupted === "function");
  if (widgets.length === 0) return;
  for (const widget of widgets) widget.showInterrupted(t("interrupted"));
  app.interruptedRuns = [];
}

// --- Actions and state queries of host code -------------------------------------------------

function parseArguments(text) {
  if (!text) return [];
  const value = JSON.parse(text);
  return Array.isArray(value) ? value : [value];
}

const actions = {
  async selectLayout([name]) {
    if (!app.layoutNames.includes(name)) throw new Error(t("layoutNotFound", name));
    await drawLayout(name);
    return name;
  },
  async highlightWidget([id]) {
    const widget = app.widgets.find((w) => w.spec.Id === id);
    if (!widget) throw new Error(`No widget "${id}" in the layout "${app.layoutName}"`);
    for (const w of app.widgets) w.element.classList.remove("highlighted");
    widget.element.classList.add("highlighted");
    widget.element.scrollIntoView({ block: "nearest", behavior: "smooth" });
    app.highlighted = id;
    return id;
  },
  async setLocale([locale]) {
    await switchLocale(String(locale));
    return app.locale;
  },
};

const states = {
  selectedLayout: () => app.layoutName,
  locale: () => app.locale,
  highlightedWidget: () => app.highlighted,
  connection: () => app.connection.state,
};

// An action is answered under its own id, its resolve event; the value is the action's
// result text, or "ERROR: " and the reason. `asked`: the question's time and identity.
async function onExecuteAction(payload, asked) {
  const id = payload.ActionId;
  let value;
  try {
    const action = Object.hasOwn(actions, id) ? actions[id] : null;
    if (!action) throw new Error(`Unknown action "${id}"`);
    value = await action(parseArguments(payload.Arguments));
  } catch (error) {
    value = `ERROR: ${describe(error)}`;
    app.connection.log("WARN", `Action ${id} failed: ${describe(error)}`, LOG_DOMAIN);
  }
  await app.connection.sendUiEvent(id, value ?? "", asked);
}

async function onGetState(payload, asked) {
  const name = payload.StateString;
  const read = Object.hasOwn(states, name) ? states[name] : null;
  if (!read) app.connection.log("WARN", `Unknown state "${name}" asked for`, LOG_DOMAIN);
  await app.connection.sendUiEvent(payload.ResolveUUID, read ? read() : "", asked);
}

function onHostEvent({ name, payload, published, question }) {
  if (name === "executeAction" || name === "getState") {
    if (payload?.SessionId !== app.connection.session) return;
    const handler = name === "executeAction" ? onExecuteAction : onGetState;
    handler(payload, { askedAt: published, question }).catch((error) => reportError(describe(error)));
    return;
  }
  // The observer names the folder under "folder"; its events' "projectPath" is empty.
  if (name === "projectClosed" && payload?.folder === app.project?.path) showNotice(t("projectClosed"), "error");
  // Project events carry their project's path; events of the global services an empty one.
  if (payload?.projectPath && payload.projectPath !== app.project.path) return;
  if (name === "layoutSaved") onLayoutSaved(payload);
  for (const widget of app.widgets) widget.onHostEvent(name, payload, published);
}

async function switchLocale(locale) {
  app.locale = toHostLocale(locale);
  applyLanguage();
  renderLocales();
  if (app.layoutName) await app.connection.batch(() => Promise.all([loadLayoutTitles(), drawLayout(app.layoutName)]));
}

async function bootstrap(preferredLayout) {
  try {
    await start(preferredLayout);
  } catch (error) {
    showNotice(describe(error), "error");
    reportError(describe(error), { quiet: true });
  }
  showSessionNote();
}

// The address named a session the host no longer serves (a link from before its restart):
// the page is in the host's current one, and the address says so for a reload.
function onSessionReplaced({ asked, session }) {
  showSessionInAddress(session);
  app.sessionNote = t("sessionReplaced", asked);
  if (app.bootstrapped) showSessionNote();
}

// Said once, before whatever else the notice says.
function showSessionNote() {
  if (!app.sessionNote) return;
  const other = dom.notice.hidden ? "" : dom.notice.textContent;
  showNotice(other ? `${app.sessionNote} ${other}` : app.sessionNote, other ? dom.notice.dataset.kind : "warning");
  app.sessionNote = "";
}

function onStateChange({ state, hostStopped, wasConnected, transport, httpCode }) {
  showState(state, transport);
  if (state === "reconnecting") {
    app.banner.show({ reason: hostStopped ? "stopped" : "network" });
  } else if (state === "blocked") {
    app.login.hide();
    app.banner.show({ reason: httpCode ? "blocked" : "unreachable", httpCode, origin: location.origin });
  } else if (state === "connected") {
    app.banner.hide();
    app.login.hide();
  } else if (state === "refused") {
    // A refused token is not kept; "Try again" still has it, for a host restarted once more.
    storeToken("");
    app.banner.hide();
    app.banner.block(true);
    app.login.show(wasConnected ? "newToken" : "refused", { canRetry: true });
  }
}

// Once connected again, the page reads the open project and redraws the layout it showed.
function bootstrapWhenConnected() {
  if (app.awaitingConnection) return;
  app.awaitingConnection = true;
  const layout = app.layoutName;
  const connection = app.connection;
  const again = () => {
    if (connection.state !== "connected") return;
    connection.removeEventListener("statechange", again);
    app.awaitingConnection = false;
    bootstrap(layout);
  };
  connection.addEventListener("statechange", again);
}

// The host restarted (a new instance): the page starts over in the new host's session.
function onRestart({ session, interrupted }) {
  app.interruptedRuns = interrupted;
  showSessionInAddress(session);
  bootstrapWhenConnected();
}

// Connects (again, after a refusal) with `token`; the first success shows the project.
function connectWith(token, session) {
  app.token = token;
  const connected = () => {
    storeToken(token);
    if (app.bootstrapped) return;
    app.bootstrapped = true;
    bootstrap();
  };
  if (app.connection) {
    app.connection.connect(token, session).then(connected, () => undefined);
    return;
  }
  const texts = { connectionLost: t("connectionLost"), hostRestarted: t("hostRestarted"), refused: t("refused"), blocked: t("connectionBlocked") };
  // Relative to the page's own address, so that the page works under a proxy's sub-path.
  app.connection = new DashboardConnection({ url: new URL("cometd", location.href).href, session, token, CometD, AckExtension, TimeSyncExtension, texts });
  app.connection.addEventListener("statechange", (e) => onStateChange(e.detail));
  app.connection.addEventListener("retry", (e) => app.banner.retryAt(e.detail.at));
  app.connection.addEventListener("restart", (e) => onRestart(e.detail));
  app.connection.addEventListener("resync", () => bootstrapWhenConnected());
  app.connection.addEventListener("sessionreplaced", (e) => onSessionReplaced(e.detail));
  app.connection.addEventListener("hostevent", (e) => onHostEvent(e.detail));
  // A refusal shows in the state, with the login form.
  app.connection.connect().then(connected, () => undefined);
}

async function main() {
  initTheme();
  app.editor = new LayoutEditor({ header: dom.layoutHeading, panelBefore: dom.grid.parentElement, grid: dom.grid, locked: [dom.tabs, dom.locale], view: editorView });
  mountThemeToggle(document.querySelector(".controls"));
  window.addEventListener("hashchange", () => {
    const asked = askedLayout();
    if (asked === null || app.layoutNames.length === 0 || asked === app.layoutName) return;
    const name = app.layoutNames.includes(asked) ? asked : app.layoutNames[0];
    drawLayout(name)
      .then(() => {
        if (name !== asked) showUnknownLayout(asked);
      })
      .catch((e) => reportError(describe(e)));
  });
  applyLanguage();
  renderLocales();
  dom.refreshLayout.addEventListener("click", refreshLayout);
  dom.locale.addEventListener("change", () => {
    rememberLocale(dom.locale.value);
    switchLocale(dom.locale.value).catch((e) => reportError(describe(e)));
  });
  app.banner = new ConnectionBanner(dom.main, [dom.main, dom.tabs, dom.locale]);
  app.login = new LoginForm(dom.main, {
    onLogin: ({ token, session }) => {
      app.login.hide();
      app.banner.block(false);
      connectWith(token, session);
    },
    onRetry: () => {
      app.login.hide();
      connectWith(app.token, "");
    },
  });
  window.addEventListener("error", (e) => reportError(`Page error: ${e.message}`, { quiet: true }));
  window.addEventListener("unhandledrejection", (e) => reportError(`Unhandled: ${describe(e.reason)}`, { quiet: true }));
  window.addEventListener("pagehide", () => app.connection?.close());

  const { session, token } = readCredentials();
  if (!token) {
    showState("disconnected");
    app.banner.block(true);
    app.login.show("missing");
    return;
  }
  connectWith(token, session);
}

main();
