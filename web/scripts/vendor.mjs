// Copies the browser's third-party modules from node_modules into the served folder, so that
// the page loads them from its own server and never from a CDN.
//
// Each package goes into a folder named with its version (vendor/NAME-VERSION/), which the
// server lets browsers keep for a year: a new version is a new address. The page's import map
// (index.html) names these folders; test/preload.test.mjs checks that it names the installed
// versions. The Bayeux client's sixteen modules are bundled into one, so that the page fetches
// one file for it instead of a chain of imports.
import { execFileSync } from "node:child_process";
import { cpSync, mkdirSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const webDir = join(dirname(fileURLToPath(import.meta.url)), "..");
const vendorDir = join(webDir, "public", "vendor");

export function versionOf(name) {
  return JSON.parse(readFileSync(join(webDir, "node_modules", name, "package.json"), "utf8")).version;
}

export function vendorFolderOf(name) {
  return `${name}-${versionOf(name)}`;
}

// Each package: the folder inside the package to copy from, which of its files to take, and
// the module to bundle, if any. The charts come as the library's single-file build, which
// brings its colour helper along.
const packages = [
  { name: "cometd", files: (file) => file === "LICENSE", bundle: "cometd.js" },
  { name: "chart.js", from: "dist", files: (file) => file === "chart.umd.min.js" },
  { name: "chart.js", files: (file) => file === "LICENSE.md" },
];

function vendor() {
  rmSync(vendorDir, { recursive: true, force: true });
  for (const pkg of packages) {
    const from = join(webDir, "node_modules", pkg.name, pkg.from ?? "");
    const to = join(vendorDir, vendorFolderOf(pkg.name));
    mkdirSync(to, { recursive: true });
    for (const file of readdirSync(from).filter(pkg.files)) {
      cpSync(join(from, file), join(to, file));
    }
    if (pkg.bundle) {
      // Debian's esbuild command (scripts/setup.sh installs it).
      execFileSync(
        "esbuild",
        [join(from, pkg.bundle), "--bundle", "--format=esm", "--minify", "--legal-comments=eof", "--log-level=warning", `--outfile=${join(to, pkg.bundle)}`],
        { stdio: "inherit" },
      );
    }
  }
}

if (process.argv[1] === fileURLToPath(import.meta.url)) vendor();
