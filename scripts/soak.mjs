#!/usr/bin/env node
// A soak of `orlix serve`: REQUESTS requests ("getLayoutNames" of the demo project, REST) from
// PAGES pages, one outstanding per page, and the server's resident memory before and after.
// Run it after a build of the default preset:
//
//   node scripts/soak.mjs [REQUESTS [PAGES]]      (defaults: 100000, 16)
//
// The first tenth of the requests warms the server up (its allocator and caches); RSS is read
// from /proc after it and at the end. Prints the figures; exits non-zero when a request fails.
import { readFileSync, readdirSync } from "node:fs";
import { TestFrontEnd, openProject } from "../web/test/support/bayeux.mjs";
import { Orlix } from "../web/test/support/orlix.mjs";

const requests = Number(process.argv[2] ?? 100000);
const pages = Number(process.argv[3] ?? 16);

// The server is this process's child.
function serverPid() {
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      if (Number(fields[1]) === process.pid && stat.includes("(orlix)")) return Number(entry);
    } catch {
      // gone meanwhile
    }
  }
  throw new Error("the server process was not found");
}

function rssKiB(pid) {
  const match = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, "utf8"));
  return Number(match[1]);
}

async function drive(clients, project, count) {
  let next = 0;
  const worker = async (client) => {
    while (next < count) {
      next += 1;
      const { error } = await client.call("UiConfiguration", "getLayoutNames", { projectPath: project });
      if (error) throw new Error(`a request failed: ${JSON.stringify(error)}`);
    }
  };
  await Promise.all(clients.map(worker));
}

const host = await Orlix.start();
try {
  const pid = serverPid();
  const clients = [];
  for (let i = 0; i < pages; i += 1) {
    const client = new TestFrontEnd(host.cometdUrl, host.session);
    await client.open(host.token);
    clients.push(client);
  }
  const project = await openProject(clients[0]);
  const startKiB = rssKiB(pid);
  const warmup = Math.floor(requests / 10);
  await drive(clients, project, warmup);
  const warmKiB = rssKiB(pid);
  const started = Date.now();
  await drive(clients, project, requests - warmup);
  const seconds = (Date.now() - started) / 1000;
  const endKiB = rssKiB(pid);
  // The pages' own reply tables grow with every request; only the server's memory counts.
  for (const client of clients) await client.close();
  console.log(`requests: ${requests} from ${pages} pages`);
  console.log(`server RSS: ${(startKiB / 1024).toFixed(1)} MiB at start, ${(warmKiB / 1024).toFixed(1)} MiB after ${warmup}, ` +
    `${(endKiB / 1024).toFixed(1)} MiB after ${requests} (${((endKiB - warmKiB) / 1024).toFixed(1)} MiB over the last ${requests - warmup})`);
  console.log(`rate: ${Math.round((requests - warmup) / seconds)} requests/s`);
} finally {
  await host.stop();
}
