// A real nginx in front of the host program, as a user puts one: Debian's nginx, started by
// the test on a free loopback port with the remote-access guide's own configuration (read from
// docs/remote.md), in a scratch folder of its own. Everything it writes stays there.

import { spawn, execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import net from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { waitUntil, withDeadline } from "./orlix.mjs";

const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..", "..");

export function findNginx() {
  if (process.env.NGINX) return existsSync(process.env.NGINX) ? process.env.NGINX : null;
  for (const path of ["/usr/sbin/nginx", "/usr/local/sbin/nginx"]) if (existsSync(path)) return path;
  try {
    return execFileSync("sh", ["-c", "command -v nginx"], { encoding: "utf8" }).trim() || null;
  } catch {
    return null;
  }
}

function guideText() {
  return readFileSync(join(repoRoot, "docs", "remote.md"), "utf8");
}

// The guide's fenced ```nginx blocks, in order: what goes into http {}, the server {} block,
// and the location that keeps the sub-path.
export function guideBlocks() {
  return [...guideText().matchAll(/```nginx\n([\s\S]*?)```/g)].map((m) => m[1]);
}

// The guide's `orlix serve` commands, in order, each as its words after "serve" (lines joined
// where they end in "\", quotes taken off).
export function guideCommands() {
  return [...guideText().matchAll(/^ *```(\w*)\n([\s\S]*?)^ *```$/gm)]
    .filter((m) => m[1] === "")
    .map((m) => m[2].replace(/\\\n\s*/g, " ").trim())
    .filter((command) => command.startsWith("orlix serve "))
    .map((command) => command.split(/\s+/).slice(2).map((word) => word.replace(/^"(.*)"$/, "$1")));
}

// A guide command's options without those a test sets itself (where it listens, its token,
// the project it serves, the browser it does not open).
export function withoutTestOwnOptions(words) {
  const own = new Set(["--port", "--token-file", "--project"]);
  const kept = [];
  for (let i = 0; i < words.length; ++i) {
    if (own.has(words[i])) ++i;
    else if (words[i] !== "--no-browser") kept.push(words[i]);
  }
  return kept;
}

// The server block with `location` in place of its location of the same path.
export function withLocation(serverBlock, location) {
  const path = location.match(/^location (\S+) \{/m)[1];
  const start = serverBlock.indexOf(`  location ${path} {`);
  const end = serverBlock.indexOf("\n  }\n", start) + "\n  }\n".length;
  if (start < 0 || end < start) throw new Error(`the server block has no location ${path}`);
  const indented = location.trimEnd().replace(/^/gm, "  ");
  return `${serverBlock.slice(0, start)}${indented}\n${serverBlock.slice(end)}`;
}

// A self-signed certificate for `name`, valid for a day, in a scratch folder of its own.
export function certificateFor(name) {
  const dir = mkdtempSync(join(tmpdir(), "dashboard-nginx-cert-"));
  const certificate = join(dir, "cert.pem");
  const key = join(dir, "key.pem");
  execFileSync(
    "openssl",
    ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", `/CN=${name}`, "-addext", `subjectAltName=DNS:${name}`, "-keyout", key, "-out", certificate],
    { stdio: "ignore" },
  );
  return { certificate, key, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

export function freePort() {
  return new Promise((resolvePort, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolvePort(port));
    });
  });
}

function portOpen(port) {
  return new Promise((resolveOpen) => {
    const socket = net.connect(port, "127.0.0.1");
    socket.once("connect", () => {
      socket.destroy();
      resolveOpen(true);
    });
    socket.once("error", () => resolveOpen(false));
  });
}

export class Nginx {
  // `httpBlock` goes into http {}; 8765 in the blocks is replaced by the host program's port.
  // `serverBlock` is the guide's whole server {} block, which listens on a free loopback port
  // instead of 443 with `tls` (a certificate and its key) in place of the guide's, or the
  // inside of a plain HTTP server {} block. `port`: where it listens (none: a free one).
  static async start({ executable, httpBlock, serverBlock, upstreamPort, tls, port }) {
    const prefix = mkdtempSync(join(tmpdir(), "dashboard-nginx-"));
    port ??= await freePort();
    const upstream = (text) => text.replaceAll("8765", String(upstreamPort));
    const server = /^server \{/m.test(serverBlock)
      ? serverBlock
          .replace(/listen 443 ssl;/, `listen 127.0.0.1:${port} ssl;`)
          .replace(/ssl_certificate +\S+;/, `ssl_certificate ${tls.certificate};`)
          .replace(/ssl_certificate_key +\S+;/, `ssl_certificate_key ${tls.key};`)
      : `server {\n  listen 127.0.0.1:${port};\n${serverBlock}}\n`;
    const config = `
worker_processes 1;
daemon off;
pid ${prefix}/nginx.pid;
error_log ${prefix}/error.log warn;
# Old workers give up their WebSocket connections soon after a reload.
worker_shutdown_timeout 2s;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path ${prefix}/body;
  proxy_temp_path ${prefix}/proxy;
  fastcgi_temp_path ${prefix}/fastcgi;
  uwsgi_temp_path ${prefix}/uwsgi;
  scgi_temp_path ${prefix}/scgi;
${upstream(httpBlock)}
${upstream(server)}
}
`;
    const file = join(prefix, "nginx.conf");
    writeFileSync(file, config);
    const child = spawn(executable, ["-p", prefix, "-c", file], { stdio: ["ignore", "pipe", "pipe"] });
    const nginx = new Nginx(child, prefix, file, executable, port);
    await waitUntil(() => portOpen(port) || !nginx.running, 10000, "nginx did not start listening");
    if (!nginx.running) throw new Error(`nginx ended at once:\n${nginx.output}`);
    return nginx;
  }

  #child;
  #output = "";
  #exited;

  constructor(child, prefix, file, executable, port) {
    this.#child = child;
    this.prefix = prefix;
    this.file = file;
    this.executable = executable;
    this.port = port;
    this.running = true;
    child.stdout.on("data", (chunk) => (this.#output += chunk));
    child.stderr.on("data", (chunk) => (this.#output += chunk));
    this.#exited = new Promise((done) =>
      child.on("exit", () => {
        this.running = false;
        done();
      }),
    );
  }

  get output() {
    const log = join(this.prefix, "error.log");
    return this.#output + (existsSync(log) ? readFileSync(log, "utf8") : "");
  }

  // New workers with the same configuration; the old ones finish and go.
  reload() {
    execFileSync(this.executable, ["-p", this.prefix, "-c", this.file, "-s", "reload"], { stdio: "ignore" });
  }

  async stop() {
    if (this.running) {
      this.#child.kill("SIGTERM");
      await withDeadline(this.#exited, 10000, "nginx did not stop").catch(() => this.#child.kill("SIGKILL"));
    }
    rmSync(this.prefix, { recursive: true, force: true });
  }
}
