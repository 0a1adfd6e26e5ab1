// The start page in headless Chromium against the real application started headless.
// Usage: node start_page_chromium.mjs <app binary> <playwright-core dir> <screenshot path>
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, copyFileSync, writeFileSync, chmodSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createRequire } from "node:module";
import assert from "node:assert/strict";

const [binary, playwrightDir, screenshotPath] = process.argv.slice(2);
const require = createRequire(import.meta.url);
const { chromium } = require(playwrightDir);

const home = mkdtempSync(join(tmpdir(), "corvane-page-"));
const bin = join(home, "install", "bin");
mkdirSync(bin, { recursive: true });
copyFileSync(binary, join(bin, "corvane_backtester"));
chmodSync(join(bin, "corvane_backtester"), 0o755);
writeFileSync(join(bin, "corvane_packaged"), "");

const app = spawn(join(bin, "corvane_backtester"), ["--headless"], {
  env: { ...process.env, HOME: home, LOCALAPPDATA: join(home, "local"), DISPLAY: "" },
  stdio: ["ignore", "ignore", "pipe"],
});
let output = "";
const url = await new Promise((resolve, reject) => {
  const timer = setTimeout(() => reject(new Error("the server did not start:\n" + output)), 60000);
  app.stderr.on("data", (chunk) => {
    output += chunk;
    const match = output.match(/Backend arrancando en (http:\/\/127\.0\.0\.1:\d+\/)/);
    if (match) { clearTimeout(timer); resolve(match[1]); }
  });
  app.on("exit", (code) => reject(new Error("the server ended with " + code + ":\n" + output)));
});

let browser;
try {
  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  const errors = [];
  page.on("pageerror", (err) => errors.push(String(err)));
  await page.goto(url);
  await page.waitForSelector('#health-status[data-state="ok"]', { timeout: 20000 });
  assert.equal(await page.textContent("#app-name"), "Corvane Backtester");
  assert.equal(await page.textContent("#app-version"), "2.8");
  assert.equal(await page.textContent("#health-status"), "en marcha");
  assert.equal(await page.textContent("#bridge-state"), "Navegador");
  const iconLoaded = await page.evaluate(() => document.querySelector("img.logo").naturalWidth > 0);
  assert.ok(iconLoaded, "the icon must load");
  assert.deepEqual(errors, []);
  await page.screenshot({ path: screenshotPath });
  console.log("1 passed, 0 failed");
} finally {
  if (browser) await browser.close();
  app.kill("SIGTERM");
  await new Promise((resolve) => app.on("exit", resolve));
  rmSync(home, { recursive: true, force: true });
}
