// The built pages in a real browser, served as the desktop shell serves them, with the stand-in page
// library injected before the page script (or left out, as in an ordinary browser).

import assert from "node:assert/strict";
import { existsSync, mkdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { installStandIn } from "../support/standin.mjs";
import { launchChromium } from "./chromium.mjs";
import { startPageServer } from "./server.mjs";

const UI = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
const DIST = join(UI, "dist");
const RESULTS = join(UI, "test-results");

// The windows' sizes in logical pixels.
const OVERLAY = { width: 620, height: 128 };
const SETTINGS = { width: 940, height: 700 };
const WAIT_MS = 10_000;
// Bounds each test as a whole, whatever it waits on.
const BOUNDED = { timeout: 30_000 };

/** @type {Awaited<ReturnType<typeof startPageServer>>} */
let server;
/** @type {import("playwright-core").Browser} */
let browser;

before(async () => {
  assert.ok(existsSync(join(DIST, "index.html")), "ui/dist is missing: run `npm run build` first");
  mkdirSync(RESULTS, { recursive: true });
  server = await startPageServer(DIST);
  browser = await launchChromium();
}, { timeout: 60_000 });

after(async () => {
  try {
    await browser?.close();
  } finally {
    await server?.close();
  }
});

/**
 * A page in a window of the given size; with `standIn` options the stand-in is in place before the page
 * script runs. Records console errors, page errors and policy violations.
 * @param {{ width: number, height: number }} viewport
 * @param {import("../support/standin.mjs").StandInOptions} [standIn]
 */
async function openWindow(viewport, standIn) {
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
const standInCalls = (page) =>
  page.evaluate(() => /** @type {any} */ (window).__TAVIK_STANDIN__.calls.map((/** @type {any} */ c) => c.cmd));

describe("built pages", () => {
  test("the page document is served with the content-security policy, and its assets without it", BOUNDED, async () => {
    const page = await fetch(`${server.url}/`);
    assert.equal(page.headers.get("content-security-policy"), server.policy);
    assert.match(server.policy, /script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='; /);
    assert.match(server.policy, /frame-ancestors 'none'$/);
    const html = await page.text();
    const script = /src="(\/assets\/[^"]+\.js)"/.exec(html)?.[1];
    assert.ok(script, "the page document names its script");
    const asset = await fetch(`${server.url}${script}`);
    assert.equal(asset.headers.get("content-type"), "text/javascript");
    assert.equal(asset.headers.get("content-security-policy"), null);
    await asset.arrayBuffer();
    const unknown = await fetch(`${server.url}/no/such/file`);
    assert.equal(unknown.headers.get("content-type"), "text/html");
    await unknown.arrayBuffer();
  });

  test("the overlay boots in its window with the stand-in and follows the privacy state", BOUNDED, async () => {
    const { context, page, problems } = await openWindow(OVERLAY, { label: "overlay" });
    try {
      await page.goto(server.url);
      const state = page.getByTestId("privacy-state");
      await state.filter({ hasText: "Groq" }).waitFor();
      assert.equal(await page.evaluate(() => document.body.dataset.window), "overlay");
      assert.equal(await page.locator("#boot").count(), 0);
      assert.deepEqual(await standInCalls(page), ["privacy_status"]);
      assert.equal(await page.evaluate(() => /** @type {any} */ (window).__TAVIK_STANDIN__.listenerCount("privacy:changed")), 1);

      const look = await page.evaluate(() => {
        const body = getComputedStyle(document.body);
        return { fill: body.backgroundColor, overflow: body.overflow, wide: document.documentElement.scrollWidth };
      });
      assert.deepEqual(look, { fill: "rgba(0, 0, 0, 0)", overflow: "hidden", wide: OVERLAY.width });
      await page.screenshot({ path: join(RESULTS, "overlay.png"), omitBackground: true });

      await page.evaluate(() => {
        const standIn = /** @type {any} */ (window).__TAVIK_STANDIN__;
        standIn.state.killSwitchEngaged = true;
        standIn.emit("privacy:changed", standIn.privacyStatus());
      });
      await state.filter({ hasText: "Stopped" }).waitFor();
      await page.screenshot({ path: join(RESULTS, "overlay-stopped.png"), omitBackground: true });
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("the settings window boots in its window with the stand-in", BOUNDED, async () => {
    const { context, page, problems } = await openWindow(SETTINGS, { label: "settings" });
    try {
      await page.addInitScript(() => /** @type {any} */ (window).__TAVIK_STANDIN__.hold("app_info"));
      await page.goto(server.url);
      await page.getByRole("heading", { name: "About" }).waitFor();
      assert.equal(await page.evaluate(() => document.body.dataset.window), "settings");
      assert.equal(await page.getByText("0.1.0").count(), 0, "nothing is shown before the answer arrives");

      await page.evaluate(() => /** @type {any} */ (window).__TAVIK_STANDIN__.release("app_info"));
      await page.getByText("0.1.0").waitFor();
      assert.deepEqual(await standInCalls(page), ["app_info"]);

      const look = await page.evaluate(() => {
        const probe = document.createElement("div");
        probe.style.backgroundColor = "var(--color-void)";
        document.body.append(probe);
        const voidColour = getComputedStyle(probe).backgroundColor;
        probe.remove();
        return { fill: getComputedStyle(document.body).backgroundColor, voidColour };
      });
      assert.equal(look.fill, look.voidColour);
      await page.screenshot({ path: join(RESULTS, "settings.png") });
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("outside the desktop shell the page shows the not-in-shell notice and makes no call", BOUNDED, async () => {
    const { context, page, problems } = await openWindow(SETTINGS);
    try {
      // Every look for the page library after the first render would be a call being attempted.
      await page.addInitScript(() => {
        /** @type {number[]} */
        const reads = [];
        /** @type {any} */ (window).__bridgeReads = reads;
        Object.defineProperty(window, "__TAVIK__", {
          configurable: true,
          get() {
            reads.push(document.getElementById("root")?.childElementCount ?? 0);
            return undefined;
          },
        });
      });
      const before = server.requests.length;
      await page.goto(server.url);
      await page.getByRole("heading", { name: "This is the dev server, not the app" }).waitFor();
      await page.waitForTimeout(300);

      assert.equal(await page.evaluate(() => document.body.dataset.window), "overlay");
      const reads = await page.evaluate(() => /** @type {any} */ (window).__bridgeReads);
      assert.ok(reads.length > 0 && reads.every((/** @type {number} */ children) => children === 0), `reads: ${reads}`);
      const fetched = server.requests.slice(before);
      assert.ok(
        // The browser asks for a favicon by itself; everything else is the page's own files.
        fetched.every((path) => /^\/(favicon\.ico)?$/.test(path) || /^\/assets\/index-[\w-]+\.(js|css)$/.test(path)),
        `requests: ${fetched}`,
      );
      await page.screenshot({ path: join(RESULTS, "not-in-shell.png") });
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("the boot marker stays on screen when the page script does not load", BOUNDED, async () => {
    const { context, page } = await openWindow(OVERLAY, { label: "overlay" });
    try {
      await page.route(/\/assets\/.*\.js$/, (route) => route.abort());
      await page.goto(server.url);
      await page.getByText("Tavik is starting…").waitFor();
      await page.getByText("If this message stays on screen, the interface script failed to load.").waitFor();
      await page.screenshot({ path: join(RESULTS, "boot-marker.png") });
    } finally {
      await context.close();
    }
  });

  test("the policy keeps an inline script from running", BOUNDED, async () => {
    const { context, page, problems } = await openWindow(OVERLAY, { label: "overlay" });
    try {
      await page.goto(server.url);
      await page.getByTestId("privacy-state").waitFor();
      const ran = await page.evaluate(() => {
        const script = document.createElement("script");
        script.textContent = "window.__inlineRan = true;";
        document.head.append(script);
        return /** @type {any} */ (window).__inlineRan === true;
      });
      assert.equal(ran, false);
      assert.ok(problems.some((problem) => problem.includes("script-src")), `problems: ${problems}`);
    } finally {
      await context.close();
    }
  });

  test("the stylesheet's shared rules hold in the page", BOUNDED, async () => {
    const { context, page, problems } = await openWindow(SETTINGS, { label: "settings" });
    try {
      await page.emulateMedia({ colorScheme: "light" });
      await page.goto(server.url);
      await page.getByRole("heading", { name: "About" }).waitFor();
      await page.evaluate(() => {
        const main = /** @type {HTMLElement} */ (document.querySelector("main"));
        main.insertAdjacentHTML(
          "afterbegin",
          `<button id="kit-button" class="no-drag kit-button kit-button-subtle">Save</button>
           <input id="kit-input" class="kit-input w-48 font-mono text-[12px]" aria-label="Model">
           <input id="plain-input" class="kit-input" aria-label="Base URL">
           <span id="dot" class="kit-dot kit-dot-live animate-pulse-dot"></span>
           <p id="copyable" class="selectable">copy me</p>`,
        );
      });
      const styles = (/** @type {string} */ selector) =>
        page.evaluate((sel) => {
          const element = /** @type {HTMLElement} */ (document.querySelector(sel));
          const style = getComputedStyle(element);
          return {
            outline: `${style.outlineStyle} ${style.outlineWidth} ${style.outlineOffset}`,
            width: style.width,
            fontSize: style.fontSize,
            fontFamily: style.fontFamily,
            border: style.borderTopColor,
            select: style.userSelect,
            animation: style.animationDuration,
          };
        }, selector);

      // The page stays dark whatever the system's colour scheme.
      const body = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      assert.notEqual(body, "rgba(0, 0, 0, 0)");
      assert.notEqual(body, "rgb(255, 255, 255)");

      await page.click("#kit-button");
      assert.match((await styles("#kit-button")).outline, /^none /, "a mouse click shows no ring");
      await page.focus("#kit-input");
      await page.keyboard.press("Shift+Tab");
      assert.equal((await styles("#kit-button")).outline, "solid 2px 2px");
      // The ring's colour eases in with the button's 100 ms colour transition.
      await page.waitForFunction(() => {
        const probe = document.createElement("div");
        probe.style.color = "var(--color-accent)";
        document.body.append(probe);
        const accent = getComputedStyle(probe).color;
        probe.remove();
        return getComputedStyle(/** @type {Element} */ (document.activeElement)).outlineColor === accent;
      });

      await page.focus("#plain-input");
      const field = await styles("#plain-input");
      assert.match(field.outline, /^none /);
      assert.match(field.border, /color-mix|oklab|oklch/);
      assert.equal(field.fontSize, "13px");

      const sized = await styles("#kit-input");
      assert.deepEqual([sized.width, sized.fontSize], ["192px", "12px"], "the caller's classes win");
      assert.match(sized.fontFamily, /monospace/);

      assert.equal((await styles("#kit-button")).select, "none");
      assert.equal((await styles("#copyable")).select, "text");
      assert.equal((await styles("#dot")).animation, "1.3s");
      await page.emulateMedia({ reducedMotion: "reduce" });
      assert.equal((await styles("#dot")).animation, "1e-06s");
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});
