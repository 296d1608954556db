import { beforeEach, describe, expect, it } from "vitest";
import type { HotkeyBinding, Settings, TavikError } from "../../src/lib/types";
import { FALLBACK, resetSettingsStore, useSettings, withDefaults } from "../../src/store/useSettings";
import { installStandIn } from "../support/standin.mjs";

const store = () => useSettings.getState();
const flush = () => new Promise((resolve) => setTimeout(resolve, 0));
const refusal = (message: string): TavikError => ({ kind: "database", message, retryable: false, hint: null });

beforeEach(() => resetSettingsStore());

async function loaded(options: Parameters<typeof installStandIn>[1] = {}) {
  const standIn = installStandIn(window, options);
  await store().load();
  standIn.calls.length = 0;
  return standIn;
}

describe("load", () => {
  it("fills what the document lacks, one level deep, and keeps what it has, null included", async () => {
    const standIn = installStandIn(window);
    const document = standIn.defaultSettings();
    delete document.appearance;
    delete document.general.hide_on_blur;
    delete document.providers.xai;
    document.listen.screen_target = { kind: "named", pattern: "Slides" };
    document.extra = { kept: true };
    standIn.state.settings = document;

    await store().load();
    const { settings, hotkeys, info, loading, error } = store();
    expect(settings?.appearance).toEqual(FALLBACK.appearance);
    expect(settings?.general.hide_on_blur).toBe(false);
    expect(settings?.providers).not.toHaveProperty("xai");
    expect(settings?.providers.groq.fast_model).toBe("llama-3.1-8b-instant");
    expect(settings?.listen.answer_mode).toBeNull();
    expect(settings?.listen.screen_target).toEqual({ kind: "named", pattern: "Slides" });
    expect(settings).toMatchObject({ version: 2, extra: { kept: true } });
    expect(hotkeys.map((binding) => binding.action)).toEqual(["toggleOverlay", "killSwitch"]);
    expect(info?.version).toBe("0.1.0");
    expect({ loading, error }).toEqual({ loading: false, error: null });
    expect(standIn.calls.map((call) => call.cmd).sort()).toEqual(["app_info", "get_hotkeys", "get_settings"]);
  });

  it("keeps nothing of a load whose application information fails", async () => {
    const standIn = installStandIn(window);
    standIn.failNext("app_info", "the shell went away");
    await store().load();
    expect(store()).toMatchObject({
      settings: null,
      hotkeys: [],
      info: null,
      loading: false,
      error: { kind: "internal", message: "the shell went away" },
    });
  });
});

describe("the desktop's capabilities", () => {
  const capabilities = (transparency: boolean) => ({
    contentProtection: false,
    skipTaskbar: true,
    transparency,
    platform: "linux",
  });

  it("takes a change announced by the back end into the application information", async () => {
    await loaded();
    store().receiveCapabilities(capabilities(false));
    expect(store().info?.capabilities.transparency).toBe(false);
    expect(store().info?.version).toBe("0.1.0");
  });

  it("keeps a change announced while the application information was read, over that older answer", async () => {
    const standIn = installStandIn(window);
    standIn.hold("app_info");
    const loading = store().load();
    await flush();
    store().receiveCapabilities(capabilities(false));
    standIn.release("app_info");
    await loading;
    expect(store().info?.capabilities.transparency).toBe(false);
  });
});

describe("saving", () => {
  it("does nothing before the first load", async () => {
    const standIn = installStandIn(window);
    await store().patch("general", { hide_on_blur: true });
    expect(standIn.calls).toEqual([]);
    expect(store().settings).toBeNull();
  });

  it("shows a change at once, then the document as the back end stored it, with the bindings read again", async () => {
    const standIn = await loaded();
    const stored = { ...standIn.defaultSettings() };
    stored.general = { ...stored.general, session_idle_timeout_minutes: 1 };
    standIn.answerNext("update_settings", stored);
    standIn.hold("update_settings");

    const saving = store().patch("general", { session_idle_timeout_minutes: 0 });
    expect(store().settings?.general.session_idle_timeout_minutes).toBe(0);
    expect(store().saving).toBe(true);
    standIn.release("update_settings");
    await saving;

    expect(store().settings?.general.session_idle_timeout_minutes).toBe(1);
    expect(store().saving).toBe(false);
    expect(standIn.calls.map((call) => call.cmd)).toEqual(["update_settings", "get_hotkeys"]);
    expect(standIn.calls[0]?.args.settings).toMatchObject({ general: { session_idle_timeout_minutes: 0 } });
  });

  it("puts the previous document back and keeps the error when the save is refused", async () => {
    const standIn = await loaded();
    const before = store().settings;
    standIn.failNext("update_settings", refusal("Local database error: disk full"));
    await store().patch("privacy", { microphone_enabled: true });
    expect(store().settings).toBe(before);
    expect(store().error?.message).toBe("Local database error: disk full");
    expect(store().saving).toBe(false);
  });

  it("carries the first change in the second save when two patches follow each other", async () => {
    const standIn = await loaded();
    standIn.hold("update_settings");
    const first = store().patch("general", { hide_on_blur: true });
    const second = store().patch("privacy", { screen_capture_enabled: true });
    standIn.release("update_settings");
    await Promise.all([first, second]);
    const sent = standIn.calls.filter((call) => call.cmd === "update_settings").map((call) => call.args.settings);
    expect(sent[1]).toMatchObject({ general: { hide_on_blur: true }, privacy: { screen_capture_enabled: true } });
    expect(store().settings).toMatchObject({ general: { hide_on_blur: true }, privacy: { screen_capture_enabled: true } });
  });

  it("never shows a document the back end never stored when two overlapping saves are both refused", async () => {
    const standIn = await loaded();
    const storedBefore = store().settings;
    standIn.failNext("update_settings", refusal("Local database error: locked"));
    standIn.failNext("update_settings", refusal("Local database error: locked"));
    standIn.hold("update_settings");
    const first = store().patch("general", { hide_on_blur: true });
    const second = store().patch("appearance", { opacity: 0.5 });
    standIn.release("update_settings");
    await Promise.all([first, second]);
    expect(store().settings).toBe(storedBefore);
    expect(store().error).not.toBeNull();
  });

  it("reports a stored save as done when only the bindings cannot be read afterwards", async () => {
    const standIn = await loaded();
    const bindings = store().hotkeys;
    standIn.failNext("get_hotkeys", "the shell went away");
    await store().patch("general", { hide_on_blur: true });
    expect(store().settings?.general.hide_on_blur).toBe(true);
    expect(store().error).toBeNull();
    expect(store().saving).toBe(false);
    expect(store().hotkeys).toBe(bindings);
    expect(standIn.state.settings.general.hide_on_blur).toBe(true);
  });
});

describe("reset and pushed documents", () => {
  it("shows exactly the back end's default document after a reset, with the bindings read again", async () => {
    const standIn = await loaded({ settings: { ...installStandIn(window).defaultSettings(), extra: 1 } });
    await store().reset();
    expect(store().settings).toEqual(standIn.defaultSettings());
    expect(standIn.calls.map((call) => call.cmd)).toEqual(["reset_settings", "get_hotkeys"]);
  });

  it("changes only saving and error when a reset fails", async () => {
    const standIn = await loaded();
    const before = store().settings;
    standIn.failNext("reset_settings", refusal("Local database error: locked"));
    await store().reset();
    expect(store().settings).toBe(before);
    expect(store()).toMatchObject({ saving: false, error: { message: "Local database error: locked" } });
  });

  it("shows a pushed document gap-filled and leaves the bindings and the error alone", async () => {
    const standIn = await loaded();
    const bindings: HotkeyBinding[] = store().hotkeys;
    const failure = refusal("Local database error: locked");
    useSettings.setState({ error: failure });
    const pushed = standIn.defaultSettings() as Partial<Settings>;
    delete pushed.hotkeys;
    store().receive(pushed as Settings);
    expect(store().settings?.hotkeys).toEqual(FALLBACK.hotkeys);
    expect(store().hotkeys).toBe(bindings);
    expect(store().error).toBe(failure);
  });

  it("shows a pushed document that arrives while a save is unanswered until that save answers", async () => {
    const standIn = await loaded();
    standIn.hold("update_settings");
    const saving = store().patch("general", { hide_on_blur: true });
    store().receive(withDefaults(standIn.defaultSettings() as Settings));
    await flush();
    expect(store().settings?.general.hide_on_blur).toBe(false);
    standIn.release("update_settings");
    await saving;
    expect(store().settings?.general.hide_on_blur).toBe(true);
  });
});
