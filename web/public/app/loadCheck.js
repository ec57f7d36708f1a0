// Says in words that the page's own modules did not load. A classic script, not a module: the
// browser fetches it without the page's Origin, as it fetches the page itself, while every
// module request carries the Origin. So when the host (or a proxy before it) refuses the
// modules — the host refuses an Origin that is not the address it was reached at, as behind a
// proxy that changes the scheme, the name or the port — this still runs, and the page says
// why and what the user can do instead of "Connecting…" forever. It needs none of the page's
// modules, so it brings its own words (English and German), and it shows the host's own
// reason (its answer names what it refused and which option allows it).

(() => {
  const words = {
    en: {
      state: "Connection blocked",
      refused: (status) => `The host refused this page's files (HTTP ${status}).`,
      unreachable: "The page's files could not be loaded from the host. Reload the page; if that does not help, the host's log may say why.",
      hint: (origin) => `If the page reaches the host through a proxy, start the host with \`--trusted-proxy ADDRESS\` (the proxy's address, when the proxy passes X-Forwarded-Proto and X-Forwarded-Host on) or with \`--allow-origin ${origin}\`. The host's log names what it refused. Reload the page once the host is started so.`,
    },
    de: {
      state: "Verbindung blockiert",
      refused: (status) => `Der Host hat die Dateien dieser Seite abgelehnt (HTTP ${status}).`,
      unreachable: "Die Dateien der Seite konnten nicht vom Host geladen werden. Laden Sie die Seite neu; hilft das nicht, sagt das Log des Hosts womöglich, warum.",
      hint: (origin) => `Erreicht die Seite den Host über einen Proxy, starten Sie den Host mit \`--trusted-proxy ADRESSE\` (der Adresse des Proxys, wenn der Proxy X-Forwarded-Proto und X-Forwarded-Host weitergibt) oder mit \`--allow-origin ${origin}\`. Das Log des Hosts nennt, was er abgelehnt hat. Laden Sie die Seite neu, sobald der Host so gestartet ist.`,
    },
  };

  // The language the page would use: the one chosen in it before, else the browser's.
  function language() {
    let chosen = null;
    try {
      chosen = localStorage.getItem("dashboard-locale");
    } catch {
      /* storage may be off */
    }
    const tag = String(chosen || navigator.language || "en").slice(0, 2).toLowerCase();
    return Object.hasOwn(words, tag) ? tag : "en";
  }

  let failed = false;

  // Why the module did not load: its status and the host's reason for refusing it, from the
  // module's address asked again. The browser sends the page's Origin with a module's request
  // but not with a same-origin GET, so the question goes as a POST, which carries it: the host
  // judges the Origin first (403 and its reason) and answers any other POST of a file
  // with 405. Status 0 when nothing answered.
  async function refusalOf(url) {
    try {
      const asked = await fetch(url, { method: "POST", cache: "no-store" });
      const response = asked.status === 403 ? asked : await fetch(url, { cache: "no-store" });
      return { status: response.status, reason: await reasonOf(response) };
    } catch {
      return { status: 0, reason: [] };
    }
  }

  // The host answers a script's request with its reason as one line of text, a navigation
  // with its refusal page; either is shown as sentences.
  async function reasonOf(response) {
    const type = response.headers.get("content-type") ?? "";
    if (/text\/plain/.test(type)) {
      const line = (await response.text()).trim();
      return line ? [line] : [];
    }
    if (!/text\/html/.test(type)) return [];
    const body = new DOMParser().parseFromString(await response.text(), "text/html").body;
    return [...body.querySelectorAll("h1, p")].map((n) => n.textContent.trim()).filter(Boolean).map((t) => (/[.!?:]$/.test(t) ? t : `${t}.`));
  }

  function element(name, attributes = {}, ...children) {
    const node = document.createElement(name);
    for (const [key, value] of Object.entries(attributes)) node.setAttribute(key, value);
    node.append(...children);
    return node;
  }

  // `text` with its `…` parts as <code>.
  function withCode(text) {
    return text.split("`").map((part, i) => (i % 2 ? element("code", {}, part) : part));
  }

  async function explain(url) {
    const { status: answered, reason } = await refusalOf(url);
    // A file that loads when asked again failed on the way (a dropped connection).
    const status = answered >= 400 ? answered : 0;
    if (document.readyState === "loading") await new Promise((resolve) => document.addEventListener("DOMContentLoaded", resolve, { once: true }));
    const text = words[language()];
    document.documentElement.lang = language();
    const state = document.getElementById("connection-state");
    state.dataset.state = "blocked";
    state.querySelector(".state-text").textContent = text.state;
    document.body.dataset.connection = "blocked";
    const box = element(
      "div",
      { id: "load-failure", class: "banner", "data-reason": "blocked" },
      element("p", { role: "alert" }, element("strong", {}, status ? text.refused(status) : text.unreachable), ...reason.flatMap((r) => [" ", r])),
      ...(status ? [element("p", { class: "banner-hint" }, ...withCode(text.hint(location.origin)))] : []),
    );
    document.querySelector("main").before(box);
  }

  // The module script's, and the module preloads', failure to load.
  addEventListener(
    "error",
    (event) => {
      const target = event.target;
      const isModule = (target instanceof HTMLScriptElement && target.type === "module") || (target instanceof HTMLLinkElement && target.rel === "modulepreload");
      if (!isModule || failed) return;
      failed = true;
      explain(target.src || target.href);
    },
    true,
  );
})();
