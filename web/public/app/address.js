// What the page keeps in its address: the session it is in (`?session=S`), the token it came
// with (`?token=T`, taken out at once, so that it ends up in no history or screenshot) and the
// layout it shows (`#layout=Name`, so that a link opens it). Pure functions of an address first,
// then the few that read or rewrite the page's own.

// The session and the token an address names (null for no token), and the address without
// its token (null when it has none to take out).
export function credentialsIn(href) {
  const url = new URL(href);
  const session = url.searchParams.get("session") ?? "";
  const token = url.searchParams.get("token");
  if (token === null) return { session, token, address: null };
  url.searchParams.delete("token");
  return { session, token, address: url.href };
}

// The address with `session` in place of the one it names; unchanged when it names none (the
// host's current session needs no naming) or that one.
export function withSession(href, session) {
  const url = new URL(href);
  if (!url.searchParams.has("session") || url.searchParams.get("session") === session) return href;
  url.searchParams.set("session", session);
  return url.href;
}

// The layout a hash names, or null.
export function layoutIn(hash) {
  return new URLSearchParams(hash.replace(/^#/, "")).get("layout");
}

export function layoutHash(name) {
  return `#${new URLSearchParams({ layout: name })}`;
}

// --- The page's own address -----------------------------------------------------------------

// The address's session and token; the token leaves the address bar.
export function takeCredentials() {
  const { session, token, address } = credentialsIn(location.href);
  if (address !== null) history.replaceState(null, "", address);
  return { session, token };
}

export function askedLayout() {
  return layoutIn(location.hash);
}

export function showLayoutInAddress(name) {
  const url = new URL(location.href);
  url.hash = layoutHash(name);
  if (url.href !== location.href) history.replaceState(history.state, "", url);
}

// The address keeps naming the session the page is in, for a reload.
export function showSessionInAddress(session) {
  const href = withSession(location.href, session);
  if (href !== location.href) history.replaceState(null, "", href);
}
