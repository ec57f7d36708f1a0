// Building the page's elements: one small module of its own, so that what the page needs to
// show its connection state and its login does not wait for the cards and the charting
// library to load.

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
