import { act, fireEvent, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it } from "vitest";
import { NO_COMPOSITING_HINT, OPACITY_HINT } from "../../src/components/settings/sections/Appearance";
import { windowOptions } from "../../src/components/settings/sections/ScreenTargetPicker";
import type { CaptureTarget, Settings, TavikError, WindowSummary } from "../../src/lib/types";
import { installStandIn } from "../support/standin.mjs";
import { chooseTab, deferCommand, freshStores, mountSettings, settle } from "./settingsWindow";

beforeEach(freshStores);

const defaults = () => installStandIn(window).defaultSettings();
const refusal = (message: string): TavikError => ({ kind: "invalid_input", message, retryable: false, hint: null });
const NOT_FOUND = (cmd: string) => `Command ${cmd} not found`;
const field = (name: string) => screen.getByRole("textbox", { name }) as HTMLInputElement;

describe("answers to the reads a screen makes when shown", () => {
  // Each row: the tab, the command, the late answer, the fresh one, texts of the fresh answer, the late
  // answer's mark, and a heading of the tab.
  it.each<[string, string, unknown, unknown, string[], string, string]>([
    [
      "Data",
      "usage_summary",
      { requests: 999, promptTokens: 1, completionTokens: 1, totalTokens: 2 },
      { requests: 7, promptTokens: 1200, completionTokens: 123456, totalTokens: 124656 },
      ["7", "1.2K", "123K"],
      "999",
      "Usage",
    ],
    [
      "Listen",
      "audio_devices",
      [{ source: "microphone", name: "Old headset", sampleRate: 16000, channels: 1 }],
      [{ source: "systemAudio", name: "Speakers", sampleRate: 48000, channels: 2 }],
      ["Speakers", "48000 Hz · 2ch"],
      "Old headset",
      "Devices",
    ],
    [
      "Listen",
      "list_readable_windows",
      [{ appName: "old", title: "gone", isFocused: false }],
      [{ appName: "editor", title: "notes.txt", isFocused: true }],
      ["editor — notes.txt"],
      "old — gone",
      "Listening",
    ],
  ])("%s drops a %s answer that comes after another tab was chosen", async (tab, cmd, late, fresh, shown, gone, heading) => {
    await mountSettings();
    const pending = deferCommand(cmd);
    await chooseTab(tab);
    await chooseTab("General");
    await chooseTab(tab);
    expect(pending).toHaveLength(2);
    await act(async () => pending[1]?.resolve(fresh));
    await act(async () => pending[0]?.resolve(late));
    expect(screen.getByRole("heading", { name: heading })).toBeTruthy();
    for (const text of shown) expect(screen.getByText(text)).toBeTruthy();
    expect(screen.queryByText(gone)).toBeNull();
  });

  it.each<[string, string, unknown]>([
    ["the call not routed", "audio_devices", NOT_FOUND("audio_devices")],
    ["no device", "audio_devices", []],
  ])("Devices with %s says no audio devices were found", async (_name, cmd, answer) => {
    await mountSettings({}, "Listen", (standIn) =>
      typeof answer === "string" ? standIn.failNext(cmd, answer) : standIn.answerNext(cmd, answer),
    );
    expect(screen.getByText("No audio devices were found.")).toBeTruthy();
  });

  it("Usage shows dashes while the figures load or when the call failed, and a fresh install's zeros", async () => {
    await mountSettings({}, "Data", (standIn) => standIn.failNext("usage_summary", NOT_FOUND("usage_summary")));
    const figures = () => screen.getAllByText(/^(—|\d+)$/).slice(0, 3).map((node) => node.textContent);
    expect(figures()).toEqual(["—", "—", "—"]);
    await chooseTab("General");
    await chooseTab("Data");
    expect(figures()).toEqual(["0", "0", "0"]);
  });
});

describe("the Listen screen", () => {
  it.each<[string, boolean, boolean, boolean]>([
    ["both capture switches off", false, false, true],
    ["system audio on", true, false, false],
    ["the microphone on", false, true, false],
  ])("with %s, the no-source banner shows only when nothing can be heard", async (_name, system, microphone, banner) => {
    const settings = defaults();
    settings.privacy.system_audio_enabled = system;
    settings.privacy.microphone_enabled = microphone;
    await mountSettings({ settings }, "Listen");
    expect(screen.queryByText("No audio source is turned on") !== null).toBe(banner);
  });

  it("greys out Only answer questions while Answer automatically is off, keeping its value", async () => {
    const { sent } = await mountSettings({}, "Listen");
    const only = screen.getByRole("switch", { name: "Only answer questions" });
    await userEvent.click(screen.getByRole("switch", { name: "Answer automatically" }));
    await settle();
    expect(only).toHaveProperty("disabled", true);
    expect(only.getAttribute("aria-checked")).toBe("true");
    const saves = sent("update_settings").length;
    await userEvent.click(only);
    expect(sent("update_settings")).toHaveLength(saves);
  });

  it("shows Automatic for no answer mode and saves null for it, a mode's name otherwise", async () => {
    const { standIn } = await mountSettings({}, "Listen");
    const mode = screen.getByRole("combobox", { name: "Answer mode" }) as HTMLSelectElement;
    expect(mode.value).toBe("auto");
    await userEvent.selectOptions(mode, "Coding");
    await settle();
    expect(standIn.state.settings.listen.answer_mode).toBe("coding");
    await userEvent.selectOptions(mode, "Automatic");
    await settle();
    expect(standIn.state.settings.listen.answer_mode).toBeNull();
  });

  it("says so when the sound server did not answer, instead of no devices, and lists them once a look again is answered", async () => {
    const unanswered: TavikError = {
      kind: "platform",
      message: "Desktop integration failed: the sound server did not answer in time, so the audio devices could not be listed",
      retryable: false,
      hint: null,
    };
    await mountSettings({}, "Listen", (standIn) => standIn.failNext("audio_devices", unanswered));
    expect(screen.getByText(unanswered.message)).toBeTruthy();
    expect(screen.queryByText("No audio devices were found.")).toBeNull();

    const pending = deferCommand("audio_devices");
    await userEvent.click(screen.getByRole("button", { name: "Look again" }));
    expect(screen.getByText("Looking for audio devices…")).toBeTruthy();
    await act(async () =>
      pending[0]?.resolve([{ source: "systemAudio", name: "Speakers", sampleRate: 48000, channels: 2 }]),
    );
    expect(screen.getByText("Speakers")).toBeTruthy();
    expect(screen.queryByText(unanswered.message)).toBeNull();
  });

  it("offers a look again under an empty device list, which lists the devices there are now", async () => {
    await mountSettings({}, "Listen", (standIn) => standIn.answerNext("audio_devices", []));
    expect(screen.getByText("No audio devices were found.")).toBeTruthy();

    const pending = deferCommand("audio_devices");
    await userEvent.click(screen.getByRole("button", { name: "Look again" }));
    expect(screen.getByText("Looking for audio devices…")).toBeTruthy();
    await act(async () =>
      pending[0]?.resolve([{ source: "microphone", name: "Desk Microphone", sampleRate: 16000, channels: 1 }]),
    );
    expect(screen.getByText("Desk Microphone")).toBeTruthy();
    expect(screen.getByText("16000 Hz · 1ch")).toBeTruthy();
    expect(screen.queryByText("No audio devices were found.")).toBeNull();
    expect(screen.queryByRole("button", { name: "Look again" })).toBeNull();
  });

  it("shows the speech sensitivity with one decimal", async () => {
    const settings = defaults();
    settings.listen.speech_sensitivity = 3;
    await mountSettings({ settings }, "Listen");
    expect(screen.getByText("3.0")).toBeTruthy();
  });
});

describe("the window picker", () => {
  const windows: WindowSummary[] = [
    { appName: "editor", title: "notes.txt", isFocused: true },
    { appName: "", title: "Untitled window of a program without a name", isFocused: false },
    { appName: "browser", title: "A very long page title that goes on well past forty characters", isFocused: false },
    { appName: "viewer", title: `${"x".repeat(20)} ${"y".repeat(30)}`, isFocused: false },
  ];

  it("offers the two fixed targets, then each window by its app name, or its title when it has none", () => {
    expect(windowOptions(windows)).toEqual([
      { value: "lastActive", label: "Last active window" },
      { value: "fullScreen", label: "Whole screen" },
      { value: "editor", label: "editor — notes.txt" },
      {
        value: "Untitled window of a program without a name",
        label: "Window — Untitled window of a program without a…",
      },
      { value: "browser", label: "browser — A very long page title that goes on…" },
      // No space late enough in the first 40 characters: cut after the 40th.
      { value: "viewer", label: `viewer — ${"x".repeat(20)} ${"y".repeat(19)}…` },
    ]);
  });

  it.each<[string, CaptureTarget, string, string | null]>([
    ["the last active window", { kind: "lastActive" }, "lastActive", null],
    ["the whole screen", { kind: "fullScreen" }, "fullScreen", null],
    ["a listed window", { kind: "named", pattern: "editor" }, "editor", "editor"],
    ["a name no window has", { kind: "named", pattern: "slides" }, "lastActive", "slides"],
  ])("with %s saved, the list and the name field show what is saved", async (_name, target, option, pattern) => {
    const settings = defaults();
    settings.listen.screen_target = target;
    await mountSettings({ settings }, "Listen", (standIn) => standIn.answerNext("list_readable_windows", windows));
    expect((screen.getByRole("combobox", { name: "Window to read" }) as HTMLSelectElement).value).toBe(option);
    expect(screen.queryByRole("textbox", { name: "Window name to match" })?.getAttribute("value") ?? null).toBe(pattern);
  });

  it("pins a window without an app name by its title, and the name field edits the pattern", async () => {
    const { standIn } = await mountSettings({}, "Listen", (standIn) =>
      standIn.answerNext("list_readable_windows", windows),
    );
    await userEvent.selectOptions(screen.getByRole("combobox", { name: "Window to read" }), "Window — Untitled window of a program without a…");
    await settle();
    expect(standIn.state.settings.listen.screen_target).toEqual({
      kind: "named",
      pattern: "Untitled window of a program without a name",
    });

    await userEvent.clear(field("Window name to match"));
    await userEvent.type(field("Window name to match"), "{Enter}");
    await settle();
    expect(standIn.state.settings.listen.screen_target).toEqual({ kind: "named", pattern: "" });
  });

  it("ignores a failure of its first read but shows one of Refresh, keeping the list", async () => {
    const { standIn } = await mountSettings({}, "Listen", (standIn) =>
      standIn.failNext("list_readable_windows", NOT_FOUND("list_readable_windows")),
    );
    const picker = screen.getByRole("combobox", { name: "Window to read" });
    expect(within(picker).getAllByRole("option")).toHaveLength(2);
    expect(screen.queryByText(NOT_FOUND("list_readable_windows"))).toBeNull();

    const refresh = screen.getByRole("button", { name: "Refresh" });
    await userEvent.click(refresh);
    await settle();
    expect(within(picker).getAllByRole("option")).toHaveLength(3);

    standIn.failNext("list_readable_windows", refusal("Screen reading is not available."));
    await userEvent.click(refresh);
    await settle();
    expect(screen.getByText("Screen reading is not available.")).toBeTruthy();
    expect(within(picker).getAllByRole("option")).toHaveLength(3);

    await userEvent.click(refresh);
    await settle();
    expect(screen.queryByText("Screen reading is not available.")).toBeNull();
  });
});

describe("the shortcut editor", () => {
  it("formats the saved shortcuts for the platform and checks nothing when the text is unchanged", async () => {
    const { sent } = await mountSettings({}, "Keyboard");
    expect(screen.getByText("Ctrl + Space")).toBeTruthy();
    expect(screen.getByText("Ctrl + Alt + K")).toBeTruthy();
    const summon = field("Summon Tavik");
    await userEvent.click(summon);
    await userEvent.tab();
    await userEvent.type(summon, "X{Backspace}{Enter}");
    expect(sent("validate_hotkey")).toEqual([]);
  });

  it("puts the saved text back under the back end's message when the shortcut is refused", async () => {
    const { standIn, sent } = await mountSettings({}, "Keyboard");
    standIn.failNext("validate_hotkey", refusal("`Ctrl+Q+` is not a valid shortcut."));
    const stop = field("Emergency stop");
    await userEvent.clear(stop);
    await userEvent.type(stop, "Ctrl+Q+{Enter}");
    await settle();
    expect(sent("validate_hotkey")).toEqual([{ accelerator: "Ctrl+Q+" }]);
    expect(stop.value).toBe("CommandOrControl+Alt+K");
    expect(screen.getByText("`Ctrl+Q+` is not a valid shortcut.").className).toContain("text-danger");
    expect(sent("update_settings")).toEqual([]);

    // A later commit that passes clears the message and saves.
    await userEvent.clear(stop);
    await userEvent.type(stop, "commandorcontrol+alt+k");
    await userEvent.tab();
    await settle();
    expect(screen.queryByText("`Ctrl+Q+` is not a valid shortcut.")).toBeNull();
    expect(standIn.state.settings.hotkeys.kill_switch).toBe("commandorcontrol+alt+k");
    expect(stop.value).toBe("commandorcontrol+alt+k");
  });

  it.each<[string, string | null, string]>([
    ["the binding's problem", "Already used by Summon Tavik.", "Already used by Summon Tavik."],
    ["a stock text when the problem is not named", null, "Not registered."],
  ])("shows a shortcut the back end could not register with %s", async (_name, problem, shown) => {
    await mountSettings({}, "Keyboard", (standIn) =>
      standIn.answerNext("get_hotkeys", [
        { action: "toggleOverlay", accelerator: "CommandOrControl+Space", registered: true, problem: null },
        { action: "killSwitch", accelerator: "CommandOrControl+Alt+K", registered: false, problem },
      ]),
    );
    expect(screen.getByText(shown).className).toContain("text-warn");
  });
});

describe("the General and Appearance screens", () => {
  it("saves a cleared idle timeout as nothing and puts the stored minutes back", async () => {
    const { sent } = await mountSettings();
    const idle = screen.getByRole("spinbutton", { name: "Start a new session after" }) as HTMLInputElement;
    await userEvent.clear(idle);
    await userEvent.tab();
    expect(sent("update_settings")).toEqual([]);
    expect(idle.value).toBe("30");
  });

  it("saves each slider step and shows the value as a percentage", async () => {
    const { standIn, sent } = await mountSettings({}, "Appearance");
    const text = screen.getByRole("slider", { name: "Text size" });
    fireEvent.change(text, { target: { value: "1.05" } });
    fireEvent.change(text, { target: { value: "1.1" } });
    await settle();
    expect(sent("update_settings").map((args) => (args.settings as Settings).appearance.font_scale)).toEqual([1.05, 1.1]);
    expect(standIn.state.settings.appearance.font_scale).toBeCloseTo(1.1);
    expect(screen.getByText("110%")).toBeTruthy();
    expect(screen.getByText("92%")).toBeTruthy();
  });
});

describe("the opacity row", () => {
  const capabilities = (transparency: boolean) => ({
    contentProtection: false,
    skipTaskbar: true,
    transparency,
    platform: "linux",
  });
  const opacityOf = (args: Record<string, unknown>) => (args.settings as Settings).appearance.opacity;

  it("is off and says why while no compositing desktop runs, and follows one that starts and stops", async () => {
    const { standIn, sent } = await mountSettings({}, "Appearance", (standIn) =>
      standIn.answerNext("app_info", {
        version: "0.1.0",
        capabilities: capabilities(false),
        databasePath: "/home/tester/tavik.db",
        logDirectory: "/home/tester/logs",
      }),
    );
    const opacity = screen.getByRole("slider", { name: "Overlay opacity" }) as HTMLInputElement;
    expect(opacity.disabled).toBe(true);
    expect(screen.getByText(NO_COMPOSITING_HINT)).toBeTruthy();
    expect(screen.queryByText(OPACITY_HINT)).toBeNull();
    expect((screen.getByRole("slider", { name: "Text size" }) as HTMLInputElement).disabled).toBe(false);

    act(() => standIn.emit("capabilities:changed", capabilities(true)));
    await settle();
    expect(opacity.disabled).toBe(false);
    expect(screen.getByText(OPACITY_HINT)).toBeTruthy();
    fireEvent.change(opacity, { target: { value: "0.45" } });
    await settle();
    expect(sent("update_settings").map(opacityOf)).toEqual([0.45]);

    act(() => standIn.emit("capabilities:changed", capabilities(false)));
    await settle();
    expect(opacity.disabled).toBe(true);
    expect(screen.getByText("45%")).toBeTruthy();
  });
});

describe("deleting all history", () => {
  const used = { requests: 12, promptTokens: 500, completionTokens: 40, totalTokens: 540 };

  it("asks once more, says when the history is gone and shows the emptied figures", async () => {
    const { standIn, sent } = await mountSettings({ usage: used }, "Data");
    expect(screen.getByText("12")).toBeTruthy();
    await userEvent.click(screen.getByRole("button", { name: "Delete all history" }));
    await userEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(sent("clear_all_history")).toEqual([]);

    standIn.hold("clear_all_history");
    await userEvent.click(screen.getByRole("button", { name: "Delete all history" }));
    await userEvent.click(screen.getByRole("button", { name: "Delete everything" }));
    expect(sent("clear_all_history")).toEqual([{}]);
    // Under way: asking again waits for the answer.
    expect(screen.getByText("Deleting…")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Delete all history" }) as HTMLButtonElement).disabled).toBe(true);

    act(() => standIn.release("clear_all_history"));
    await settle();
    expect(screen.getByRole("status").textContent).toBe("History deleted.");
    expect(screen.queryByText("12")).toBeNull();
    expect(screen.getAllByText(/^(—|\d+)$/).slice(0, 3).map((node) => node.textContent)).toEqual(["0", "0", "0"]);
    expect((screen.getByRole("button", { name: "Delete all history" }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("says what did not finish when the history is gone but the file was not tidied up, with the emptied figures", async () => {
    const { standIn } = await mountSettings({ usage: used }, "Data");
    const unfinished =
      "The history was deleted, but the write-ahead log could not be truncated (database is busy), so deleted " +
      "text may remain on disk until the next deletion.";
    standIn.state.deletionUnfinished = unfinished;
    await userEvent.click(screen.getByRole("button", { name: "Delete all history" }));
    await userEvent.click(screen.getByRole("button", { name: "Delete everything" }));
    await settle();

    expect(screen.getByRole("status").textContent).toBe(unfinished);
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.queryByText(/Could not delete/)).toBeNull();
    expect(screen.queryByText("12")).toBeNull();
    expect(screen.getAllByText(/^(—|\d+)$/).slice(0, 3).map((node) => node.textContent)).toEqual(["0", "0", "0"]);
  });

  it("says that a failed deletion failed, with the back end's reason, and keeps the figures", async () => {
    const { standIn } = await mountSettings({ usage: used }, "Data");
    standIn.failNext("clear_all_history", refusal("Local database error: busy"));
    await userEvent.click(screen.getByRole("button", { name: "Delete all history" }));
    await userEvent.click(screen.getByRole("button", { name: "Delete everything" }));
    await settle();

    expect(screen.getByRole("alert").textContent).toBe("Could not delete the history: Local database error: busy");
    expect(screen.queryByText("History deleted.")).toBeNull();
    expect(screen.getByText("12")).toBeTruthy();

    // Another tab drops a question left open; the outcome goes with the screen.
    await userEvent.click(screen.getByRole("button", { name: "Delete all history" }));
    await chooseTab("General");
    await chooseTab("Data");
    expect(screen.queryByRole("button", { name: "Delete everything" })).toBeNull();
    expect(screen.queryByRole("alert")).toBeNull();
  });
});
