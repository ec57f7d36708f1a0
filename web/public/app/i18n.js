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
    // The layout editor
    editLayout: "Edit layout",
    editLayoutHint: "Add, remove, move and resize this layout's cards, change their titles and data, and save the layout into the project.",
    editorHeading: (title) => `Editing “${title}”`,
    editorKeys: "Tab to a card; Enter selects it and shows its settings. Arrow keys move the selected card, Shift with the arrow keys resizes it, Delete removes it. With the pointer, drag a card to move it, or its lower right corner to resize it.",
    editorCards: "Cards of the layout",
    addCard: "Add card",
    removeCard: "Remove card",
    saveLayout: "Save",
    discardEdits: "Discard",
    reloadLayout: "Reload",
    overwriteLayout: "Overwrite",
    editorLoading: "Loading the layout for editing…",
    editorSaving: "Saving…",
    layoutSaved: (title) => `“${title}” saved.`,
    cardFrame: (title, x, y, w, h) => `${title}: column ${x + 1}, row ${y + 1}, ${w} wide, ${h} high`,
    cardPlaced: (x, y, w, h) => `Column ${x + 1}, row ${y + 1}, ${w} wide, ${h} high.`,
    cardRemoved: (title) => `“${title}” removed.`,
    cardAdded: (title) => `“${title}” added at the end of the layout.`,
    newCardTitle: "New card",
    cardsOverlap: (a, b) => `“${a}” overlaps “${b}”: move or resize one of them to save.`,
    editConflict: "This layout changed since you started editing it (another page saved it, or its file changed on disk). Reload drops your edits and shows the saved version; Overwrite saves your edits over it.",
    editRefused: (reason) => `The layout was not saved: ${reason}`,
    savedElsewhere: "Another page saved this layout meanwhile. Your edits are kept; saving them asks whether to overwrite that version.",
    editsDropped: (title) => `The edits to “${title}” were discarded: another layout was shown.`,
    noCardSelected: "Select a card to change its title, kind and data.",
    cardSettings: (title) => `Settings of “${title}”`,
    cardId: "Id",
    cardTitle: "Title",
    cardKind: "Kind",
    listHint: "Names separated by commas, or a JSON array.",
    listInvalid: "Not a list: write names separated by commas, or a JSON array.",
    numberInvalid: "Not a number.",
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
    // The layout editor
    editLayout: "Layout bearbeiten",
    editLayoutHint: "Karten dieses Layouts hinzufügen, entfernen, verschieben und in der Größe ändern, ihre Titel und Daten ändern und das Layout im Projekt speichern.",
    editorHeading: (title) => `„${title}“ bearbeiten`,
    editorKeys: "Mit Tab zu einer Karte; Enter wählt sie aus und zeigt ihre Einstellungen. Die Pfeiltasten verschieben die gewählte Karte, Umschalt mit den Pfeiltasten ändert ihre Größe, Entf entfernt sie. Mit der Maus eine Karte ziehen, um sie zu verschieben, oder ihre rechte untere Ecke, um ihre Größe zu ändern.",
    editorCards: "Karten des Layouts",
    addCard: "Karte hinzufügen",
    removeCard: "Karte entfernen",
    saveLayout: "Speichern",
    discardEdits: "Verwerfen",
    reloadLayout: "Neu laden",
    overwriteLayout: "Überschreiben",
    editorLoading: "Das Layout wird zum Bearbeiten geladen…",
    editorSaving: "Wird gespeichert…",
    layoutSaved: (title) => `„${title}“ gespeichert.`,
    cardFrame: (title, x, y, w, h) => `${title}: Spalte ${x + 1}, Zeile ${y + 1}, ${w} breit, ${h} hoch`,
    cardPlaced: (x, y, w, h) => `Spalte ${x + 1}, Zeile ${y + 1}, ${w} breit, ${h} hoch.`,
    cardRemoved: (title) => `„${title}“ entfernt.`,
    cardAdded: (title) => `„${title}“ am Ende des Layouts hinzugefügt.`,
    newCardTitle: "Neue Karte",
    cardsOverlap: (a, b) => `„${a}“ überdeckt „${b}“: verschieben oder verkleinern Sie eine der beiden, um zu speichern.`,
    editConflict: "Dieses Layout wurde geändert, seit Sie es bearbeiten (eine andere Seite hat es gespeichert, oder seine Datei wurde geändert). Neu laden verwirft Ihre Änderungen und zeigt die gespeicherte Fassung; Überschreiben speichert Ihre Änderungen darüber.",
    editRefused: (reason) => `Das Layout wurde nicht gespeichert: ${reason}`,
    savedElsewhere: "Eine andere Seite hat dieses Layout inzwischen gespeichert. Ihre Änderungen bleiben erhalten; beim Speichern werden Sie gefragt, ob Sie jene Fassung überschreiben wollen.",
    editsDropped: (title) => `Die Änderungen an „${title}“ wurden verworfen: ein anderes Layout wurde gezeigt.`,
    noCardSelected: "Wählen Sie eine Karte, um ihren Titel, ihre Art und ihre Daten zu ändern.",
    cardSettings: (title) => `Einstellungen von „${title}“`,
    cardId: "Id",
    cardTitle: "Titel",
    cardKind: "Art",
    listHint: "Namen durch Kommas getrennt, oder ein JSON-Array.",
    listInvalid: "Keine Liste: schreiben Sie Namen durch Kommas getrennt, oder ein JSON-Array.",
    numberInvalid: "Keine Zahl.",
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
