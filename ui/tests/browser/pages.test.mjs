// The built pages in a real browser, served as the desktop shell serves them, with the stand-in page
// library injected before the page script (or left out, as in an ordinary browser).

import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { BOUNDED, OVERLAY, openWindow as openIn, RESULTS, SETTINGS, standInCalls, useBrowser } from "./harness.mjs";

const env = useBrowser();

/**
 * @param {{ width: number, height: number }} viewport
 * @param {import("../support/standin.mjs").StandInOptions} [standIn]
 */
const openWindow = (viewport, standIn) => openIn(env.browser, viewport, standIn);

describe("built pages", () => {
  test("the page document is served with the content-security policy, and its assets without it", BOUNDED, async () => {
    const page = await fetch(`${env.server.url}/`);
    assert.equal(page.headers.get("content-security-policy"), env.server.policy);
    assert.match(env.server.policy, /script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='; /);
    assert.match(env.server.policy, /frame-ancestors 'none'$/);
    const html = await page.text();
    const script = /src="(\/assets\/[^"]+\.js)"/.exec(html)?.[1];
    assert.ok(script, "the page document names its script");
    const asset = await fetch(`${env.server.url}${script}`);
    assert.equal(asset.headers.get("content-type"), "text/javascript");
    assert.equal(asset.headers.get("content-security-policy"), null);
    await asset.arrayBuffer();
    const unknown = await fetch(`${env.server.url}/no/such/file`);
    assert.equal(unknown.headers.get("content-type"), "text/html");
    await unknown.arrayBuffer();
  });

  test("the overlay boots in its window with the stand-in and follows the privacy state", BOUNDED, async () => {
    const { context, page, problems } = await openWindow(OVERLAY, { label: "overlay" });
    try {
      await page.goto(env.server.url);
      const state = page.getByTestId("privacy-state");
      await state.filter({ hasText: "CLOUD" }).waitFor();
      assert.equal(await page.evaluate(() => document.body.dataset.window), "overlay");
      assert.equal(await page.locator("#boot").count(), 0);
      // The three loads of a start, and the window sized to the panel.
      assert.deepEqual([...new Set(await standInCalls(page))].sort(), [
        "app_info",
        "get_hotkeys",
        "get_settings",
        "listen_status",
        "privacy_status",
        "resize_overlay",
      ]);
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
      await page.goto(env.server.url);
      await page.getByRole("status", { name: "Working" }).waitFor();
      assert.equal(await page.evaluate(() => document.body.dataset.window), "settings");
      assert.equal(await page.getByRole("navigation").count(), 0, "nothing but the spinner while the settings load");

      await page.evaluate(() => /** @type {any} */ (window).__TAVIK_STANDIN__.release("app_info"));
      await page.getByRole("heading", { name: "General" }).waitFor();
      await page.getByText("v0.1.0").waitFor();
      assert.deepEqual([...new Set(await standInCalls(page))].sort(), ["app_info", "get_hotkeys", "get_settings", "listen_status", "privacy_status"]);
      const listeners = await page.evaluate(() =>
        ["settings:changed", "privacy:changed", "tavik:listen"].map((event) =>
          /** @type {any} */ (window).__TAVIK_STANDIN__.listenerCount(event),
        ),
      );
      assert.deepEqual(listeners, [1, 1, 1]);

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
      const before = env.server.requests.length;
      await page.goto(env.server.url);
      await page.getByRole("heading", { name: "This is the dev server, not the app" }).waitFor();
      await page.waitForTimeout(300);

      assert.equal(await page.evaluate(() => document.body.dataset.window), "overlay");
      const reads = await page.evaluate(() => /** @type {any} */ (window).__bridgeReads);
      assert.ok(reads.length > 0 && reads.every((/** @type {number} */ children) => children === 0), `reads: ${reads}`);
      const fetched = env.server.requests.slice(before);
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
      await page.goto(env.server.url);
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
      await page.goto(env.server.url);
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
      await page.goto(env.server.url);
      await page.getByRole("heading", { name: "General" }).waitFor();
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
