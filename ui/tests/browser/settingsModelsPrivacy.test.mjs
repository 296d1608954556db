// The settings window's AI Models and Privacy tabs in the built page, with the stand-in page library.

import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { installStandIn } from "../support/standin.mjs";
import { BOUNDED, openWindow as openIn, RESULTS, SETTINGS, useBrowser } from "./harness.mjs";

const env = useBrowser();

/** @param {import("../support/standin.mjs").StandInOptions} [standIn] */
const openSettings = (standIn = {}) => openIn(env.browser, SETTINGS, { label: "settings", ...standIn });

/** The window grown to its content, so one picture shows the whole tab.
 *  @param {import("playwright-core").Page} page @param {string} name */
async function snapshot(page, name) {
  const height = await page.evaluate(() => /** @type {HTMLElement} */ (document.querySelector("main")).scrollHeight);
  await page.setViewportSize({ width: SETTINGS.width, height: Math.max(SETTINGS.height, height) });
  await page.screenshot({ path: join(RESULTS, name) });
  await page.setViewportSize(SETTINGS);
}

/** @param {import("playwright-core").Page} page @param {string} cmd */
const argsOf = (page, cmd) =>
  page.evaluate(
    (name) =>
      /** @type {any} */ (window).__TAVIK_STANDIN__.calls
        .filter((/** @type {any} */ call) => call.cmd === name)
        .map((/** @type {any} */ call) => call.args),
    cmd,
  );

/**
 * The text of an element as the page lays it out, one entry per line on screen.
 * @param {import("playwright-core").Locator} element
 */
const shownLines = (element) =>
  element.evaluate((root) => {
    /** @type {{ top: number, text: string }[]} */
    const lines = [];
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = node.textContent ?? "";
      for (let at = 0; at < text.length; at += 1) {
        const range = document.createRange();
        range.setStart(node, at);
        range.setEnd(node, at + 1);
        const top = Math.round(range.getBoundingClientRect().top);
        const last = lines[lines.length - 1];
        if (last && Math.abs(last.top - top) < 3) last.text += text[at];
        else lines.push({ top, text: text[at] ?? "" });
      }
    }
    return lines.map((line) => line.text);
  });

describe("settings tabs", () => {
  test("long texts break where a reader expects: paths after a folder, the live state's names never", BOUNDED, async () => {
    const folder = "/home/someone-with-a-long-name/Documents/a-folder-with-a-long-name/and-one-more-level/app.tavik.desktop";
    for (const width of [SETTINGS.width, 720]) {
      // A provider on this machine and sources allowed but not listened to: the longest texts of the live state.
      const settings = installStandIn({}).defaultSettings();
      settings.providers.active = "mock";
      settings.privacy.microphone_enabled = true;
      settings.privacy.system_audio_enabled = true;
      const { context, page, problems } = await openSettings({
        settings,
        paths: { databasePath: `${folder}/tavik.db`, logDirectory: `${folder}/logs` },
      });
      try {
        await page.setViewportSize({ width, height: SETTINGS.height });
        await page.goto(env.server.url);
        await page.getByRole("button", { name: "Data" }).click();
        for (const { label, path } of [
          { label: "Database", path: `${folder}/tavik.db` },
          { label: "Logs", path: `${folder}/logs` },
        ]) {
          const shown = page.locator("code", { hasText: path.slice(-12) });
          await shown.waitFor();
          const lines = await shownLines(shown);
          assert.equal(lines.join(""), path, `${label} at ${width} px`);
          assert.ok(lines.length > 1, `${label} at ${width} px fits one line: the case shows nothing`);
          for (const line of lines.slice(0, -1)) assert.ok(line.endsWith("/"), `${label} at ${width} px: ${JSON.stringify(lines)}`);
        }
        if (width === 720) await page.screenshot({ path: join(RESULTS, "settings-data-long-paths.png") });

        await page.getByRole("button", { name: "Privacy" }).click();
        await page.getByText("Local provider — nothing leaves this machine").waitFor();
        for (const row of await page.getByTestId("privacy-row").all()) {
          const [name, state] = [row.locator("span:nth-child(2)"), row.locator("span:nth-child(3)")];
          const lines = await shownLines(name);
          assert.equal(lines.length, 1, `at ${width} px: ${JSON.stringify(lines)}`);
          // Nothing runs past its column into the next.
          const [rowBox, stateBox] = [await row.boundingBox(), await state.boundingBox()];
          assert.ok(rowBox && stateBox && stateBox.x + stateBox.width <= rowBox.x + rowBox.width + 1, `${lines[0]} at ${width} px`);
        }
        if (width === 720) await page.screenshot({ path: join(RESULTS, "settings-privacy-local-provider.png") });
        assert.deepEqual(problems, []);
      } finally {
        await context.close();
      }
    }
  });

  test("AI Models: a key goes in, the model list and the connection come from the provider", BOUNDED, async () => {
    const { context, page, problems } = await openSettings();
    try {
      await page.goto(env.server.url);
      await page.getByRole("button", { name: "AI Models" }).click();
      await page.getByRole("heading", { name: "Provider" }).waitFor();
      await page.getByText("Groq's free tier covers everyday use and is fast enough that the overlay feels local.").waitFor();
      await snapshot(page, "settings-models-no-key.png");

      const key = page.getByLabel("Groq API key");
      await key.fill("gsk_browser");
      await key.press("Enter");
      await page.getByPlaceholder("•••••••• stored").waitFor();
      assert.equal(await key.inputValue(), "");
      assert.deepEqual(await argsOf(page, "set_api_key"), [{ provider: "groq", key: "gsk_browser" }]);

      await page.getByRole("button", { name: "Refresh" }).click();
      await page.getByRole("combobox", { name: "Discovered models" }).waitFor();
      await page.getByRole("button", { name: "Test connection" }).click();
      await page.getByText("Connected").waitFor();

      const modelId = page.getByRole("textbox", { name: "Model ID" });
      await modelId.fill("llama-4");
      await modelId.press("Enter");
      await page.waitForFunction(
        () => /** @type {any} */ (window).__TAVIK_STANDIN__.state.settings.providers.groq.model === "llama-4",
      );
      await snapshot(page, "settings-models.png");

      // A new provider starts a fresh panel: nothing of Groq's test or list is shown under its name.
      await page.getByRole("combobox", { name: "Active provider" }).selectOption("openai_compatible");
      await page.getByRole("heading", { name: "Endpoint authentication" }).waitFor();
      assert.equal(await page.getByText("Connected").count(), 0);
      assert.equal(await page.getByRole("combobox", { name: "Discovered models" }).count(), 0);
      await snapshot(page, "settings-models-compatible.png");
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("Privacy: the live state, a self-test the back end does not offer, and an open log entry", BOUNDED, async () => {
    const sent = new Date(Date.now() - 5 * 60_000).toISOString();
    const { context, page, problems } = await openSettings({
      killSwitchEngaged: true,
      transmissions: [
        {
          id: 2,
          sessionId: null,
          provider: "Groq",
          model: "openai/gpt-oss-120b",
          destination: "api.groq.com:443",
          contextSources: ["screen", "transcript"],
          payloadPreview: "What is the capital of Australia?\n\n[screen] Quarterly report — draft",
          bytesSent: 2304,
          createdAt: sent,
        },
        {
          id: 1,
          sessionId: null,
          provider: "Mock",
          model: "tavik-mock-1",
          destination: "local (no network)",
          contextSources: [],
          payloadPreview: "Hello",
          bytesSent: 5,
          createdAt: sent,
        },
      ],
    });
    try {
      await page.goto(env.server.url);
      await page.evaluate(() =>
        /** @type {any} */ (window).__TAVIK_STANDIN__.failNext(
          "test_content_protection",
          "Command test_content_protection not found",
        ),
      );
      await page.getByRole("button", { name: "Privacy" }).click();
      await page.getByText("Emergency stop is engaged").waitFor();
      assert.equal(await page.getByRole("switch", { name: "Hide the overlay from screen capture" }).isDisabled(), true);
      await page.getByText("Not supported on this platform.").waitFor();

      await page.getByRole("button", { name: "Test now" }).click();
      await page.getByText("Command test_content_protection not found").waitFor();
      await page.evaluate(() =>
        /** @type {any} */ (window).__TAVIK_STANDIN__.answerNext("test_content_protection", {
          protected: false,
          conclusive: false,
          markerRatio: 0,
          detail: "The overlay was not on screen while the marker was up, so the capture proves nothing.",
          caveats: ["Run the test again with the overlay on the monitor you share.", "Some recorders read the screen differently."],
        }),
      );
      await page.getByRole("button", { name: "Test now" }).click();
      await page.getByText("Could not test").waitFor();
      assert.equal(await page.getByText("Command test_content_protection not found").count(), 0);

      await page.getByRole("button", { name: /^api\.groq\.com:443/ }).click();
      await page.getByText("Context: screen, transcript").waitFor();
      assert.equal(await page.getByRole("button", { expanded: true }).count(), 1);
      await snapshot(page, "settings-privacy.png");
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});
