// An installed tree (`cmake --install` into a scratch prefix, set up by CTest): its program
// finds the page and the module's files under its own root, serves every file of the page as
// shipped, and answers the page's requests.

import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { dirname, join, relative, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, test } from "node:test";
import { TestFrontEnd, openProject } from "./support/bayeux.mjs";
import { Orlix, orlixPath, withDeadline } from "./support/orlix.mjs";

const publicDir = process.env.WEB_PUBLIC ?? resolve(dirname(fileURLToPath(import.meta.url)), "..", "public");
const prefix = resolve(dirname(orlixPath), "..");

function filesUnder(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) =>
    entry.isDirectory() ? filesUnder(join(dir, entry.name)) : [join(dir, entry.name)],
  );
}

let host;
let client;

before(async () => {
  host = await Orlix.start();
});

after(async () => {
  await client?.close();
  await host?.stop();
});

test("the installed program serves every file of the page as shipped", async () => {
  const index = await withDeadline(fetch(new URL("/", host.origin)), 10000, "no answer for /");
  assert.equal(index.status, 200);
  assert.match(index.headers.get("content-type"), /^text\/html/);
  assert.equal(await index.text(), readFileSync(join(publicDir, "index.html"), "utf8"));

  const files = filesUnder(publicDir).map((file) => relative(publicDir, file).split(sep).join("/"));
  assert.ok(files.some((file) => /^vendor\/cometd-[^/]+\/cometd\.js$/.test(file)), "the page's third-party modules are part of it");
  for (const file of files) {
    const response = await withDeadline(fetch(new URL(`/${file}`, host.origin)), 10000, `no answer for ${file}`);
    assert.equal(response.status, 200, file);
    assert.ok(Buffer.from(await response.arrayBuffer()).equals(readFileSync(join(publicDir, file))), `${file} as shipped`);
  }
});

test("the installed program answers the page's requests from its own root", async () => {
  client = await new TestFrontEnd(host.cometdUrl, host.session).open(host.token);
  const project = await openProject(client);
  assert.ok(resolve(project).startsWith(join(prefix, "demo") + sep), `the installed demo project is open: ${project}`);
  const { result } = await client.call("UiConfiguration", "getLayoutNames", { projectPath: project });
  assert.deepEqual(result, { result: ["Overview", "Analysis", "Reports"] });
});
