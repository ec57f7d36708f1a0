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

// The guide's fenced ```nginx blocks, in order: what goes into http {} and into server {}.
export function guideBlocks() {
  const text = readFileSync(join(repoRoot, "docs", "remote.md"), "utf8");
  return [...text.matchAll(/```nginx\n([\s\S]*?)```/g)].map((m) => m[1]);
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
  // `httpBlock` goes into http {}, `serverBlock` into the one server {}; 8765 in them is
  // replaced by the host program's port.
  static async start({ executable, httpBlock, serverBlock, upstreamPort }) {
    const prefix = mkdtempSync(join(tmpdir(), "dashboard-nginx-"));
    const port = await freePort();
    const upstream = (text) => text.replaceAll("8765", String(upstreamPort));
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
  server {
    listen 127.0.0.1:${port};
${upstream(serverBlock)}
  }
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
