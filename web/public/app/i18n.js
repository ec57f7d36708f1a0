// The page's own texts (layouts bring their own, localized by the host). English unless the
// chosen locale's language has a table here.

const texts = {
  en: {
    appName: "Dashboard",
    connecting: "Connecting…",
    connected: "Connected",
    longPolling: "long-polling",
    longPollingHint: "The WebSocket connection did not get through (a proxy may block it): the page polls the host over HTTP instead and tries WebSocket again when it reconnects.",
    reconnecting: "Reconnecting…",
    refused: "Connection refused",
    disconnected: "Disconnected",
    connectionLost: "Connection to the dashboard host lost — reconnecting…",
    hostStopped: "The host stopped.",
    networkDropped: "The network connection dropped; the host may still be running.",
    retryIn: (seconds) => `Next attempt in ${seconds} s`,
    retrying: "Trying now…",
    hostMoved: "The host may have restarted at another address: on the host's machine, orlix list prints its current link.",
    hostRestarted: "The dashboard host restarted",
    interrupted: "interrupted: the host stopped",
    loginTitle: "Open the dashboard",
    loginRefused: "The host refused this token",
    loginNewToken: "The host restarted with a new token",
    loginHelp: "Paste the link that orlix serve printed (orlix list prints it again), or only its token.",
    loginLabel: "Link or token",
    loginSubmit: "Open",
    loginInvalid: "That is neither a dashboard link with a token nor a token.",
    tryAgain: "Try again",
    layouts: "Layouts",
    language: "Language",
    noProject: "No project is open.",
    projectClosed: "The project was closed.",
    noLayouts: "There are no layouts to show.",
    layoutNotFound: (name) => `The layout "${name}" was not found.`,
    layoutUnknown: (name, shown) => `There is no layout "${name}" in this project; showing "${shown}".`,
    loadFailed: "Could not load",
    noEntries: "No entries",
    noEvents: "No events yet",
    artifact: "Artifact",
    run: "Run analysis",
    cancel: "Cancel",
    starting: "Starting…",
    running: "Running…",
    completed: (steps) => `Completed${steps !== "" ? ` (${steps} steps)` : ""}.`,
    failed: "Did not complete",
    notCancelled: "The analysis could not be cancelled: it has already ended.",
    unknownKind: (kind) => `Unknown widget kind "${kind}".`,
    kindMetric: "Metric",
    kindTable: "Table",
    kindGrid: "Grid",
    kindChart: "Chart",
    kindEvents: "Event list",
    kindProgress: "Analysis progress",
    fieldServiceClass: "Service",
    fieldServiceCall: "Service call",
    fieldRefreshOn: "Refresh on events",
    fieldEmptyText: "Text when empty",
    fieldUnit: "Unit",
    fieldField: "Field of the reply",
    fieldColumns: "Columns",
    fieldSelectable: "Rows can be selected",
    fieldRowTitle: "Row heading",
    fieldMetrics: "Metrics",
    fieldChart: "Chart type",
    fieldMetric: "Metric",
    fieldX: "X member",
    fieldY: "Y member",
    fieldXType: "X axis type",
    fieldXTitle: "X axis title",
    fieldAxisTitle: "Value axis title",
    fieldThreshold: "Threshold",
    fieldEvents: "Events to list",
    fieldLimit: "Events kept",
    fieldSelectionFrom: "Artifact from card",
    fieldStartedEvent: "Start event",
    fieldProgressEvent: "Progress event",
    fieldDoneEvents: "End events",
    fieldRunningCall: "Call listing running analyses",
    dismiss: "Dismiss",
    project: "Project",
    yes: "yes",
    no: "no",
    loading: "Loading…",
    retry: "Retry",
    technicalDetails: "Technical details",
    cardFailed: "This card could not be loaded.",
    cardTimedOut: (seconds) => `The service did not answer within ${seconds} seconds.`,
    cancelFailed: "The analysis could not be cancelled.",
    noValue: "no value",
    noValueFor: (names) => `No value for: ${names}`,
    exportCsv: "Export CSV",
    exportPng: "Export PNG",
    unknownChart: (kind, known) => `This chart cannot be drawn: the layout asks for the chart type "${kind}", and the page knows ${known}.`,
    threshold: (value) => `Threshold ${value}`,
    timeOfDay: "Start time",
    points: (count) => `${count} ${count === 1 ? "point" : "points"}`,
    latest: "latest",
    outcome_completed: "completed",
    outcome_cancelled: "cancelled",
    outcome_failed: "failed",
    outcome_stopped: "stopped",
    progress: "Progress",
    progressChart: "Progress of the run over time",
    elapsedAxis: "Elapsed",
    elapsed: (duration) => `${duration} elapsed`,
    remaining: (duration) => `about ${duration} left`,
    cancelled: "Cancelled.",
    announceStarted: (name) => `Analysis of ${name} started.`,
    announce_completed: (name) => `Analysis of ${name} completed.`,
    announce_cancelled: (name) => `Analysis of ${name} cancelled.`,
    announce_failed: (name) => `Analysis of ${name} did not complete.`,
    darkTheme: "Dark theme",
    // The cards' times and refreshes, and the host's events in words.
    updatedAgo: (relative) => `Updated ${relative}`,
    refreshCard: (title) => `Refresh ${title}`,
    refreshLayout: "Refresh all cards",
    eventAnalysisStarted: (name, steps, count) => `Analysis of ${name} started (${steps} ${count === 1 ? "step" : "steps"})`,
    eventAnalysisProgress: (name, percent) => `Analysis of ${name}: ${percent}`,
    eventAnalysisFinished: (name) => `Analysis of ${name} completed`,
    eventAnalysisCancelled: (name, percent) => `Analysis of ${name} cancelled at ${percent}`,
    eventArtifactAdded: (name) => `Artifact ${name} added`,
    eventArtifactRemoved: (name) => `Artifact ${name} removed`,
    eventResultChanged: (name, metric, value) => `New result for ${name}: ${metric} ${value}`,
    eventSettingChanged: (key, value) => `Setting ${key} changed to ${value}`,
    eventReportGenerated: (name) => `Report ${name} generated`,
    eventLayoutSaved: (name) => `Layout ${name} saved`,
    eventProjectOpened: (name) => `Project ${name} opened`,
    eventProjectClosed: (name) => `Project ${name} closed`,
    eventProjectRenamed: (name) => `Project renamed to ${name}`,
  },
  de: {
    appName: "Dashboard",
    connecting: "Verbinde…",
    connected: "Verbunden",
    longPolling: "Long-Polling",
    longPollingHint: "Die WebSocket-Verbindung kam nicht zustande (womöglich blockiert sie ein Proxy): die Seite fragt den Host stattdessen über HTTP ab und versucht es beim nächsten Verbindungsaufbau wieder mit WebSocket.",
    reconnecting: "Verbindung wird wiederhergestellt…",
    refused: "Verbindung abgelehnt",
    disconnected: "Getrennt",
    connectionLost: "Verbindung zum Dashboard-Host verloren — Verbindung wird wiederhergestellt…",
    hostStopped: "Der Host wurde beendet.",
    networkDropped: "Die Netzwerkverbindung ist abgebrochen; der Host läuft womöglich noch.",
    retryIn: (seconds) => `Nächster Versuch in ${seconds} s`,
    retrying: "Versuche es jetzt…",
    hostMoved: "Der Host wurde womöglich unter einer anderen Adresse neu gestartet: Auf dem Rechner des Hosts gibt orlix list seinen aktuellen Link aus.",
    hostRestarted: "Der Dashboard-Host wurde neu gestartet",
    interrupted: "unterbrochen: der Host wurde beendet",
    loginTitle: "Dashboard öffnen",
    loginRefused: "Der Host hat dieses Token abgelehnt",
    loginNewToken: "Der Host wurde mit einem neuen Token neu gestartet",
    loginHelp: "Fügen Sie den Link ein, den orlix serve ausgegeben hat (orlix list gibt ihn erneut aus), oder nur sein Token.",
    loginLabel: "Link oder Token",
    loginSubmit: "Öffnen",
    loginInvalid: "Das ist weder ein Dashboard-Link mit Token noch ein Token.",
    tryAgain: "Erneut versuchen",
    layouts: "Layouts",
    language: "Sprache",
    noProject: "Kein Projekt geöffnet.",
    projectClosed: "Das Projekt wurde geschlossen.",
    noLayouts: "Keine Layouts vorhanden.",
    layoutNotFound: (name) => `Das Layout „${name}“ wurde nicht gefunden.`,
    layoutUnknown: (name, shown) => `Dieses Projekt hat kein Layout „${name}“; gezeigt wird „${shown}“.`,
    loadFailed: "Laden fehlgeschlagen",
    noEntries: "Keine Einträge",
    noEvents: "Noch keine Ereignisse",
    artifact: "Artefakt",
    run: "Analyse starten",
    cancel: "Abbrechen",
    starting: "Startet…",
    running: "Läuft…",
    completed: (steps) => `Abgeschlossen${steps !== "" ? ` (${steps} Schritte)` : ""}.`,
    failed: "Nicht abgeschlossen",
    notCancelled: "Die Analyse konnte nicht abgebrochen werden: sie ist bereits beendet.",
    unknownKind: (kind) => `Unbekannte Widget-Art „${kind}“.`,
    kindMetric: "Kennzahl",
    kindTable: "Tabelle",
    kindGrid: "Raster",
    kindChart: "Diagramm",
    kindEvents: "Ereignisliste",
    kindProgress: "Analysefortschritt",
    fieldServiceClass: "Dienst",
    fieldServiceCall: "Dienstaufruf",
    fieldRefreshOn: "Aktualisieren bei Ereignissen",
    fieldEmptyText: "Text, wenn leer",
    fieldUnit: "Einheit",
    fieldField: "Feld der Antwort",
    fieldColumns: "Spalten",
    fieldSelectable: "Zeilen auswählbar",
    fieldRowTitle: "Zeilenüberschrift",
    fieldMetrics: "Kennzahlen",
    fieldChart: "Diagrammart",
    fieldMetric: "Kennzahl",
    fieldX: "X-Element",
    fieldY: "Y-Element",
    fieldXType: "Art der X-Achse",
    fieldXTitle: "Titel der X-Achse",
    fieldAxisTitle: "Titel der Werteachse",
    fieldThreshold: "Schwellenwert",
    fieldEvents: "Anzuzeigende Ereignisse",
    fieldLimit: "Behaltene Ereignisse",
    fieldSelectionFrom: "Artefakt aus Karte",
    fieldStartedEvent: "Startereignis",
    fieldProgressEvent: "Fortschrittsereignis",
    fieldDoneEvents: "Endereignisse",
    fieldRunningCall: "Aufruf der laufenden Analysen",
    dismiss: "Schließen",
    project: "Projekt",
    yes: "ja",
    no: "nein",
    loading: "Wird geladen…",
    retry: "Erneut versuchen",
    technicalDetails: "Technische Details",
    cardFailed: "Diese Karte konnte nicht geladen werden.",
    cardTimedOut: (seconds) => `Der Dienst hat nicht innerhalb von ${seconds} Sekunden geantwortet.`,
    cancelFailed: "Die Analyse konnte nicht abgebrochen werden.",
    noValue: "kein Wert",
    noValueFor: (names) => `Kein Wert für: ${names}`,
    exportCsv: "CSV exportieren",
    exportPng: "PNG exportieren",
    unknownChart: (kind, known) => `Dieses Diagramm kann nicht gezeichnet werden: Das Layout verlangt die Diagrammart „${kind}“, die Seite kennt ${known}.`,
    threshold: (value) => `Schwelle ${value}`,
    timeOfDay: "Startzeit",
    points: (count) => `${count} ${count === 1 ? "Punkt" : "Punkte"}`,
    latest: "zuletzt",
    outcome_completed: "abgeschlossen",
    outcome_cancelled: "abgebrochen",
    outcome_failed: "fehlgeschlagen",
    outcome_stopped: "gestoppt",
    progress: "Fortschritt",
    progressChart: "Fortschritt des Laufs über die Zeit",
    elapsedAxis: "Vergangen",
    elapsed: (duration) => `${duration} vergangen`,
    remaining: (duration) => `noch etwa ${duration}`,
    cancelled: "Abgebrochen.",
    announceStarted: (name) => `Analyse von ${name} gestartet.`,
    announce_completed: (name) => `Analyse von ${name} abgeschlossen.`,
    announce_cancelled: (name) => `Analyse von ${name} abgebrochen.`,
    announce_failed: (name) => `Analyse von ${name} nicht abgeschlossen.`,
    darkTheme: "Dunkles Design",
    // The cards' times and refreshes, and the host's events in words.
    updatedAgo: (relative) => `Aktualisiert ${relative}`,
    refreshCard: (title) => `${title} aktualisieren`,
    refreshLayout: "Alle Karten aktualisieren",
    eventAnalysisStarted: (name, steps, count) => `Analyse von ${name} gestartet (${steps} ${count === 1 ? "Schritt" : "Schritte"})`,
    eventAnalysisProgress: (name, percent) => `Analyse von ${name}: ${percent}`,
    eventAnalysisFinished: (name) => `Analyse von ${name} abgeschlossen`,
    eventAnalysisCancelled: (name, percent) => `Analyse von ${name} bei ${percent} abgebrochen`,
    eventArtifactAdded: (name) => `Artefakt ${name} hinzugefügt`,
    eventArtifactRemoved: (name) => `Artefakt ${name} entfernt`,
    eventResultChanged: (name, metric, value) => `Neues Ergebnis für ${name}: ${metric} ${value}`,
    eventSettingChanged: (key, value) => `Einstellung ${key} auf ${value} geändert`,
    eventReportGenerated: (name) => `Bericht ${name} erstellt`,
    eventLayoutSaved: (name) => `Layout ${name} gespeichert`,
    eventProjectOpened: (name) => `Projekt ${name} geöffnet`,
    eventProjectClosed: (name) => `Projekt ${name} geschlossen`,
    eventProjectRenamed: (name) => `Projekt umbenannt in ${name}`,
  },
};

let current = texts.en;

// The language chosen in the page is kept for the origin, as the theme is.
const STORAGE_KEY = "dashboard-locale";

export function storedLocale() {
  try {
    const value = localStorage.getItem(STORAGE_KEY);
    return value ? toHostLocale(value) : null;
  } catch {
    return null; // storage may be off: the browser's language then
  }
}

export function rememberLocale(locale) {
  try {
    localStorage.setItem(STORAGE_KEY, toHostLocale(locale));
  } catch {
    /* not remembered, but still used for this page */
  }
}

export function setLanguage(locale) {
  current = texts[String(locale).slice(0, 2).toLowerCase()] ?? texts.en;
  document.documentElement.lang = String(locale).replace("_", "-");
}

export function t(key, ...args) {
  const entry = current[key] ?? texts.en[key] ?? key;
  return typeof entry === "function" ? entry(...args) : entry;
}

// "de-DE" -> "de_DE"; a bare language gets its usual region, so that the host finds the
// locale's folder ("de" -> "de_DE").
const usualRegion = { de: "DE", en: "US", fr: "FR", it: "IT", es: "ES", ja: "JP", zh: "CN", pt: "BR", nl: "NL" };

export function toHostLocale(tag) {
  const match = /^([a-zA-Z]{2,3})(?:[-_]([a-zA-Z]{2}|\d{3}))?/.exec(String(tag ?? ""));
  if (!match) return "en_US";
  const language = match[1].toLowerCase();
  const region = (match[2] ?? usualRegion[language] ?? "").toUpperCase();
  return region ? `${language}_${region}` : language;
}

export function localeLabel(locale) {
  const tag = locale.replace("_", "-");
  try {
    const name = new Intl.DisplayNames([tag], { type: "language" }).of(tag);
    return name ? name.charAt(0).toUpperCase() + name.slice(1) : locale;
  } catch {
    return locale;
  }
}
