// Building the page's elements, and placing cards on the layout's grid: one small module of
// its own, so that what the page needs to show its connection state and its login does not
// wait for the cards and the charting library to load.

// An element with attributes ("class", "text", "on…" listeners, true for a bare attribute;
// undefined, null and false leave one out) and children (nested arrays flattened).
export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === "class") node.className = value;
    else if (key === "text") node.textContent = value;
    else if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
    else node.setAttribute(key, value === true ? "" : String(value));
  }
  for (const child of children.flat()) {
    if (child !== null && child !== undefined) node.append(child);
  }
  return node;
}

// Puts a card (or the layout editor's frame of one) at its cells of the layout's grid: the
// stylesheet places it from these properties. A card without a whole position is as wide as
// the default grid and two rows high.
export function placeOnGrid(element, { X = 0, Y = 0, W = 12, H = 2 } = {}) {
  element.style.setProperty("--x", String(X + 1));
  element.style.setProperty("--y", String(Y + 1));
  element.style.setProperty("--w", String(W));
  element.style.setProperty("--h", String(H));
}
