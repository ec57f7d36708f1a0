// Starts the host program for a test and stops it again. The program's path comes from the
// environment (ORLIX, set by CTest), else the default build folder's.

import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { cpSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before } from "node:test";

const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..", "..");

export const buildDir = process.env.DASHBOARD_BUILD_DIR ?? join(repoRoot, "build", "default");
export const orlixPath = process.env.ORLIX ?? join(buildDir, "bin", "orlix");

export function artefactDir() {
  const dir = join(buildDir, "artefacts");
  mkdirSync(dir, { recursive: true });
  return dir;
}

// Resolves within ms, or rejects with the message.
export function withDeadline(promise, ms, message) {
  let timer;
  const deadline = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${message} (no result within ${ms} ms)`)), ms);
  });
  return Promise.race([promise, deadline]).finally(() => clearTimeout(timer));
}

// Polls until check() gives a truthy value.
export async function waitUntil(check, ms, message) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`${message} (not within ${ms} ms)`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// A new folder under the system's temporary folder, removed when the test process ends.
const scratchFolders = [];
process.on("exit", () => {
  for (const dir of scratchFolders) rmSync(dir, { recursive: true, force: true });
});
export function scratchFolder(prefix) {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  scratchFolders.push(dir);
  return dir;
}

export function writeScript(text) {
  const dir = scratchFolder("dashboard-web-");
  const file = join(dir, "script.lua");
  writeFileSync(file, text);
  return file;
}

// Host-script text that defines ask(make): it makes a future with make() every two seconds
// until one completes and gives that one's value ("(no answer)" after 30 tries), so a script
// does not depend on when the page connects. An answer completes the oldest pending future of
// its name, so every attempt is watched.
export const ASK_UNTIL_ANSWERED = `
local function ask(make)
  local futures = {}
  local function answered()
    for _, f in ipairs(futures) do
      if f.Status == "COMPLETED" then return f end
    end
  end
  for attempt = 1, 30 do
    futures[#futures + 1] = make()
    if host.waitFor(function() return answered() ~= nil end, 2) then
      return answered().Value
    end
  end
  return "(no answer)"
end
`;

// The host keeps a project's run history and saved layouts in the project's folder, so a test
// process serves its own copy of the build's demo project (made on its first start, kept for
// its restarts) unless the test names a project. An installed program serves its own tree's
// demo, which is a scratch folder already.
let demoProject = null;
function demoCopy(args) {
  if (args.some((arg) => arg === "--project" || arg.startsWith("--project="))) return [];
  if (resolve(orlixPath) !== resolve(buildDir, "bin", "orlix")) return [];
  if (demoProject === null) {
    demoProject = join(scratchFolder("dashboard-demo-"), "project");
    cpSync(join(buildDir, "demo", "project"), demoProject, { recursive: true });
  }
  return ["--project", demoProject];
}

// A running `orlix serve`. Its stdout and stderr are kept for failure messages (the token is
// ours, made up for the test, but it is still kept out of what the test prints). A token of
// null passes none: the host's own (--token-file in args, or a random one) is read from its
// link.
export class Orlix {
  static async start(options) {
    const host = new Orlix();
    await host.#launch(options);
    return host;
  }

  // A host for the tests of the suite this is called in: started before them, stopped after
  // them. Its fields are there once the suite's tests run.
  static forSuite(options) {
    const host = new Orlix();
    before(() => host.#launch(options));
    after(() => host.stop());
    return host;
  }

  #child = null;
  #output = "";
  #exited = null;
  #lineWaiters = [];

  constructor() {
    this.token = null;
    this.url = null;
    this.port = 0;
    this.session = "";
  }

  // `launcher`: a command that runs the program (["prlimit", "--nofile=1024:1024", "--"]).
  async #launch({ token = randomBytes(16).toString("hex"), script, args = [], launcher = [] } = {}) {
    if (!existsSync(orlixPath)) throw new Error(`The host program is missing: ${orlixPath}`);
    const argv = ["serve", "--port", "0", "--no-browser", ...(token === null ? [] : ["--token", token]), ...demoCopy(args), ...args];
    if (script) argv.push("--script", script);
    const [command, ...commandArgs] = [...launcher, orlixPath, ...argv];
    const child = spawn(command, commandArgs, { stdio: ["ignore", "pipe", "pipe"], env: { ...process.env } });
    this.#child = child;
    this.token = token;
    const onData = (chunk) => {
      this.#output += chunk.toString();
      for (const waiter of [...this.#lineWaiters]) waiter();
    };
    child.stdout.on("data", onData);
    child.stderr.on("data", onData);
    this.#exited = new Promise((resolveExit) => {
      child.on("exit", (code, signal) => {
        this.exitCode = code;
        this.exitSignal = signal;
        for (const waiter of [...this.#lineWaiters]) waiter();
        resolveExit();
      });
    });
    await this.#waitForUrl();
  }

  get output() {
    return this.token ? this.#output.split(this.token).join("<token>") : this.#output;
  }

  get exited() {
    return this.#exited;
  }

  get running() {
    return this.#child !== null && this.exitCode === undefined;
  }

  // Resolves with the first match of pattern in the program's output.
  waitForOutput(pattern, ms = 15000) {
    return withDeadline(
      new Promise((resolveMatch, rejectMatch) => {
        const check = () => {
          const match = pattern.exec(this.#output);
          if (match) {
            this.#lineWaiters = this.#lineWaiters.filter((w) => w !== check);
            resolveMatch(match);
          } else if (!this.running) {
            this.#lineWaiters = this.#lineWaiters.filter((w) => w !== check);
            rejectMatch(new Error(`orlix ended (${this.exitCode ?? this.exitSignal}) before printing ${pattern}:\n${this.output}`));
          }
        };
        this.#lineWaiters.push(check);
        check();
      }),
      ms,
      `orlix did not print ${pattern}; output so far:\n${this.output}`,
    );
  }

  async #waitForUrl() {
    const match = await this.waitForOutput(/dashboard: (https?:\/\/\S+?:(\d+)\/\S*)/);
    this.url = match[1];
    this.port = Number(match[2]);
    const link = new URL(this.url);
    this.session = link.searchParams.get("session") ?? "";
    this.token ??= link.searchParams.get("token");
    this.origin = link.origin;
    this.cometdUrl = `${this.origin}/cometd`;
  }

  pageUrl({ token = this.token, session = this.session } = {}) {
    const url = new URL("/", this.origin);
    url.searchParams.set("session", session);
    url.searchParams.set("token", token);
    return url.href;
  }

  // Ends the program as a crash would: no orderly stop.
  async kill() {
    if (!this.running) return;
    this.#child.kill("SIGKILL");
    await this.#exited;
  }

  async stop() {
    if (!this.running) return;
    this.#child.kill("SIGTERM");
    try {
      await withDeadline(this.#exited, 10000, "orlix did not stop on SIGTERM");
    } catch {
      this.#child.kill("SIGKILL");
      await this.#exited;
    }
  }
}
