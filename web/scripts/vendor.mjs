// Copies the browser's third-party modules from node_modules into the served folder, so that
// the page loads them from its own server and never from a CDN.
import { cpSync, mkdirSync, readdirSync, rmSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const webDir = join(dirname(fileURLToPath(import.meta.url)), "..");
const vendorDir = join(webDir, "public", "vendor");

// Each package: the folder inside the package to copy from, and which of its files to take.
// The charts come as the library's single-file build, which brings its colour helper along
// (the modular build imports it by a bare name the page's import map would have to know).
const packages = [
  { name: "cometd", files: (name) => name.endsWith(".js") || name === "LICENSE" },
  { name: "chart.js", from: "dist", files: (name) => name === "chart.umd.min.js" },
  { name: "chart.js", files: (name) => name === "LICENSE.md" },
];

rmSync(vendorDir, { recursive: true, force: true });
for (const pkg of packages) {
  const from = join(webDir, "node_modules", pkg.name, pkg.from ?? "");
  const to = join(vendorDir, pkg.name);
  mkdirSync(to, { recursive: true });
  for (const file of readdirSync(from).filter(pkg.files)) {
    cpSync(join(from, file), join(to, file));
  }
}
