// The card kinds a layout can name. `kinds.json` lists them, one line each: the kind's name and
// its module under this folder, whose default export is a Widget kind and whose `description`
// says what its card accepts. The host's layout rules are built from the same list, so adding a
// kind is its module and its line there.

import { t } from "../i18n.js";
import { SEALED_MEMBERS, Widget } from "./Widget.js";

async function listedKinds() {
  const answer = await fetch(new URL("kinds.json", import.meta.url));
  if (!answer.ok) throw new Error(`The widget kinds' list could not be read (HTTP ${answer.status})`);
  return Object.entries(await answer.json());
}

const listed = await listedKinds();
const modules = await Promise.all(listed.map(([, file]) => import(`./${file}`)));

// A kind that replaces part of the base's lifecycle would escape its guards (a timer outliving
// its card, a late reply drawing into a removed one): such a kind is refused at once, loudly,
// before any card is drawn.
function checkKind({ default: Kind, description }, index) {
  const [name, file] = listed[index];
  if (description?.kind !== name) throw new Error(`The widget kind module ${file} must export a description of the kind "${name}"`);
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
