// The page's head names its whole import graph as module preloads, so that the browser fetches
// every module at once instead of discovering them one import after another; this keeps that
// list, the import map's vendored versions and the Content-Security-Policy's hash of the import
// map true as the modules change.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { existsSync, readFileSync } from "node:fs";
import { dirname, join, posix } from "node:path";
import { fileURLToPath } from "node:url";
import { vendorFolderOf } from "../scripts/vendor.mjs";

const publicDir = join(dirname(fileURLToPath(import.meta.url)), "..", "public");
const html = readFileSync(join(publicDir, "index.html"), "utf8");

const importMapText = html.match(/<script type="importmap">([^<]*)<\/script>/)[1];
const importMap = JSON.parse(importMapText).imports;
const entry = html.match(/<script type="module" src="([^"]+)"><\/script>/)[1];
const preloads = [...html.matchAll(/<link rel="modulepreload" href="([^"]+)">/g)].map((m) => m[1]);

// The specifiers a module imports or re-exports from, static and dynamic.
function specifiersOf(source) {
  const found = [];
  for (const m of source.matchAll(/^\s*(?:import|export)\s[^;]*?from\s*["']([^"']+)["']/gm)) found.push(m[1]);
  for (const m of source.matchAll(/^\s*import\s*["']([^"']+)["']/gm)) found.push(m[1]);
  for (const m of source.matchAll(/\bimport\(\s*["']([^"']+)["']\s*\)/g)) found.push(m[1]);
  return found;
}

// A specifier as the page resolves it, relative to the public folder.
function resolved(specifier, from) {
  if (Object.hasOwn(importMap, specifier)) return posix.normalize(importMap[specifier]);
  assert.ok(specifier.startsWith("."), `${from} imports "${specifier}", which the import map does not name`);
  return posix.normalize(posix.join(posix.dirname(from), specifier));
}

// The registry imports the modules its list of kinds names (widgets/kinds.json, which the host's
// layout rules are built from too).
function listedImports(module) {
  if (module !== "app/widgets/registry.js") return [];
  const kinds = JSON.parse(readFileSync(join(publicDir, "app/widgets/kinds.json"), "utf8"));
  return Object.values(kinds).map((file) => `./${file}`);
}

function importGraph(start) {
  const seen = new Set();
  const pending = [posix.normalize(start)];
  while (pending.length > 0) {
    const module = pending.pop();
    if (seen.has(module)) continue;
    seen.add(module);
    const file = join(publicDir, module);
    assert.ok(existsSync(file), `the graph names ${module}, which is not in the page's folder`);
    // The vendored files are bundled or classic scripts: nothing of theirs is fetched further.
    if (module.startsWith("vendor/")) continue;
    for (const specifier of [...specifiersOf(readFileSync(file, "utf8")), ...listedImports(module)]) pending.push(resolved(specifier, module));
  }
  return seen;
}

test("the module preloads are the whole import graph, each once", () => {
  assert.deepEqual(new Set(preloads).size, preloads.length, "no module is preloaded twice");
  assert.deepEqual(new Set(preloads.map((p) => posix.normalize(p))), importGraph(entry));
});

test("the import map names the vendored versions that are installed", () => {
  for (const [name, address] of Object.entries(importMap)) {
    assert.match(address, new RegExp(`^\\./vendor/${vendorFolderOf(name).replace(/\./g, "\\.")}/`), name);
  }
});

test("the Content-Security-Policy allows the import map as it is", () => {
  const hash = createHash("sha256").update(importMapText).digest("base64");
  const policy = html.match(/http-equiv="Content-Security-Policy" content="([^"]+)"/)[1];
  assert.ok(policy.includes(`'sha256-${hash}'`), `the policy lacks 'sha256-${hash}'`);
});
