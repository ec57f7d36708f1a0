// Light or dark: the user's remembered choice, else the system's (prefers-color-scheme).
// A change of theme is announced to the page as the document event "themechange", on which
// the charts draw themselves again in the new colours.

import { t } from "./i18n.js";

const STORAGE_KEY = "dashboard-theme";
const systemDark = matchMedia("(prefers-color-scheme: dark)");
let toggle = null;

function storedChoice() {
  try {
    const value = localStorage.getItem(STORAGE_KEY);
    return value === "light" || value === "dark" ? value : null;
  } catch {
    return null; // storage may be off: the system's theme then
  }
}

export function currentTheme() {
  return document.documentElement.dataset.theme === "dark" ? "dark" : "light";
}

function apply() {
  const theme = storedChoice() ?? (systemDark.matches ? "dark" : "light");
  const changed = document.documentElement.dataset.theme !== theme;
  document.documentElement.dataset.theme = theme;
  document.documentElement.style.colorScheme = theme;
  labelToggle();
  if (changed) document.dispatchEvent(new CustomEvent("themechange", { detail: { theme } }));
}

function remember(theme) {
  try {
    localStorage.setItem(STORAGE_KEY, theme);
  } catch {
    /* not remembered, but still applied for this page */
  }
}

function labelToggle() {
  if (!toggle) return;
  toggle.setAttribute("aria-pressed", String(currentTheme() === "dark"));
  toggle.textContent = t("darkTheme");
}

// Applies the theme now and follows the system's changes while no choice is stored.
export function initTheme() {
  apply();
  systemDark.addEventListener("change", apply);
}

// The toggle button, placed first in `container`; its label follows the page's language
// through relabelThemeToggle().
export function mountThemeToggle(container) {
  toggle = document.createElement("button");
  toggle.type = "button";
  toggle.className = "theme-toggle";
  toggle.id = "theme-toggle";
  toggle.addEventListener("click", () => {
    remember(currentTheme() === "dark" ? "light" : "dark");
    apply();
  });
  container.prepend(toggle);
  labelToggle();
}

export const relabelThemeToggle = labelToggle;

// The theme's colours, from the style sheet's custom properties.
export function themeColors() {
  const style = getComputedStyle(document.documentElement);
  const read = (name) => style.getPropertyValue(name).trim();
  return {
    ink: read("--ink"),
    muted: read("--muted"),
    grid: read("--chart-grid"),
    card: read("--card"),
    series: read("--chart-series"),
    seriesFill: read("--chart-series-fill"),
    threshold: read("--chart-threshold"),
    bad: read("--bad"),
  };
}
