// The settings window in a real browser at its opening size: every tab laid out without clipped or
// overlapping text, every control reachable by keyboard alone, and Escape closing the window. Each tab's
// picture is kept under test-artifacts/ for a person to look at.

import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { BOUNDED, OVERLAY, openWindow, SETTINGS, useBrowser } from "./harness.mjs";

const env = useBrowser();
const ARTIFACTS = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "test-artifacts");
before(() => mkdirSync(ARTIFACTS, { recursive: true }));

const TABS = ["General", "AI Models", "Listen", "Privacy", "Keyboard", "Appearance", "Data"];
// What the back end answers today for the two listings it does not route yet.
const NOT_ROUTED = ["audio_devices", "list_readable_windows"];

/** @typedef {import("playwright-core").Page} Page */

/** @param {{ failing?: string[] }} [options] */
async function openSettings({ failing = [] } = {}) {
  const opened = await openWindow(env.browser, SETTINGS, { label: "settings" });
  for (const cmd of failing) {
    await opened.page.addInitScript((name) => {
      const standIn = /** @type {any} */ (window).__TAVIK_STANDIN__;
      // Every call fails, not only the first: a screen asks again each time it is shown.
      const original = standIn.failNext;
      for (let i = 0; i < 20; i += 1) original(name, `Command ${name} not found`);
    }, cmd);
  }
  await opened.page.goto(env.server.url);
  await opened.page.getByRole("heading", { name: "General" }).waitFor();
  return opened;
}

/** Chooses a tab by keyboard: focus on its sidebar button, then Enter. */
async function chooseTab(/** @type {Page} */ page, /** @type {string} */ name) {
  await page.getByRole("button", { name, exact: true }).focus();
  await page.keyboard.press("Enter");
  await page.locator(`nav button[aria-current="page"]`).filter({ hasText: name }).waitFor();
}

/**
 * Text that is cut off by its box, or that runs into other text or a control, anywhere on the page; and
 * whether the page is wider than the window.
 * @param {Page} page
 */
function layoutFaults(page) {
  return page.evaluate(() => {
    /** @type {{ what: string, box: DOMRect }[]} */
    const boxes = [];
    const faults = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = (node.textContent ?? "").trim();
      const parent = /** @type {HTMLElement} */ (node.parentElement);
      if (text === "" || parent.closest("select")) continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      for (const box of range.getClientRects()) if (box.width > 0 && box.height > 0) boxes.push({ what: text, box });
    }
    for (const control of document.querySelectorAll("input, select, button[role=switch]")) {
      boxes.push({ what: `<${control.tagName.toLowerCase()} ${control.getAttribute("aria-label")}>`, box: control.getBoundingClientRect() });
    }
    for (let i = 0; i < boxes.length; i += 1) {
      for (let j = i + 1; j < boxes.length; j += 1) {
        const a = /** @type {{ what: string, box: DOMRect }} */ (boxes[i]).box;
        const b = /** @type {{ what: string, box: DOMRect }} */ (boxes[j]).box;
        const across = Math.min(a.right, b.right) - Math.max(a.left, b.left);
        const down = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
        if (across > 1 && down > 1) faults.push(`overlap: ${boxes[i]?.what} / ${boxes[j]?.what}`);
      }
    }
    for (const element of document.querySelectorAll("body *")) {
      const style = getComputedStyle(element);
      if (style.overflowX === "visible" || element.closest("select") || element.tagName === "INPUT") continue;
      // A deliberate ellipsis carries the whole text as its title.
      if (element.scrollWidth > element.clientWidth + 1 && !element.hasAttribute("title") && style.overflowX !== "auto")
        faults.push(`clipped: ${element.textContent?.slice(0, 60)}`);
    }
    if (document.documentElement.scrollWidth > window.innerWidth) faults.push("the page is wider than the window");
    return faults;
  });
}

/** Every control of the page a person could use, in document order. */
function controls(/** @type {Page} */ page) {
  return page.evaluate(() =>
    [...document.querySelectorAll("button, input, select, textarea, a[href]")]
      .filter((element) => !(/** @type {HTMLButtonElement} */ (element).disabled))
      .map((element, index) => {
        /** @type {HTMLElement} */ (element).dataset.probe = String(index);
        return index;
      }),
  );
}

/**
 * Presses `key` until the focus comes back to where it started, and lists the controls it visited.
 * @param {Page} page @param {string} key @param {number} limit
 */
async function walkFocus(page, key, limit) {
  const probe = () => page.evaluate(() => /** @type {HTMLElement} */ (document.activeElement).dataset?.probe ?? null);
  const start = await probe();
  /** @type {(string | null)[]} */
  const visited = [];
  for (let i = 0; i < limit; i += 1) {
    await page.keyboard.press(key);
    const now = await probe();
    if (now === start) break;
    visited.push(now);
  }
  return visited.filter((entry) => entry !== null).map(Number);
}

describe("the settings window", () => {
  test("every tab fits the window without clipped or overlapping text", { timeout: 60_000 }, async () => {
    const cases = [
      { name: "as the back end answers today", failing: NOT_ROUTED, suffix: "" },
      { name: "with devices and windows listed", failing: [], suffix: "-listed" },
    ];
    for (const { name, failing, suffix } of cases) {
      const { context, page, problems } = await openSettings({ failing });
      try {
        for (const tab of TABS) {
          if (suffix !== "" && tab !== "Listen") continue;
          await chooseTab(page, tab);
          await page.getByRole("heading", { level: 2 }).first().waitFor();
          // The tab before was left scrolled to its end.
          assert.equal(await page.locator("main").evaluate((main) => main.scrollTop), 0, `${tab} opens at its top`);
          if (tab === "Data") await page.getByText("0.1.0", { exact: true }).waitFor();
          if (tab === "Listen" && suffix !== "") await page.getByText("48000 Hz · 2ch").first().waitFor();
          if (tab === "Listen" && suffix === "") await page.getByText("No audio devices were found.").waitFor();
          const file = `settings-${tab.toLowerCase().replace(" ", "-")}${suffix}.png`;
          await page.screenshot({ path: join(ARTIFACTS, file), fullPage: false });
          assert.deepEqual(await layoutFaults(page), [], `${name}: ${tab}`);
          await page.locator("main").evaluate((main) => main.scrollTo(0, main.scrollHeight));
          await page.screenshot({ path: join(ARTIFACTS, file.replace(".png", "-end.png")) });
        }
        assert.deepEqual(problems, [], name);
      } finally {
        await context.close();
      }
    }
  });

  test("a failed first load fills the window with its reason and Try again", BOUNDED, async () => {
    const { context, page, problems } = await openWindow(env.browser, SETTINGS, { label: "settings" });
    try {
      await page.addInitScript(() =>
        /** @type {any} */ (window).__TAVIK_STANDIN__.failNext("get_settings", {
          kind: "database",
          message: "Local database error: database is locked",
          retryable: true,
          hint: null,
        }),
      );
      await page.goto(env.server.url);
      await page.getByRole("button", { name: "Try again" }).waitFor();
      await page.screenshot({ path: join(ARTIFACTS, "settings-not-loaded.png") });
      assert.deepEqual(await layoutFaults(page), []);
      await page.keyboard.press("Tab");
      await page.keyboard.press("Enter");
      await page.getByRole("heading", { name: "General" }).waitFor();
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("keyboard alone reaches every control of every tab, both ways round", { timeout: 60_000 }, async () => {
    const { context, page, problems } = await openSettings({ failing: NOT_ROUTED });
    try {
      for (const tab of TABS) {
        await chooseTab(page, tab);
        const all = await controls(page);
        const start = await page.evaluate(() => Number(/** @type {HTMLElement} */ (document.activeElement).dataset.probe));
        const forward = await walkFocus(page, "Tab", all.length + 3);
        assert.deepEqual([...new Set([start, ...forward])].sort((a, b) => a - b), all, tab);
        const backward = await walkFocus(page, "Shift+Tab", all.length + 3);
        assert.deepEqual(backward, [...forward].reverse(), tab);
      }
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("Space, Enter and Escape work the controls", BOUNDED, async () => {
    const { context, page, problems } = await openSettings({ failing: NOT_ROUTED });
    try {
      const standIn = () => page.evaluate(() => /** @type {any} */ (window).__TAVIK_STANDIN__.state.settings);
      await page.getByRole("switch", { name: "Hide when it loses focus" }).focus();
      await page.keyboard.press("Space");
      await page.waitForFunction(() => /** @type {any} */ (window).__TAVIK_STANDIN__.state.settings.general.hide_on_blur);

      const idle = page.getByRole("spinbutton", { name: "Start a new session after" });
      await idle.focus();
      await page.keyboard.press("Control+A");
      await page.keyboard.type("45");
      await page.keyboard.press("Enter");
      await page.waitForFunction(
        () => /** @type {any} */ (window).__TAVIK_STANDIN__.state.settings.general.session_idle_timeout_minutes === 45,
      );
      assert.equal((await standIn()).general.session_idle_timeout_minutes, 45);

      await chooseTab(page, "Data");
      await page.keyboard.press("Tab");
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Delete all history");
      await page.keyboard.press("Space");
      await page.getByRole("button", { name: "Delete everything" }).waitFor();
      // The asking button is gone: the focus is on the safe answer, and the other is one step back.
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Cancel");
      await page.keyboard.press("Shift+Tab");
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Delete everything");
      await page.keyboard.press("Tab");
      await page.keyboard.press("Enter");
      await page.getByRole("button", { name: "Delete all history" }).waitFor();
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Delete all history");

      // Escape inside a text field closes the window too.
      await chooseTab(page, "Listen");
      await page.getByRole("textbox", { name: "Spoken language" }).focus();
      await page.keyboard.press("Escape");
      const shell = await page.evaluate(() => /** @type {any} */ (window).__TAVIK_STANDIN__.shellCalls);
      assert.deepEqual(shell, [{ op: "closeWindow" }]);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("the overlay takes a saved text size at once and paints its panel opaque at any opacity", BOUNDED, async () => {
    const { context, page, problems } = await openWindow(env.browser, OVERLAY, { label: "overlay" });
    try {
      await page.goto(env.server.url);
      await page.getByTestId("privacy-state").waitFor();
      const look = () =>
        page.evaluate(() => ({
          prompt: getComputedStyle(/** @type {Element} */ (document.querySelector("textarea"))).fontSize,
          panel: getComputedStyle(/** @type {Element} */ (document.querySelector("[data-testid=overlay-panel]"))).backgroundColor,
        }));
      const before = await look();
      assert.equal(before.prompt, "14px");
      // The panel is painted opaque: the window manager, not the page, applies the opacity.
      assert.doesNotMatch(before.panel, / \/ 0?\.\d+\)$/);

      // A save in the settings window reaches the overlay as the stored document.
      await page.evaluate(() => {
        const standIn = /** @type {any} */ (window).__TAVIK_STANDIN__;
        standIn.state.settings.appearance = { ...standIn.state.settings.appearance, opacity: 0.5, font_scale: 1.25 };
        standIn.emit("settings:changed", standIn.state.settings);
      });
      await page.waitForFunction(() => getComputedStyle(/** @type {Element} */ (document.querySelector("textarea"))).fontSize === "17.5px");
      const after = await look();
      assert.equal(after.panel, before.panel);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});
