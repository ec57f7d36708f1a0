// The settings of the selected card: its title, its kind, and the "Data" keys its kind accepts
// (from the kinds' descriptions), each with a control of its type. Keys the kind does not
// describe ("args", "format" …) are kept as they are. An edit is handed to the editor, which
// owns the layout; a value that does not parse is flagged and not handed on.

import { el } from "../dom.js";
import { parseDecimal, writeDecimal } from "../format.js";
import { t } from "../i18n.js";

// A description's label is an i18n key; a kind without a text for it shows the key of "Data".
function labelOf(key, fallback) {
  const text = t(key);
  return text === key ? fallback : text;
}

// A list of names reads as "a, b"; a list of objects (a table's columns) as JSON.
function listText(value) {
  if (!Array.isArray(value)) return "";
  return value.every((item) => typeof item === "string") ? value.join(", ") : JSON.stringify(value);
}

function parseList(text) {
  const trimmed = text.trim();
  if (!trimmed.startsWith("[")) return trimmed.split(",").map((item) => item.trim()).filter(Boolean);
  const value = JSON.parse(trimmed);
  if (!Array.isArray(value)) throw new TypeError("not an array");
  return value;
}

// A value a card needs, for a card new to its kind.
export function startingValue(field) {
  if (field.type === "choice") return field.choices?.[0] ?? "";
  if (field.type === "list") return [];
  return "";
}

export class CardForm {
  #kinds = [];
  #locale = "";
  #calls = null; // the datalist of the calls offered
  #onEdit;
  #onRemove;

  // onEdit(id, apply, { rebuild }): apply(card) changes the card; onRemove(id).
  constructor({ onEdit, onRemove }) {
    this.#onEdit = onEdit;
    this.#onRemove = onRemove;
    this.element = el("div", { class: "card-form" });
  }

  // `services`: Map of the service classes the layout names to the calls it names of each;
  // `kinds`: the kinds' descriptions; `locale`: the page's, in which numbers are written.
  render(card, services, kinds, locale) {
    this.#kinds = kinds;
    this.#locale = locale;
    if (!card) {
      this.element.replaceChildren(el("p", { class: "empty", text: t("noCardSelected") }));
      return;
    }
    // A rebuilt form (the kind changed) keeps the focus on the control that had it.
    const focused = this.element.contains(document.activeElement) ? document.activeElement.id : "";
    const description = this.#kinds.find((kind) => kind.kind === card.Kind);
    const names = this.#kinds.map((kind) => kind.kind);
    if (!names.includes(card.Kind)) names.push(card.Kind);
    const heading = el("h3", { class: "card-form-heading", text: t("cardSettings", card.Title || card.Id) });
    const retitle = (title) => {
      this.#edit(card, (c) => (c.Title = title));
      heading.textContent = t("cardSettings", title || card.Id);
    };
    this.#calls = el("datalist", { id: "card-service-calls" });
    this.#offerCalls(services.get(card.Data?.serviceClass));
    this.element.replaceChildren(
      heading,
      el("p", { class: "card-form-id" }, el("span", { text: `${t("cardId")}: ` }), el("code", { text: card.Id })),
      this.#row("Title", t("cardTitle"), this.#textInput(card.Title ?? "", retitle)),
      this.#row(
        "Kind",
        t("cardKind"),
        this.#select(names.map((kind) => [kind, labelOf(this.#kinds.find((k) => k.kind === kind)?.label ?? kind, kind)]), card.Kind, (kind) =>
          this.#changeKind(card, kind),
        ),
      ),
      ...(description?.fields ?? []).map((field) => this.#field(card, field, services)),
      el("datalist", { id: "card-service-classes" }, ...[...services.keys()].map((name) => el("option", { value: name }))),
      this.#calls,
      el("button", { type: "button", class: "remove-card", text: t("removeCard"), onclick: () => this.#onRemove(card.Id) }),
    );
    if (focused) this.element.querySelector(`#${CSS.escape(focused)}`)?.focus();
  }

  // The calls offered for the card's service class.
  #offerCalls(calls = []) {
    this.#calls.replaceChildren(...[...calls].map((name) => el("option", { value: name })));
  }

  #edit(card, apply, options = {}) {
    this.#onEdit(card.Id, apply, options);
  }

  #changeKind(card, kind) {
    const description = this.#kinds.find((k) => k.kind === kind);
    this.#edit(
      card,
      (c) => {
        c.Kind = kind;
        c.Data ??= {};
        for (const field of description?.fields ?? []) if (field.required && !(field.key in c.Data)) c.Data[field.key] = startingValue(field);
      },
      { rebuild: true },
    );
  }

  #field(card, field, services) {
    const data = card.Data ?? {};
    const label = labelOf(field.label, field.key);
    const set = (value) =>
      this.#edit(card, (c) => {
        c.Data ??= {};
        if (value === undefined) delete c.Data[field.key];
        else c.Data[field.key] = value;
      });
    const orNothing = (value) => (value === "" && !field.required ? undefined : value);
    let control;
    let hint = "";
    switch (field.type) {
      case "number":
        control = this.#textInput(typeof data[field.key] === "number" ? writeDecimal(data[field.key], this.#locale) : (data[field.key] ?? ""), (text, input) => {
          const value = text.trim() === "" ? undefined : parseDecimal(text, this.#locale);
          if (this.#flag(input, Number.isFinite(value) || value === undefined, t("numberInvalid"))) set(value);
        });
        control.inputMode = "decimal";
        break;
      case "choice": {
        const choices = [...(field.choices ?? [])];
        if (data[field.key] !== undefined && !choices.includes(data[field.key])) choices.push(data[field.key]);
        const options = choices.map((choice) => [choice, String(choice)]);
        if (!field.required) options.unshift(["", "—"]);
        control = this.#select(options, data[field.key] ?? "", (value) => set(orNothing(value)));
        break;
      }
      case "boolean":
        control = el("input", { type: "checkbox" });
        control.checked = data[field.key] === true;
        control.addEventListener("change", () => set(control.checked ? true : undefined));
        break;
      case "list":
        hint = t("listHint");
        control = this.#textInput(listText(data[field.key]), (text, input) => {
          let value;
          try {
            value = parseList(text);
          } catch {
            value = null;
          }
          if (this.#flag(input, value !== null, t("listInvalid"))) set(value.length === 0 && !field.required ? undefined : value);
        });
        break;
      default:
        control = this.#textInput(data[field.key] ?? "", (text) => set(orNothing(text)));
        if (field.type === "service") {
          control.setAttribute("list", field.key === "serviceClass" ? "card-service-classes" : "card-service-calls");
          if (field.key === "serviceClass") control.addEventListener("input", () => this.#offerCalls(services.get(control.value)));
        }
    }
    if (field.required) control.required = true;
    return this.#row(field.key, label, control, hint);
  }

  // Marks a control whose text does not parse, with the reason under it.
  #flag(input, valid, reason) {
    const message = input.parentElement.querySelector(".field-error");
    input.setAttribute("aria-invalid", String(!valid));
    message.textContent = valid ? "" : reason;
    return valid;
  }

  #row(key, label, control, hint = "") {
    const id = `card-field-${key}`;
    control.id = id;
    const described = [];
    const row = el("div", { class: "field" }, el("label", { for: id, text: label }), control);
    if (hint) {
      row.append(el("span", { class: "field-hint", id: `${id}-hint`, text: hint }));
      described.push(`${id}-hint`);
    }
    row.append(el("span", { class: "field-error", id: `${id}-error` }));
    described.push(`${id}-error`);
    control.setAttribute("aria-describedby", described.join(" "));
    return row;
  }

  // A text of several lines (a list of objects as JSON) gets a box of its size.
  #textInput(value, onInput) {
    const text = String(value);
    const input = text.length > 60 ? el("textarea", { rows: "4" }) : el("input", { type: "text" });
    input.value = text;
    input.addEventListener("input", () => onInput(input.value, input));
    return input;
  }

  #select(options, selected, onChange) {
    const select = el("select", {}, ...options.map(([value, text]) => el("option", { value, text, selected: value === selected })));
    select.addEventListener("change", () => onChange(select.value));
    return select;
  }
}
