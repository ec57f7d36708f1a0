// The editor's layer over the layout's grid: one frame per card, at the card's cells. A frame
// is a button, so the cards are reached with Tab; the selected one moves with the arrow keys
// and resizes with Shift and the arrow keys, and with the pointer a frame is dragged to move its
// card and dragged by its corner to resize it. The layer reports each new position; the
// editor owns the layout and draws it again.

import { el, placeOnGrid } from "../dom.js";
import { t } from "../i18n.js";

const MAX_Y = 1000; // the host's rules: Y from 0 to 1000, H from 1 to 100
const MAX_H = 100;

const clamp = (value, low, high) => Math.min(Math.max(value, low), high);

// A position inside a grid of `columns`: moved (or, with `resize`, resized) by dx, dy cells.
function shifted({ X = 0, Y = 0, W = 1, H = 1 }, dx, dy, columns, { resize = false } = {}) {
  if (resize) return { X, Y, W: clamp(W + dx, 1, Math.max(1, columns - X)), H: clamp(H + dy, 1, MAX_H) };
  const width = Math.min(W, columns);
  return { X: clamp(X + dx, 0, columns - width), Y: clamp(Y + dy, 0, MAX_Y), W: width, H };
}

function overlaps(a, b) {
  return a.X < b.X + b.W && b.X < a.X + a.W && a.Y < b.Y + b.H && b.Y < a.Y + a.H;
}

// The cards that share a cell with another, and the first such pair (for the message).
export function findOverlaps(widgets) {
  const ids = new Set();
  let first = null;
  widgets.forEach((a, i) => {
    for (const b of widgets.slice(i + 1)) {
      if (!overlaps(a.Position, b.Position)) continue;
      ids.add(a.Id).add(b.Id);
      first ??= [a, b];
    }
  });
  return { ids, first };
}

// Where a new card goes: below every other card, at the left.
export function freePosition(widgets, columns) {
  const bottom = Math.max(0, ...widgets.map(({ Position: p }) => p.Y + p.H));
  return { X: 0, Y: bottom, W: Math.min(4, columns), H: 2 };
}

const ARROWS = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] };

export class EditGrid {
  #frames = new Map(); // card Id -> its frame
  #columns = 12;
  #rowHeight = 80;
  #handlers;
  #describedBy;

  // handlers: positionOf(id), onSelect(id), onPlace(id, position), onRemove(id);
  // `describedBy`: the Id of the text that tells the keys.
  constructor(handlers, describedBy) {
    this.#handlers = handlers;
    this.#describedBy = describedBy;
    this.element = el("div", { class: "edit-grid", role: "group" });
    this.element.hidden = true;
  }

  // Frames for the layout's cards (kept across calls, so that the focus stays on its card).
  render(layout, { selected, overlapping }) {
    this.#columns = layout.Grid?.Columns ?? 12;
    this.#rowHeight = layout.Grid?.RowHeight ?? 80;
    this.element.setAttribute("aria-label", t("editorCards"));
    this.element.style.setProperty("--columns", String(this.#columns));
    this.element.style.setProperty("--row-height", `${this.#rowHeight}px`);
    const shown = [];
    for (const widget of layout.Widgets) {
      const frame = this.#frames.get(widget.Id) ?? this.#makeFrame(widget.Id);
      const { X, Y, W, H } = widget.Position;
      const title = widget.Title || widget.Id;
      frame.querySelector(".edit-frame-title").textContent = title;
      frame.setAttribute("aria-label", t("cardFrame", title, X, Y, W, H));
      frame.setAttribute("aria-pressed", String(widget.Id === selected));
      frame.classList.toggle("overlapping", overlapping.has(widget.Id));
      placeOnGrid(frame, widget.Position);
      shown.push(frame);
    }
    for (const [id, frame] of this.#frames) if (!shown.includes(frame)) this.#frames.delete(id);
    // Frames are moved only when the cards' order changed: a moved element loses the
    // pointer capture of a drag in progress, and the focus.
    const current = [...this.element.children];
    if (current.length === shown.length && current.every((frame, i) => frame === shown[i])) return;
    const focused = document.activeElement;
    this.element.replaceChildren(...shown);
    if (shown.includes(focused)) focused.focus();
  }

  focus(id) {
    this.#frames.get(id)?.focus();
  }

  #makeFrame(id) {
    const frame = el(
      "button",
      { type: "button", class: "edit-frame", "data-card-id": id, "aria-describedby": this.#describedBy },
      el("span", { class: "edit-frame-title" }),
      el("span", { class: "edit-resize", "aria-hidden": "true" }),
    );
    frame.addEventListener("click", () => this.#handlers.onSelect(id));
    frame.addEventListener("keydown", (event) => this.#onKey(id, event));
    frame.addEventListener("pointerdown", (event) => this.#drag(id, frame, event));
    this.#frames.set(id, frame);
    return frame;
  }

  #onKey(id, event) {
    if (event.key === "Delete" || event.key === "Backspace") {
      event.preventDefault();
      this.#handlers.onRemove(id);
      return;
    }
    const arrow = ARROWS[event.key];
    if (!arrow || event.altKey || event.ctrlKey || event.metaKey) return;
    event.preventDefault();
    this.#handlers.onSelect(id);
    this.#handlers.onPlace(id, shifted(this.#handlers.positionOf(id), ...arrow, this.#columns, { resize: event.shiftKey }));
  }

  // A drag counts whole cells from where it began; a press that moves less is a click.
  #drag(id, frame, start) {
    if (start.button !== 0) return;
    const resize = start.target.closest(".edit-resize") !== null;
    const from = this.#handlers.positionOf(id);
    const gap = Number.parseFloat(getComputedStyle(this.element).columnGap) || 0;
    const columnPitch = (this.element.getBoundingClientRect().width + gap) / this.#columns;
    const rowPitch = this.#rowHeight + gap;
    let last = { dx: 0, dy: 0 };
    this.#handlers.onSelect(id);
    frame.setPointerCapture(start.pointerId);
    const move = (event) => {
      const dx = Math.round((event.clientX - start.clientX) / columnPitch);
      const dy = Math.round((event.clientY - start.clientY) / rowPitch);
      if (dx === last.dx && dy === last.dy) return;
      last = { dx, dy };
      this.#handlers.onPlace(id, shifted(from, dx, dy, this.#columns, { resize }));
    };
    const end = () => {
      frame.removeEventListener("pointermove", move);
      frame.removeEventListener("pointerup", end);
      frame.removeEventListener("pointercancel", end);
    };
    frame.addEventListener("pointermove", move);
    frame.addEventListener("pointerup", end);
    frame.addEventListener("pointercancel", end);
  }
}
