// The page's own texts (layouts bring their own, localized by the host). English unless the
// chosen locale's language has a table here.

const texts = {
  en: {
    appName: "Dashboard",
    connecting: "Connecting…",
    connected: "Connected",
    reconnecting: "Reconnecting…",
    refused: "Connection refused",
    disconnected: "Disconnected",
    refusedHelp: "The host refused this page. Open the dashboard again from the link the host printed.",
    missingParams: "This page needs the session and token of the link the host printed.",
    layouts: "Layouts",
    language: "Language",
    noProject: "No project is open.",
    noLayouts: "There are no layouts to show.",
    layoutNotFound: (name) => `The layout "${name}" was not found.`,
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
  },
  de: {
    appName: "Dashboard",
    connecting: "Verbinde…",
    connected: "Verbunden",
    reconnecting: "Verbindung wird wiederhergestellt…",
    refused: "Verbindung abgelehnt",
    disconnected: "Getrennt",
    refusedHelp: "Der Host hat diese Seite abgelehnt. Öffnen Sie das Dashboard erneut über den Link des Hosts.",
    missingParams: "Diese Seite braucht Sitzung und Token aus dem Link des Hosts.",
    layouts: "Layouts",
    language: "Sprache",
    noProject: "Kein Projekt geöffnet.",
    noLayouts: "Keine Layouts vorhanden.",
    layoutNotFound: (name) => `Das Layout „${name}“ wurde nicht gefunden.`,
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
  },
};

let current = texts.en;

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
