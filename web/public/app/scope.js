// What the page's link lets it do, as the host said at the handshake: a full link does
// everything; a view link (a grant shared with a colleague or a team screen) only watches,
// and may be limited to some layouts. The host enforces the scope; the page only leaves out
// what it would refuse, so that a watching page offers nothing that cannot work.

export const FULL_SCOPE = Object.freeze({ kind: "full", grant: "", label: "", layouts: null });

// The scope of a handshake reply's `ext.dashboard.scope`. A reply without one (a host that
// does not share views) is a full link; anything else but a well-formed full scope is taken
// as a view, the narrower reading.
export function scopeOf(reply) {
  if (reply === undefined || reply === null) return FULL_SCOPE;
  if (reply?.kind === "full") return FULL_SCOPE;
  const text = (value) => (typeof value === "string" ? value : "");
  const layouts = Array.isArray(reply?.layouts) ? Object.freeze(reply.layouts.filter((name) => typeof name === "string")) : null;
  return Object.freeze({ kind: "view", grant: text(reply?.grant), label: text(reply?.label), layouts });
}

export function isViewOnly(scope) {
  return scope.kind !== "full";
}

// The layouts the page shows of those the host listed: a view limited to some layouts shows
// no other, even if the host listed it.
export function shownLayouts(scope, names) {
  if (!isViewOnly(scope) || scope.layouts === null) return [...names];
  return names.filter((name) => scope.layouts.includes(name));
}

// What the page offers that writes to the host: running and cancelling analyses, editing and
// saving layouts, answering host code's questions.
export function controlsOf(scope) {
  const write = !isViewOnly(scope);
  return Object.freeze({ run: write, cancel: write, editLayout: write, answerHost: write });
}

// The header's words for the scope: none for a full link; "View only" and the grant's label
// for a view. `t` is the page's translation.
export function scopeWords(scope, t) {
  if (!isViewOnly(scope)) return "";
  return scope.label ? `${t("viewOnly")} · ${scope.label}` : t("viewOnly");
}
