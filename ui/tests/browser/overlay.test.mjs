// The overlay in a real browser: a streamed answer, its links, the auto-height, the keyboard shortcuts,
// the transcript panel and the capture-test marker. The stand-in plays the back end; the window's height
// follows the overlay's resize requests as the desktop shell would.

import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { installStandIn } from "../support/standin.mjs";
import { BOUNDED, OVERLAY, openWindow, RESULTS, standInCalls, useBrowser } from "./harness.mjs";

const env = useBrowser();

const MAGENTA = "rgb(255, 0, 255)";

/** @typedef {import("playwright-core").Page} Page */

/**
 * An overlay window with the stand-in, its panel on screen.
 * @param {import("../support/standin.mjs").StandInOptions} [options]
 */
async function openOverlay(options = {}) {
  const opened = await openWindow(env.browser, OVERLAY, { label: "overlay", ...options });
  await opened.page.goto(env.server.url);
  await opened.page.getByTestId("privacy-state").waitFor();
  return { ...opened, prompt: opened.page.getByRole("textbox", { name: "Ask Tavik" }) };
}

/** Lets the page lay out, notify its observers and paint twice, so that whatever was going to happen has. */
const settleFrames = (/** @type {Page} */ page) =>
  page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));

/** The window takes the height the overlay last asked for, as the desktop shell does. */
async function followResize(/** @type {Page} */ page) {
  await settleFrames(page);
  const height = await page.evaluate(() => /** @type {any} */ (window).__TAVIK_STANDIN__.state.overlayHeight);
  await page.setViewportSize({ width: OVERLAY.width, height });
}

/** @param {Page} page @returns {Promise<{ cmd: string, args: Record<string, unknown> }[]>} */
const calls = (page) => page.evaluate(() => /** @type {any} */ (window).__TAVIK_STANDIN__.calls);

/** The id the stand-in gave the `n`th question (from 1), once it has been asked. */
async function turnId(/** @type {Page} */ page, n = 1) {
  await page.waitForFunction((count) => /** @type {any} */ (window).__TAVIK_STANDIN__.state.turnIds.length >= count, n);
  return page.evaluate((at) => /** @type {any} */ (window).__TAVIK_STANDIN__.state.turnIds[at], n - 1);
}

/**
 * Streams an answer as the back end does: started, the pieces a few milliseconds apart, then completed.
 * @param {Page} page @param {string} id @param {string[]} pieces
 */
function streamAnswer(page, id, pieces) {
  return page.evaluate(
    async ({ id, pieces }) => {
      const standIn = /** @type {any} */ (window).__TAVIK_STANDIN__;
      standIn.emit("tavik:turn", {
        type: "started",
        turnId: id,
        sessionId: "00000000-0000-4000-8000-00000000aaaa",
        provider: "groq",
        model: "openai/gpt-oss-120b",
        contextSources: ["question", "conversation"],
        redactions: ["email"],
        droppedMessages: 1,
        questionTruncated: false,
        estimatedPromptTokens: 1830,
      });
      for (const text of pieces) {
        standIn.emit("tavik:turn", { type: "delta", turnId: id, text });
        await new Promise((resolve) => setTimeout(resolve, 5));
      }
      const whole = pieces.join("");
      standIn.emit("tavik:turn", {
        type: "completed",
        turnId: id,
        text: whole,
        stopReason: "stop",
        usage: { promptTokens: 1830, completionTokens: 410, totalTokens: 2240 },
      });
    },
    { id, pieces },
  );
}

/** Cuts `text` into pieces of a few words, as a provider streams it. */
const pieces = (/** @type {string} */ text) => text.match(/[\s\S]{1,40}/g) ?? [];

const PLAN_LIST = Array.from({ length: 24 }, (_, n) => `- Step ${n + 1} of the rollout`).join("\n");
const COMPARISON = `Here is how the two plans compare:

| Plan | Price | Support |
|------|------:|---------|
| Basic | $5 | Community |
| Pro | $15 | Priority[^1] |

- [x] ~~Trial~~ included
- [ ] Annual billing

${PLAN_LIST}

Read more at https://example.com/plans or [the terms](javascript:window.__followed=true).

[^1]: Priority answers arrive within one working day.
`;

describe("the overlay", () => {
  test("streams an answer with a table and a footnote, keeping its newest line in view", BOUNDED, async () => {
    const { context, page, problems, prompt } = await openOverlay();
    try {
      await prompt.fill("Compare the plans");
      await prompt.press("Enter");
      assert.equal(await prompt.inputValue(), "", "the prompt empties before the back end answers");
      const id = await turnId(page);
      await page.getByText("Thinking…").waitFor();

      const streaming = streamAnswer(page, id, pieces(COMPARISON));
      const answer = page.locator("article .answer");
      await answer.locator("table").waitFor();
      assert.match((await answer.getAttribute("class")) ?? "", /stream-caret/);
      await streaming;
      await page.getByText("2.2K tokens").waitFor();
      assert.doesNotMatch((await answer.getAttribute("class")) ?? "", /stream-caret/);

      const table = await answer.locator("table").evaluate((element) =>
        [...element.querySelectorAll("tr")].map((row) => [...row.children].map((cell) => cell.textContent)),
      );
      assert.deepEqual(table, [
        ["Plan", "Price", "Support"],
        ["Basic", "$5", "Community"],
        ["Pro", "$15", "Priority1"],
      ]);
      assert.equal(await answer.locator("del").textContent(), "Trial");
      assert.equal(await answer.locator('input[type="checkbox"]:checked').count(), 1);
      await answer.getByText("Priority answers arrive within one working day.").waitFor();
      const label = await answer.getByRole("heading", { name: "Footnotes" }).boundingBox();
      assert.ok(label && label.width <= 1 && label.height <= 1, "the footnotes' label is for assistive technology only");

      const area = await page.locator("article").first().evaluate((article) => {
        const box = /** @type {HTMLElement} */ (article.parentElement);
        return { top: box.scrollTop, room: box.clientHeight, content: box.scrollHeight, outer: box.offsetHeight };
      });
      assert.ok(area.outer <= 524, "the conversation area stops growing at 524 px");
      const panel = await page.getByTestId("overlay-panel").boundingBox();
      const footer = await page.locator("footer").boundingBox();
      assert.equal(panel?.height, 620, "the panel stops at 620 px");
      assert.ok(footer && panel && footer.y + footer.height <= panel.y + panel.height, "the status bar stays in the panel");
      assert.ok(area.content > area.room, "the answer is taller than the area");
      assert.ok(Math.abs(area.top + area.room - area.content) <= 1, `scrolled to the bottom: ${JSON.stringify(area)}`);

      await page.getByRole("button", { name: "openai/gpt-oss-120b" }).click();
      await page.getByText("What was sent").waitFor();
      await followResize(page);
      await page.screenshot({ path: join(RESULTS, "overlay-answer-end.png"), omitBackground: true });
      await page.locator("article").first().evaluate((article) => {
        /** @type {HTMLElement} */ (article.parentElement).scrollTop = 0;
      });
      await page.screenshot({ path: join(RESULTS, "overlay-answer-start.png"), omitBackground: true });
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("opens web links outside, scrolls to footnotes in place and follows no other address", BOUNDED, async () => {
    const { context, page, problems, prompt } = await openOverlay();
    try {
      await page.evaluate(() => {
        /** @type {any} */ (window).__sameDocument = true;
      });
      await prompt.fill("Where are the plans?");
      await prompt.press("Enter");
      await streamAnswer(page, await turnId(page), [COMPARISON]);
      const answer = page.locator("article .answer");
      await answer.locator("table").waitFor();

      const script = answer.getByRole("link", { name: "the terms" });
      assert.equal(await script.getAttribute("href"), "");
      await script.click();
      await answer.getByRole("link", { name: "https://example.com/plans" }).click();

      const area = page.locator("article").first().locator("xpath=..");
      await area.evaluate((box) => {
        box.scrollTop = 0;
      });
      await answer.locator("a[data-footnote-ref]").click();
      await settleFrames(page);
      const footnote = await page.evaluate(() => {
        const note = /** @type {HTMLElement} */ (document.querySelector("section.footnotes li"));
        const box = /** @type {HTMLElement} */ (document.querySelector("article")?.parentElement);
        const noteTop = note.getBoundingClientRect().top;
        const boxRect = box.getBoundingClientRect();
        return { inView: noteTop >= boxRect.top - 1 && noteTop < boxRect.bottom, scrolled: box.scrollTop > 0 };
      });
      assert.deepEqual(footnote, { inView: true, scrolled: true });

      const after = await page.evaluate(() => ({
        same: /** @type {any} */ (window).__sameDocument === true,
        followed: /** @type {any} */ (window).__followed === true,
        hash: location.hash,
        opened: /** @type {any} */ (window).__TAVIK_STANDIN__.shellCalls,
      }));
      assert.deepEqual(after, {
        same: true,
        followed: false,
        hash: "",
        opened: [{ op: "openUrl", arg: "https://example.com/plans" }],
      });
      assert.equal(context.pages().length, 1, "no other browsing context was opened");
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("sizes the window to the panel: changes under 2 px are ignored, 620 px is the most", BOUNDED, async () => {
    const { context, page, problems } = await openOverlay();
    try {
      const panel = page.getByTestId("overlay-panel");
      const sent = async () =>
        (await calls(page)).filter((call) => call.cmd === "resize_overlay").map((call) => call.args.height);
      await settleFrames(page);
      const natural = await panel.evaluate((element) => /** @type {HTMLElement} */ (element).offsetHeight);
      assert.deepEqual(await sent(), [natural], "the whole panel, its border included");

      /** @param {string} height */
      const grow = async (height) => {
        await panel.evaluate((element, value) => {
          element.style.minHeight = value;
        }, height);
        await settleFrames(page);
      };
      await grow(`${natural + 1}px`);
      assert.deepEqual(await sent(), [natural]);
      await grow(`${natural + 2}px`);
      assert.deepEqual(await sent(), [natural, natural + 2]);
      await grow("1000px");
      assert.deepEqual(await sent(), [natural, natural + 2, 620]);
      await grow("");
      assert.deepEqual(await sent(), [natural, natural + 2, 620, natural]);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  // Whatever moves is repainted: were the thread to shift by a fraction of a pixel and back at each key, every
  // keystroke would repaint the whole window, and quick typing would fall behind until Enter waited for it.
  test("typing moves nothing outside the prompt, even while it is measured, at text sizes between pixels", BOUNDED, async () => {
    for (const fontScale of [1.2, 1.4]) {
      const settings = installStandIn({}).defaultSettings();
      settings.appearance.font_scale = fontScale;
      const { context, page, problems, prompt } = await openOverlay({ settings });
      try {
        await prompt.fill("Compare the plans");
        await prompt.press("Enter");
        await streamAnswer(page, await turnId(page), pieces(COMPARISON));
        await page.getByText("2.2K tokens").waitFor();
        await settleFrames(page);

        // Where the thread and the status bar are, laid out as the page stands at that moment.
        const places = `(() => {
          const top = (selector) => Element.prototype.getBoundingClientRect.call(document.querySelector(selector)).top;
          return [top("article"), top("footer")];
        })()`;
        const before = await page.evaluate(places);
        // From here on, every reading of the prompt's height notes where they were when it was read.
        await page.evaluate(`(() => {
          const read = Object.getOwnPropertyDescriptor(Element.prototype, "scrollHeight").get;
          window.__placesWhileMeasured = [];
          Object.defineProperty(Element.prototype, "scrollHeight", {
            configurable: true,
            get() {
              if (this instanceof HTMLTextAreaElement) window.__placesWhileMeasured.push(${places});
              return read.call(this);
            },
          });
        })()`);
        await prompt.pressSequentially("Which is cheaper?");
        await settleFrames(page);

        const seen = /** @type {number[][]} */ (await page.evaluate("window.__placesWhileMeasured"));
        assert.ok(seen.length >= 17, `the prompt was measured at each key (${seen.length} times)`);
        for (const during of seen) assert.deepEqual(during, before, `text size ${fontScale}`);
        assert.deepEqual(await page.evaluate(places), before);
        assert.deepEqual(problems, []);
      } finally {
        await context.close();
      }
    }
  });

  test("the keyboard shortcuts", BOUNDED, async () => {
    const { context, page, problems, prompt } = await openOverlay();
    try {
      const newCalls = async (/** @type {number} */ since) => (await calls(page)).slice(since);
      const screenSwitch = page.getByRole("button", { name: "Screen" });
      const ask = (/** @type {string} */ question, includeScreen = false) => ({
        cmd: "ask",
        args: { question, includeScreen },
      });
      const allowScreenReading = async () => {
        await page.evaluate(() => {
          const standIn = /** @type {any} */ (window).__TAVIK_STANDIN__;
          standIn.state.settings.privacy.screen_capture_enabled = true;
          standIn.emit("settings:changed", standIn.state.settings);
        });
        await page.waitForFunction(() => !document.querySelector('button[title^="Turn on screen reading"]'));
      };
      /** @type {{ name: string, fill?: string, before?: () => Promise<void>, keys: string[],
       *           made: { cmd: string, args: Record<string, unknown> }[], left: string, turns?: number }[]} */
      const steps = [
        { name: "Enter asks", fill: "First", keys: ["Enter"], made: [ask("First")], left: "" },
        { name: "Shift+Enter breaks the line", fill: "a", keys: ["Shift+Enter", "b"], made: [], left: "a\nb" },
        {
          name: "Ctrl+Enter asks, superseding the running turn",
          fill: "Second",
          keys: ["Control+Enter"],
          made: [{ cmd: "cancel_turn", args: {} }, ask("Second")],
          left: "",
        },
        { name: "Esc while busy cancels", fill: "kept", keys: ["Escape"], made: [{ cmd: "cancel_turn", args: {} }], left: "kept" },
        { name: "Esc when idle hides the overlay", keys: ["Escape"], made: [{ cmd: "hide_overlay", args: {} }], left: "kept" },
        {
          name: "Ctrl+Shift+Enter without screen reading does nothing",
          fill: "Third",
          keys: ["Control+Shift+Enter"],
          made: [],
          left: "Third",
        },
        {
          name: "Ctrl+Shift+Enter with screen reading asks with the screen once",
          before: allowScreenReading,
          keys: ["Control+Shift+Enter"],
          // The settings change re-reads the privacy status first.
          made: [{ cmd: "privacy_status", args: {} }, ask("Third", true)],
          left: "",
        },
        { name: "Ctrl+, opens the settings", keys: ["Control+Comma"], made: [{ cmd: "open_settings_window", args: {} }], left: "" },
        { name: "Ctrl+K clears the thread", fill: "draft", keys: ["Control+k"], made: [], left: "draft", turns: 0 },
        {
          name: "Ctrl+N opens a new session and empties the prompt",
          keys: ["Control+n"],
          made: [{ cmd: "new_session", args: {} }],
          left: "",
        },
      ];
      for (const { name, fill, before: prepare, keys, made: expected, left, turns } of steps) {
        const before = (await calls(page)).length;
        if (fill !== undefined) await prompt.fill(fill);
        await prepare?.();
        for (const key of keys) await prompt.press(key);
        await settleFrames(page);
        // The session the back end answered with goes along with every later question; it is not the point here.
        const made = (await newCalls(before))
          .filter((call) => call.cmd !== "resize_overlay")
          .map(({ cmd, args: { sessionId: _session, ...args } }) => ({ cmd, args }));
        assert.deepEqual(made, expected, name);
        assert.equal(await prompt.inputValue(), left, `${name}: prompt text`);
        if (turns !== undefined) assert.equal(await page.locator("article").count(), turns, name);
      }
      assert.equal(await screenSwitch.getAttribute("aria-pressed"), "false", "the Screen switch is left off");

      // The prompt grows a line at a time up to 140 px, then scrolls; it shrinks again as lines go.
      const boxHeight = () => prompt.evaluate((element) => element.getBoundingClientRect().height);
      const oneLine = await boxHeight();
      await prompt.press("Shift+Enter");
      assert.equal(await boxHeight(), oneLine * 2);
      await prompt.fill("line\n".repeat(12));
      assert.equal(await boxHeight(), 140);
      assert.ok(await prompt.evaluate((element) => element.scrollHeight > element.clientHeight));
      await prompt.fill("");
      assert.equal(await boxHeight(), oneLine);

      await prompt.fill("Fourth");
      await prompt.press("Enter");
      await page.locator("article").waitFor();
      await prompt.press("Control+Shift+K");
      assert.equal(await page.locator("article").count(), 0, "Ctrl+Shift+K clears like Ctrl+K");
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("shows the live transcript and a failed answer's banner", BOUNDED, async () => {
    const settings = installStandIn({}).defaultSettings();
    settings.privacy.microphone_enabled = true;
    settings.privacy.system_audio_enabled = true;
    const { context, page, problems, prompt } = await openOverlay({ settings });
    try {
      await page.getByRole("button", { name: "Listen", exact: true }).click();
      const panel = page.getByRole("region", { name: "Live transcript" });
      await panel.getByText("LISTENING").waitFor();
      await page.evaluate(() => {
        const standIn = /** @type {any} */ (window).__TAVIK_STANDIN__;
        const heard = (/** @type {number} */ n, /** @type {string} */ source, /** @type {string} */ text, isQuestion = false) =>
          standIn.emit("tavik:listen", {
            type: "transcript",
            id: `line-${n}`,
            source,
            speaker: source === "systemAudio" ? "Them" : "You",
            text,
            isQuestion,
            durationMs: 1800,
            at: "2026-03-01T12:00:00Z",
          });
        heard(1, "systemAudio", "Thanks for joining, everyone.");
        heard(2, "microphone", "Happy to be here.");
        heard(3, "systemAudio", "Can you walk us through the migration timeline?", true);
        standIn.emit("tavik:listen", { type: "speechStarted", source: "microphone" });
      });
      await panel.getByText("HEARING…").waitFor();
      assert.equal(await panel.getByTitle("Recognised as a question — Tavik answers these automatically").count(), 1);

      await prompt.fill("Summarise the call so far");
      await prompt.press("Enter");
      const id = await turnId(page);
      await page.evaluate((turnId) => {
        /** @type {any} */ (window).__TAVIK_STANDIN__.emit("tavik:turn", {
          type: "failed",
          turnId,
          error: {
            kind: "provider_failed",
            message: "Groq returned an error: The model is overloaded",
            retryable: true,
            hint: null,
          },
        });
      }, id);
      const banner = page.getByRole("alert");
      await banner.getByText("Groq returned an error: The model is overloaded").waitFor();
      assert.match((await banner.textContent()) ?? "", /Try again, or check Settings\.Press ↵ to retry\./);

      // Enter on the empty prompt retries the failed question.
      await prompt.press("Enter");
      await turnId(page, 2);
      assert.deepEqual(
        (await calls(page)).filter((call) => call.cmd === "ask").map((call) => call.args.question),
        ["Summarise the call so far", "Summarise the call so far"],
      );
      await page.evaluate(() => {
        const standIn = /** @type {any} */ (window).__TAVIK_STANDIN__;
        standIn.emit("tavik:turn", {
          type: "failed",
          turnId: standIn.state.turnIds[1],
          error: { kind: "cancelled", message: "Cancelled", retryable: false, hint: null },
        });
      });
      await page.getByText("Stopped.").waitFor();
      await followResize(page);
      await page.screenshot({ path: join(RESULTS, "overlay-transcript-error.png"), omitBackground: true });
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("paints the whole window magenta while the capture test's marker is up", BOUNDED, async () => {
    const { context, page, problems, prompt } = await openOverlay();
    try {
      await prompt.fill("kept through the test");
      await settleFrames(page);
      const before = (await standInCalls(page)).length;
      await page.evaluate(() => /** @type {any} */ (window).__TAVIK_STANDIN__.emit("protection:marker", true));
      await page.getByText("Testing screen-capture visibility…").waitFor();
      const marker = await page.evaluate(() => {
        const corners = [
          [0, 0],
          [innerWidth - 1, 0],
          [0, innerHeight - 1],
          [innerWidth - 1, innerHeight - 1],
        ];
        return corners.map(([x, y]) => {
          const element = /** @type {Element} */ (document.elementFromPoint(/** @type {number} */ (x), /** @type {number} */ (y)));
          return getComputedStyle(element).backgroundColor;
        });
      });
      assert.deepEqual(marker, [MAGENTA, MAGENTA, MAGENTA, MAGENTA]);
      const text = page.getByText("Testing screen-capture visibility…");
      assert.equal(await text.evaluate((element) => getComputedStyle(element).color), "rgb(0, 0, 0)");
      assert.equal(await page.getByRole("textbox").count(), 0);
      await page.screenshot({ path: join(RESULTS, "overlay-marker.png") });

      await page.evaluate(() => /** @type {any} */ (window).__TAVIK_STANDIN__.emit("protection:marker", false));
      await prompt.waitFor();
      assert.equal(await prompt.inputValue(), "kept through the test");
      assert.equal(await prompt.evaluate((element) => element === document.activeElement), true);
      await settleFrames(page);
      assert.deepEqual((await standInCalls(page)).slice(before), [], "no resize while the marker was up, none after");
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});
