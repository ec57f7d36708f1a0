// The card kinds a layout can name, one line each: a kind is a module under this folder whose
// default export is a Widget kind and whose `description` says what its card accepts. Adding
// a kind is its module and its line here (and its name in the host's layout rules, which
// refuse a kind they do not know in a saved layout).

import { t } from "../i18n.js";
import { SEALED_MEMBERS, Widget } from "./Widget.js";

const modules = await Promise.all([
  import("./MetricWidget.js"),
  import("./TableWidget.js"),
  import("./GridWidget.js"),
  import("./ChartWidget.js"),
  import("./EventsWidget.js"),
  import("./ProgressWidget.js"),
]);

// A kind that replaces part of the base's lifecycle would escape its guards (a timer outliving
// its card, a late reply drawing into a removed one): such a kind is refused at once, loudly,
// before any card is drawn.
function checkKind({ default: Kind, description }) {
  const name = description?.kind;
  if (typeof name !== "string" || name === "") throw new Error("A widget kind module must export a description with its kind's name");
  if (!(Kind?.prototype instanceof Widget)) throw new Error(`The widget kind "${name}" is not a Widget`);
  for (let proto = Kind.prototype; proto !== Widget.prototype; proto = Object.getPrototypeOf(proto)) {
    // A class's own constructor is always a property: its source tells whether it declares one.
    const constructs = /^\s*constructor\s*\(/m.test(Function.prototype.toString.call(proto.constructor));
    const overridden = constructs ? "constructor" : SEALED_MEMBERS.find((member) => Object.hasOwn(proto, member));
    if (overridden) throw new Error(`The widget kind "${name}" overrides Widget.${overridden}; it may implement the hooks that Widget.js lists`);
  }
  return [name, { Kind, description }];
}

const kinds = new Map(modules.map(checkKind));
if (kinds.size !== modules.length) throw new Error("Two widget kind modules name the same kind");

// A card of a kind the page does not know says so in its place.
class UnknownKind extends Widget {
  layoutError() {
    return t("unknownKind", this.spec.Kind);
  }
}

export function createWidget(spec, context) {
  const Kind = kinds.get(spec.Kind)?.Kind ?? UnknownKind;
  return new Kind(spec, context);
}

// What each kind's card accepts, for a layout editor: { kind, label, fields: [{ key, type,
// choices?, required?, label }] }, the labels being i18n keys.
export function kindDescriptions() {
  return [...kinds.values()].map(({ description }) => structuredClone(description));
}
