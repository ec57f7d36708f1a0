// "Updated … ago" on the cards. One page-wide timer rewrites every shown time, so that a layout
// of many cards wakes the page once every few seconds rather than once per card.

import { localeTag } from "./format.js";
import { t } from "./i18n.js";

const TICK_MS = 5000;
const UNITS = [
  ["day", 86400],
  ["hour", 3600],
  ["minute", 60],
];

const shown = new Map(); // the <time> element -> { at, locale }
const formats = new Map(); // locale -> its Intl.RelativeTimeFormat

function relativeFormat(locale) {
  if (!formats.has(locale)) formats.set(locale, new Intl.RelativeTimeFormat(localeTag(locale), { numeric: "auto" }));
  return formats.get(locale);
}

// "now", "12 seconds ago", "3 minutes ago" … in the locale: the largest whole unit that fits.
export function timeAgo(locale, at, now) {
  const seconds = Math.max(0, Math.floor((now - at) / 1000));
  const [unit, size] = UNITS.find(([, length]) => seconds >= length) ?? ["second", 1];
  const count = Math.floor(seconds / size);
  return relativeFormat(locale).format(count === 0 ? 0 : -count, unit);
}

function draw(element, { at, locale }) {
  const text = t("updatedAgo", timeAgo(locale, at, Date.now()));
  if (element.textContent !== text) element.textContent = text;
}

// Shows on `element`, a <time>, that its card's data arrived at `at` (the page's clock), with
// the absolute time as its datetime and its tooltip, and keeps the relative text current.
export function showUpdated(element, at, locale) {
  const entry = { at, locale };
  element.dateTime = new Date(at).toISOString();
  element.title = new Intl.DateTimeFormat(localeTag(locale), { dateStyle: "medium", timeStyle: "medium" }).format(new Date(at));
  element.hidden = false;
  shown.set(element, entry);
  draw(element, entry);
}

// The element's card is gone: its time is no longer kept.
export function forgetUpdated(element) {
  shown.delete(element);
}

// Started with the page rather than with a card: it serves every layout in turn, and costs a
// wake-up and no work while no card shows a time.
setInterval(() => {
  for (const [element, entry] of shown) draw(element, entry);
}, TICK_MS);
