// What the plain table and the grid share: the table view and its CSV export.

import { t } from "../i18n.js";
import { TableView } from "./TableView.js";
import { Widget, download } from "./Widget.js";

// How long an exported file's address stays valid: long enough for the download to start.
const EXPORT_URL_MS = 10000;

export class TabularWidget extends Widget {
  setUp() {
    this.table = new TableView(this);
    this.exportButton = this.addTool(t("exportCsv"), () => this.exportCsv());
    this.exportButton.disabled = true;
  }

  show(columns, rows, selectable = false) {
    this.exportButton.disabled = rows.length === 0;
    if (rows.length === 0) {
      this.showEmpty();
      return;
    }
    this.table.show(columns, rows, selectable);
  }

  exportCsv() {
    // The byte order mark makes spreadsheet programs read the file as UTF-8.
    const blob = new Blob(["\ufeff", this.table.toCsv()], { type: "text/csv;charset=utf-8" });
    const url = URL.createObjectURL(blob);
    download(`${this.spec.Id}.csv`, url);
    this.later(() => URL.revokeObjectURL(url), EXPORT_URL_MS);
  }
}
