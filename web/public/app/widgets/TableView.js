// A table of rows and columns, sortable by any column (missing values last), exportable as
// CSV, its rows selectable when the card offers a selection.

import { el } from "../dom.js";
import { MISSING, formatCell, localeTag, toCsv } from "../format.js";
import { t } from "../i18n.js";

function isMissing(value) {
  return value === null || value === undefined;
}

function compareValues(a, b, collator) {
  if (isMissing(a) || isMissing(b)) return isMissing(a) === isMissing(b) ? 0 : isMissing(a) ? 1 : -1;
  if (typeof a === "number" && typeof b === "number") return a - b;
  const text = (v) => (typeof v === "object" ? JSON.stringify(v) : String(v));
  return collator.compare(text(a), text(b));
}

// columns: [{ key, title, format (a MetricFormat), rowHeader? }]; rows: objects by column key.
// A selectable table keeps the chosen row's "id" as the selection under its card's Id.
export class TableView {
  constructor(widget) {
    this.widget = widget;
    this.sort = null; // { key, direction: 1 | -1 }
    this.columns = [];
    this.rows = [];
    this.selectable = false;
  }

  show(columns, rows, selectable) {
    // A column of numbers is aligned to the right, its missing values too.
    const numeric = (key) => rows.some((r) => typeof r[key] === "number") && rows.every((r) => isMissing(r[key]) || typeof r[key] === "number");
    this.columns = columns.map((c) => ({ ...c, numeric: !c.rowHeader && numeric(c.key) }));
    this.rows = rows;
    this.selectable = selectable;
    this.draw();
  }

  sortedRows() {
    if (!this.sort) return this.rows;
    const collator = new Intl.Collator(localeTag(this.widget.locale), { numeric: true });
    const { key, direction } = this.sort;
    return [...this.rows].sort((a, b) => {
      const order = compareValues(a[key], b[key], collator);
      // Missing values stay last whichever way the column is sorted.
      return isMissing(a[key]) || isMissing(b[key]) ? order : direction * order;
    });
  }

  sortBy(key) {
    const direction = this.sort?.key === key ? -this.sort.direction : 1;
    this.sort = { key, direction };
    this.draw();
    this.widget.body.querySelector(`th[data-key="${CSS.escape(key)}"] button`)?.focus();
  }

  draw() {
    const widget = this.widget;
    const selected = widget.context.selection(widget.spec.Id);
    const tbody = el("tbody");
    tbody.append(
      ...this.sortedRows().map((row) => {
        const tr = el("tr", {}, this.columns.map((c, index) => this.cell(row, c, index)));
        if (this.selectable) this.makeSelectable(tr, row.id, selected, tbody);
        return tr;
      }),
    );
    const header = el("tr", {}, this.columns.map((c) => this.heading(c)));
    widget.body.replaceChildren(el("div", { class: "table-scroll" }, el("table", {}, el("thead", {}, header), tbody)));
  }

  cell(row, column, index) {
    const text = formatCell(row[column.key], column.format);
    const isRowHeader = index === 0 && column.rowHeader;
    const cell = el(isRowHeader ? "th" : "td", { text, class: column.numeric ? "number" : null });
    if (isRowHeader) cell.setAttribute("scope", "row");
    if (text === MISSING) cell.setAttribute("aria-label", t("noValue"));
    return cell;
  }

  heading(column) {
    const sorted = this.sort?.key === column.key;
    const ariaSort = sorted ? (this.sort.direction > 0 ? "ascending" : "descending") : null;
    const mark = sorted ? (this.sort.direction > 0 ? "▲" : "▼") : "";
    return el(
      "th",
      { scope: "col", "data-key": column.key, "aria-sort": ariaSort },
      el("button", { type: "button", class: "sort", onclick: () => this.sortBy(column.key) }, column.title, el("span", { class: "sort-mark", "aria-hidden": "true", text: mark })),
    );
  }

  makeSelectable(tr, id, selected, tbody) {
    const widget = this.widget;
    tr.tabIndex = 0;
    tr.classList.add("selectable");
    tr.setAttribute("aria-selected", String(id === selected));
    const choose = () => {
      widget.select(widget.spec.Id, id);
      for (const other of tbody.children) other.setAttribute("aria-selected", String(other === tr));
    };
    tr.addEventListener("click", choose);
    tr.addEventListener("keydown", (e) => {
      if (e.key === "Enter" || e.key === " ") {
        e.preventDefault();
        choose();
      }
    });
  }

  toCsv() {
    return toCsv(
      this.columns.map((c) => c.title),
      this.sortedRows().map((row) => this.columns.map((c) => row[c.key])),
    );
  }
}
