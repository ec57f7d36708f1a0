// How the page writes values for people: numbers in the page's locale with one format per
// metric, errors in words with the technical text kept apart, and tables as CSV.

import { t } from "./i18n.js";

export const MISSING = "–";

export function localeTag(locale) {
  return String(locale || "en_US").replace("_", "-");
}

// The Intl.NumberFormat options a layout's "format" may set; anything else is ignored, so a
// layout cannot switch a metric to a currency or a different unit behind its "unit".
const FORMAT_OPTIONS = ["minimumFractionDigits", "maximumFractionDigits", "minimumIntegerDigits", "useGrouping", "notation", "compactDisplay", "signDisplay"];
const MAX_DERIVED_DIGITS = 2;

function fractionDigits(value) {
  if (!Number.isFinite(value) || Number.isInteger(value)) return 0;
  const text = String(value);
  const dot = text.indexOf(".");
  return dot < 0 ? MAX_DERIVED_DIGITS : Math.min(MAX_DERIVED_DIGITS, text.length - dot - 1);
}

function pickOptions(format) {
  const options = {};
  if (format && typeof format === "object") {
    for (const key of FORMAT_OPTIONS) if (key in format) options[key] = format[key];
  }
  return options;
}

function tryNumberFormat(tag, options) {
  try {
    return new Intl.NumberFormat(tag, options);
  } catch {
    return null; // options out of range, or a unit Intl does not know
  }
}

// One format for one metric: the layout's "unit" and "format" Data keys, in the page's locale.
// Without fraction digits in "format", every value of the metric gets as many as the most
// precise of `values` needs (at most two), so that 87.5 and 92 read 87.5 and 92.0.
export class MetricFormat {
  constructor(locale, { unit, format } = {}, values = []) {
    this.unit = typeof unit === "string" ? unit : "";
    this.percent = this.unit === "percent";
    const options = pickOptions(format);
    if (!("minimumFractionDigits" in options) && !("maximumFractionDigits" in options)) {
      const digits = Math.max(0, ...values.filter((v) => typeof v === "number").map(fractionDigits));
      options.minimumFractionDigits = digits;
      options.maximumFractionDigits = digits;
    } else if (!("maximumFractionDigits" in options)) {
      options.maximumFractionDigits = Math.max(options.minimumFractionDigits, 3);
    } else if (!("minimumFractionDigits" in options)) {
      options.minimumFractionDigits = Math.min(options.maximumFractionDigits, 0);
    }
    const tag = localeTag(locale);
    // A unit Intl knows ("percent", "millisecond", …) is written the locale's way; any other
    // unit text follows the number as it is.
    this.withUnit = this.unit ? tryNumberFormat(tag, { ...options, style: "unit", unit: this.unit, unitDisplay: "short" }) : null;
    this.plain = tryNumberFormat(tag, options) ?? new Intl.NumberFormat(tag);
    this.tick = new Intl.NumberFormat(tag, { maximumFractionDigits: 2 });
    this.suffix = this.unit && !this.withUnit ? ` ${this.unit}` : "";
  }

  // The value with its unit: "–" when there is none.
  format(value) {
    if (typeof value !== "number" || !Number.isFinite(value)) return value === null || value === undefined ? MISSING : String(value);
    return this.withUnit ? this.withUnit.format(value) : this.plain.format(value) + this.suffix;
  }

  // The number alone, for axis ticks whose title carries the unit: no more digits than the
  // tick needs.
  formatNumber(value) {
    return typeof value === "number" && Number.isFinite(value) ? this.tick.format(value) : MISSING;
  }

  // The unit as the axis title shows it ("%", "ms"), or "".
  unitLabel() {
    if (!this.unit) return "";
    if (!this.withUnit) return this.unit;
    const unitPart = this.withUnit.formatToParts(1).find((part) => part.type === "unit");
    return unitPart ? unitPart.value : this.unit;
  }
}

// A number as a person types it in the page's locale ("0,5" in German). Digit grouping is
// not read: where the locale groups with a dot, "1.000" is refused rather than read as 1.
export function decimalSeparator(locale) {
  return new Intl.NumberFormat(localeTag(locale)).formatToParts(0.5).find((part) => part.type === "decimal")?.value ?? ".";
}

export function parseDecimal(text, locale) {
  const separator = decimalSeparator(locale);
  const trimmed = String(text).trim();
  if (trimmed === "" || (separator !== "." && trimmed.includes("."))) return Number.NaN;
  return Number(trimmed.replace(separator, "."));
}

// The number as parseDecimal reads it back: all its digits, no grouping.
export function writeDecimal(value, locale) {
  return String(value).replace(".", decimalSeparator(locale));
}

// Any value of a table cell: numbers in the column's format, objects as "key: value" lists.
export function formatCell(value, metricFormat) {
  if (value === null || value === undefined) return MISSING;
  if (typeof value === "number") return metricFormat.format(value);
  if (Array.isArray(value)) return value.map((v) => formatCell(v, metricFormat)).join(", ");
  if (typeof value === "object") {
    return Object.entries(value)
      .map(([key, inner]) => `${key}: ${formatCell(inner, metricFormat)}`)
      .join(", ");
  }
  if (typeof value === "boolean") return t(value ? "yes" : "no");
  return String(value);
}

export function formatDuration(locale, millis) {
  const seconds = Math.max(0, millis) / 1000;
  return new Intl.NumberFormat(localeTag(locale), { style: "unit", unit: "second", unitDisplay: "short", maximumFractionDigits: 1, minimumFractionDigits: 1 }).format(seconds);
}

export function formatTime(locale, epochMillis, withSeconds = true) {
  const options = withSeconds ? { hour: "2-digit", minute: "2-digit", second: "2-digit" } : { hour: "2-digit", minute: "2-digit" };
  return new Intl.DateTimeFormat(localeTag(locale), options).format(new Date(epochMillis));
}

// An error as the user reads it: a sentence of the page's own, plus the host's readable
// message when it has one; the identifier and the exception's own text go to `details`,
// which the page shows folded away.
export function describeError(error, words) {
  const msg = typeof error?.msg === "string" ? error.msg.trim() : "";
  const readable = msg && !msg.startsWith("[") ? msg : "";
  const details = [error?.id, error?.what || (error instanceof Error ? error.message : String(error ?? ""))]
    .filter((part) => typeof part === "string" && part !== "")
    .filter((part, index, parts) => parts.indexOf(part) === index)
    .join(": ");
  return { text: readable ? `${words} ${readable}` : words, details };
}

// A CSV cell. Numbers stay numbers; text that a spreadsheet would take for a formula (=, +,
// -, @, and the tab and carriage return some read the same way) is prefixed with an
// apostrophe: names in the table come from project files.
export function csvCell(value) {
  if (typeof value === "number") return Number.isFinite(value) ? String(value) : "";
  let text = value === null || value === undefined ? "" : typeof value === "object" ? JSON.stringify(value) : String(value);
  if (/^[=+\-@\t\r]/.test(text)) text = `'${text}`;
  return /[",\n\r;]/.test(text) || text !== text.trim() ? `"${text.replaceAll('"', '""')}"` : text;
}

export function toCsv(header, rows) {
  return [header, ...rows].map((row) => row.map(csvCell).join(",")).join("\r\n") + "\r\n";
}
