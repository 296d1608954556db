// What every browser test file shares: the built page served from loopback, one Debian Chromium for the
// file, and windows opened with the stand-in page library in place before the page script runs.

import assert from "node:assert/strict";
import { existsSync, mkdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { after, before } from "node:test";
import { fileURLToPath } from "node:url";
import { installStandIn } from "../support/standin.mjs";
import { launchChromium } from "./chromium.mjs";
import { startPageServer } from "./server.mjs";

const UI = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
const DIST = join(UI, "dist");
export const RESULTS = join(UI, "test-results");

// The windows' sizes in logical pixels.
export const OVERLAY = { width: 620, height: 128 };
export const SETTINGS = { width: 940, height: 700 };
export const WAIT_MS = 10_000;
// Bounds each test as a whole, whatever it waits on.
export const BOUNDED = { timeout: 30_000 };

/**
 * Starts the page server and the browser before the file's tests and stops both after them.
 * @returns {{ server: Awaited<ReturnType<typeof startPageServer>>, browser: import("playwright-core").Browser }}
 *   filled in once the file's `before` hook has run
 */
export function useBrowser() {
  const env = /** @type {any} */ ({});
  before(async () => {
    assert.ok(existsSync(join(DIST, "index.html")), "ui/dist is missing: run `npm run build` first");
    mkdirSync(RESULTS, { recursive: true });
    env.server = await startPageServer(DIST);
    env.browser = await launchChromium();
  }, { timeout: 60_000 });

  after(async () => {
    try {
      await env.browser?.close();
    } finally {
      await env.server?.close();
    }
  });
  return env;
}

/**
 * A page in a window of the given size; with `standIn` options the stand-in is in place before the page
 * script runs. Records console errors, page errors and policy violations.
 * @param {import("playwright-core").Browser} browser
 * @param {{ width: number, height: number }} viewport
 * @param {import("../support/standin.mjs").StandInOptions} [standIn]
 */
export async function openWindow(browser, viewport, standIn) {
  const context = await browser.newContext({ viewport, deviceScaleFactor: 1 });
  context.setDefaultTimeout(WAIT_MS);
  const page = await context.newPage();
  /** @type {string[]} */
  const problems = [];
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(`console: ${message.text()}`);
  });
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (event) => {
      console.error(`policy violation: ${event.violatedDirective} ${event.blockedURI}`);
    });
  });
  if (standIn) {
    await page.addInitScript({ content: `(${installStandIn.toString()})(window, ${JSON.stringify(standIn)});` });
  }
  return { context, page, problems };
}

/** @param {import("playwright-core").Page} page */
export const standInCalls = (page) =>
  page.evaluate(() => /** @type {any} */ (window).__TAVIK_STANDIN__.calls.map((/** @type {any} */ c) => c.cmd));
