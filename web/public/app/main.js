// The dashboard page: connects to the host named by its own address, shows the open
// project's layouts, and carries out the actions and answers the state queries of host code.
// This module wires the pieces: the page's state (store.js), its address (address.js), the
// project and its cards (projectView.js), host code's questions (hostAnswers.js), the
// connection with its banner and login form, and the language.

import { AckExtension, CometD, TimeSyncExtension } from "cometd";
import { showLayoutInAddress, showSessionInAddress, takeCredentials } from "./address.js";
import { ConnectionBanner } from "./banner.js";
import { DashboardConnection } from "./connection.js";
import { el } from "./dom.js";
import { LayoutEditor } from "./editor/LayoutEditor.js";
import { HostAnswers, QUESTIONS } from "./hostAnswers.js";
import { localeLabel, rememberLocale, setLanguage, storedLocale, t, toHostLocale } from "./i18n.js";
import { LoginForm, forgetToken, storeToken, storedToken } from "./login.js";
import { ProjectView } from "./projectView.js";
import { controlsOf, isViewOnly, scopeWords } from "./scope.js";
import { PageStatus, errorText } from "./status.js";
import { PageStore } from "./store.js";
import { initTheme, mountThemeToggle, relabelThemeToggle } from "./theme.js";

// The cards and the charting library load while the page connects: nothing before the first
// layout needs them.
const widgetKinds = import("./widgets/registry.js");
widgetKinds.catch(() => undefined); // a failure shows where the first layout awaits it

const SHIPPED_LOCALES = ["en_US", "de_DE"];

const dom = {
  state: document.getElementById("connection-state"),
  stateText: document.querySelector("#connection-state .state-text"),
  project: document.getElementById("project-name"),
  scope: document.getElementById("view-scope"),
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

// The language chosen in the page before, else the browser's; host code may still set one.
const store = new PageStore({ locale: storedLocale() ?? toHostLocale(navigator.language) });
let connection = null; // made by the first connectWith
const status = new PageStatus(dom, () => connection);
const view = new ProjectView({ store, status, connection: () => connection, elements: dom, widgetKinds });
const answers = new HostAnswers({
  store,
  connection: () => connection,
  page: { showLayout: (name) => view.drawLayout(name), cards: () => view.cards(), switchLocale },
});
const parts = { editor: null, banner: null, login: null };
const report = (error) => status.reportError(errorText(error));

store.subscribe((state, update) => {
  if (update === "layoutShown") showLayoutInAddress(state.layoutName);
});

function renderLocales() {
  const { locale } = store.state;
  const locales = [...new Set([locale, ...SHIPPED_LOCALES])];
  dom.locale.replaceChildren(
    ...locales.map((each) => el("option", { value: each, selected: each === locale, text: localeLabel(each), title: each })),
  );
}

function applyLanguage() {
  setLanguage(store.state.locale);
  dom.localeLabel.textContent = t("language");
  dom.tabs.setAttribute("aria-label", t("layouts"));
  relabelThemeToggle();
  parts.editor?.relabel();
  dom.refreshLayout.setAttribute("aria-label", t("refreshLayout"));
  dom.refreshLayout.title = t("refreshLayout");
  showScope();
  status.showState(connection?.state ?? "connecting");
}

async function switchLocale(locale) {
  store.localeChosen(toHostLocale(locale));
  applyLanguage();
  renderLocales();
  if (store.state.layoutName) await view.redraw(store.state.layoutName);
}

// A view link says so in the header, with its grant's label; a full one says nothing.
function showScope() {
  const words = scopeWords(store.state.scope, t);
  dom.scope.textContent = words;
  dom.scope.hidden = !words;
  document.body.dataset.scope = store.state.scope.kind;
}

// The handshake named what the page's link lets it do. A page already shown under another
// scope (a new login) draws the project again, with the controls and layouts of the new one.
function onScope(scope) {
  const before = store.state.scope;
  store.scopeGranted(scope);
  showScope();
  parts.editor.writable = controlsOf(scope).editLayout;
  const same = before.kind === scope.kind && String(before.layouts) === String(scope.layouts);
  if (!same && store.state.started) bootstrapWhenConnected();
}

function onHostEvent({ name, payload, published, question }) {
  if (QUESTIONS.includes(name)) {
    answers.answer(name, payload, { askedAt: published, question }).catch(report);
    return;
  }
  view.onHostEvent(name, payload, published);
}

async function bootstrap(preferredLayout) {
  try {
    await view.show(preferredLayout);
  } catch (error) {
    status.showNotice(errorText(error), "error");
    status.reportError(errorText(error), { quiet: true });
  }
  showSessionNote();
}

// The address named a session the host no longer serves (a link from before its restart):
// the page is in the host's current one, and the address says so for a reload.
function onSessionReplaced({ asked, session }) {
  showSessionInAddress(session);
  store.sessionReplaced(t("sessionReplaced", asked));
  if (store.state.started) showSessionNote();
}

// Said once, before whatever else the notice says.
function showSessionNote() {
  const note = store.state.sessionNote;
  if (!note) return;
  const other = status.notice();
  status.showNotice(other?.text ? `${note} ${other.text}` : note, other?.text ? other.kind : "warning");
  store.sessionNoteShown();
}

function onStateChange({ state, hostStopped, wasConnected, transport, httpCode }) {
  const { banner, login } = parts;
  status.showState(state, transport);
  if (state === "reconnecting") {
    banner.show({ reason: hostStopped ? "stopped" : "network" });
  } else if (state === "blocked") {
    login.hide();
    banner.show({ reason: httpCode ? "blocked" : "unreachable", httpCode, origin: location.origin });
  } else if (state === "connected") {
    banner.hide();
    login.hide();
  } else if (state === "revoked" || state === "expired") {
    // For good: the host will not take this link again, so nothing retries and no form asks
    // for a token that the link's holder does not have.
    forgetToken(store.state.token);
    banner.hide();
    banner.block(true);
    login.hide();
    status.showNotice(t(state === "revoked" ? "linkRevoked" : "linkExpired"), "error");
  } else if (state === "refused") {
    // A refused token is not kept; "Try again" still has it, for a host restarted once more.
    forgetToken(store.state.token);
    banner.hide();
    banner.block(true);
    login.show(wasConnected ? "newToken" : "refused", { canRetry: true });
  }
}

// Once connected again, the page reads the open project and redraws the layout it showed.
function bootstrapWhenConnected() {
  if (store.state.awaitingConnection) return;
  store.connectionAwaited(true);
  const layout = store.state.layoutName;
  const awaited = connection;
  const again = () => {
    if (awaited.state !== "connected") return;
    awaited.removeEventListener("statechange", again);
    store.connectionAwaited(false);
    bootstrap(layout);
  };
  awaited.addEventListener("statechange", again);
}

// The host restarted (a new instance): the page starts over in the new host's session.
function onRestart({ session, interrupted }) {
  store.runsInterrupted(interrupted);
  showSessionInAddress(session);
  bootstrapWhenConnected();
}

// Connects (again, after a refusal) with `token`; the first success shows the project.
function connectWith(token, session) {
  store.tokenChosen(token);
  const connected = () => {
    storeToken(token, { forOrigin: !isViewOnly(store.state.scope) });
    if (store.state.started) return;
    store.started();
    bootstrap();
  };
  if (connection) {
    connection.connect(token, session).then(connected, () => undefined);
    return;
  }
  const texts = { connectionLost: t("connectionLost"), hostRestarted: t("hostRestarted"), refused: t("refused"), blocked: t("connectionBlocked"), revoked: t("linkRevoked"), expired: t("linkExpired") };
  // Relative to the page's own address, so that the page works under a proxy's sub-path.
  connection = new DashboardConnection({ url: new URL("cometd", location.href).href, session, token, CometD, AckExtension, TimeSyncExtension, texts });
  connection.addEventListener("statechange", (e) => onStateChange(e.detail));
  connection.addEventListener("retry", (e) => parts.banner.retryAt(e.detail.at));
  connection.addEventListener("restart", (e) => onRestart(e.detail));
  connection.addEventListener("resync", () => bootstrapWhenConnected());
  connection.addEventListener("scope", (e) => onScope(e.detail.scope));
  connection.addEventListener("sessionreplaced", (e) => onSessionReplaced(e.detail));
  connection.addEventListener("hostevent", (e) => onHostEvent(e.detail));
  // A refusal shows in the state, with the login form.
  connection.connect().then(connected, () => undefined);
}

// The token the address brings, else the kept one. The address's is kept for the tab until
// the host says what it is: only a full token is kept for the origin.
function credentials() {
  const { session, token } = takeCredentials();
  if (token === null) return { session, token: storedToken() };
  storeToken(token, { forOrigin: false });
  return { session, token };
}

async function main() {
  initTheme();
  parts.editor = new LayoutEditor({ header: dom.layoutHeading, panelBefore: dom.grid.parentElement, grid: dom.grid, locked: [dom.tabs, dom.locale], view: view.editorView });
  view.useEditor(parts.editor);
  mountThemeToggle(document.querySelector(".controls"));
  window.addEventListener("hashchange", () => view.showAskedLayout());
  applyLanguage();
  renderLocales();
  dom.refreshLayout.addEventListener("click", () => view.refresh());
  dom.locale.addEventListener("change", () => {
    rememberLocale(dom.locale.value);
    switchLocale(dom.locale.value).catch(report);
  });
  parts.banner = new ConnectionBanner(dom.main, [dom.main, dom.tabs, dom.locale]);
  parts.login = new LoginForm(dom.main, {
    onLogin: ({ token, session }) => {
      parts.login.hide();
      parts.banner.block(false);
      connectWith(token, session);
    },
    onRetry: () => {
      parts.login.hide();
      connectWith(store.state.token, "");
    },
  });
  window.addEventListener("error", (e) => status.reportError(`Page error: ${e.message}`, { quiet: true }));
  window.addEventListener("unhandledrejection", (e) => status.reportError(`Unhandled: ${errorText(e.reason)}`, { quiet: true }));
  window.addEventListener("pagehide", () => connection?.close());

  const { session, token } = credentials();
  if (!token) {
    status.showState("disconnected");
    parts.banner.block(true);
    parts.login.show("missing");
    return;
  }
  connectWith(token, session);
}

main();
