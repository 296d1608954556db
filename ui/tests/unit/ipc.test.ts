import { beforeEach, describe, expect, it } from "vitest";
import * as ipc from "../../src/lib/ipc";
import { toTavikError } from "../../src/lib/types";
import { installStandIn } from "../support/standin.mjs";

type Case = [string, () => Promise<unknown>, string, Record<string, unknown>];

// Every wrapper, the command it names and the argument object that reaches the back end.
const CALLS: Case[] = [
  ["ask", () => ipc.ask({ question: "Why?" }), "ask", { question: "Why?" }],
  [
    "ask with every key",
    () => ipc.ask({ question: "Why?", sessionId: "s1", mode: "coding", style: "instant", includeScreen: true }),
    "ask",
    { question: "Why?", sessionId: "s1", mode: "coding", style: "instant", includeScreen: true },
  ],
  ["cancelTurn", () => ipc.cancelTurn(), "cancel_turn", {}],
  ["currentSession", () => ipc.currentSession(), "current_session", {}],
  ["newSession", () => ipc.newSession(), "new_session", {}],
  ["newSession with a mode", () => ipc.newSession("study"), "new_session", { mode: "study" }],
  ["listSessions", () => ipc.listSessions(), "list_sessions", {}],
  ["listSessions with a limit", () => ipc.listSessions(5), "list_sessions", { limit: 5 }],
  ["sessionMessages", () => ipc.sessionMessages("s1"), "session_messages", { sessionId: "s1" }],
  ["renameSession", () => ipc.renameSession("s1", "Plan"), "rename_session", { sessionId: "s1", title: "Plan" }],
  ["deleteSession", () => ipc.deleteSession("s1"), "delete_session", { sessionId: "s1" }],
  ["endSession", () => ipc.endSession("s1"), "end_session", { sessionId: "s1" }],
  ["getSettings", () => ipc.getSettings(), "get_settings", {}],
  ["resetSettings", () => ipc.resetSettings(), "reset_settings", {}],
  ["getHotkeys", () => ipc.getHotkeys(), "get_hotkeys", {}],
  ["validateHotkey", () => ipc.validateHotkey("Alt+K"), "validate_hotkey", { accelerator: "Alt+K" }],
  ["keyStatuses", () => ipc.keyStatuses(), "key_statuses", {}],
  ["setApiKey", () => ipc.setApiKey("groq", "gsk_x"), "set_api_key", { provider: "groq", key: "gsk_x" }],
  ["clearApiKey", () => ipc.clearApiKey("xai"), "clear_api_key", { provider: "xai" }],
  ["unlockKeyring", () => ipc.unlockKeyring(), "unlock_keyring", {}],
  ["testProvider", () => ipc.testProvider(), "test_provider", {}],
  ["testProvider with a provider", () => ipc.testProvider("mock"), "test_provider", { provider: "mock" }],
  ["listModels", () => ipc.listModels("mock"), "list_models", { provider: "mock" }],
  ["privacyStatus", () => ipc.privacyStatus(), "privacy_status", {}],
  ["engageKillSwitch", () => ipc.engageKillSwitch(), "engage_kill_switch", {}],
  ["releaseKillSwitch", () => ipc.releaseKillSwitch(), "release_kill_switch", {}],
  ["pauseTavik", () => ipc.pauseTavik(10), "pause_tavik", { minutes: 10 }],
  ["resumeTavik", () => ipc.resumeTavik(), "resume_tavik", {}],
  ["listTransmissions", () => ipc.listTransmissions(), "list_transmissions", {}],
  ["listTransmissions with a limit", () => ipc.listTransmissions(20), "list_transmissions", { limit: 20 }],
  ["clearTransmissions", () => ipc.clearTransmissions(), "clear_transmissions", {}],
  ["usageSummary", () => ipc.usageSummary(), "usage_summary", {}],
  ["usageSummary with days", () => ipc.usageSummary(30), "usage_summary", { days: 30 }],
  ["clearAllHistory", () => ipc.clearAllHistory(), "clear_all_history", {}],
  ["hideOverlay", () => ipc.hideOverlay(), "hide_overlay", {}],
  ["openSettingsWindow", () => ipc.openSettingsWindow(), "open_settings_window", {}],
  ["resizeOverlay", () => ipc.resizeOverlay(240), "resize_overlay", { height: 240 }],
  ["appInfo", () => ipc.appInfo(), "app_info", {}],
  ["listenStatus", () => ipc.listenStatus(), "listen_status", {}],
  ["audioDevices", () => ipc.audioDevices(), "audio_devices", {}],
  ["stopListening", () => ipc.stopListening(), "stop_listening", {}],
  ["testContentProtection", () => ipc.testContentProtection(), "test_content_protection", {}],
  ["listReadableWindows", () => ipc.listReadableWindows(), "list_readable_windows", {}],
  ["screenReadingAvailable", () => ipc.screenReadingAvailable(), "screen_reading_available", {}],
];

describe("command client", () => {
  let standIn: ReturnType<typeof installStandIn>;
  beforeEach(() => {
    standIn = installStandIn(window);
  });

  it.each(CALLS)("%s sends its command with exactly the given keys", async (_name, call, cmd, args) => {
    await expect(call()).resolves.not.toBeUndefined();
    expect(standIn.calls).toEqual([{ cmd, args }]);
  });

  it("leaves out an optional key the caller left out, for the wrappers that answer by failing", async () => {
    // Both refuse under the default privacy settings; what matters here is the argument object.
    await ipc.startListening().catch(() => {});
    await ipc.readScreen().catch(() => {});
    await ipc.readScreen({ kind: "named", pattern: "Editor" }).catch(() => {});
    await ipc.startListening("s1").catch(() => {});
    expect(standIn.calls).toEqual([
      { cmd: "start_listening", args: {} },
      { cmd: "read_screen", args: {} },
      { cmd: "read_screen", args: { target: { kind: "named", pattern: "Editor" } } },
      { cmd: "start_listening", args: { sessionId: "s1" } },
    ]);
  });

  it("covers every back-end command with one wrapper", async () => {
    const sent = new Set(CALLS.map(([, , cmd]) => cmd));
    sent.add("update_settings").add("start_listening").add("read_screen");
    expect([...sent].sort()).toEqual(standIn.commandNames().sort());
    expect(sent.size).toBe(41);
  });

  it("sends the whole settings document and resolves with the stored one", async () => {
    const settings = standIn.defaultSettings();
    settings.general.hide_on_blur = true;
    const stored = await ipc.updateSettings(settings as never);
    expect(standIn.calls[0]).toEqual({ cmd: "update_settings", args: { settings } });
    expect(stored.general.hide_on_blur).toBe(true);
  });

  it("rejects with the command's TavikError object, unchanged", async () => {
    const error = await ipc.setApiKey("mock", "k").catch((e: unknown) => e);
    expect(error).toEqual({
      kind: "invalid_input",
      message: "The mock provider does not use an API key.",
      retryable: false,
      hint: null,
    });
  });

  it("rejects with the transport's text, which shows as an internal error", async () => {
    standIn.failNext("get_settings", "Command get_settings not found");
    const error = await ipc.getSettings().catch((e: unknown) => e);
    expect(error).toBe("Command get_settings not found");
    expect(toTavikError(error)).toEqual({
      kind: "internal",
      message: "Command get_settings not found",
      retryable: false,
      hint: null,
    });
  });

  it("rejects, without throwing, outside the desktop shell", async () => {
    delete window.__TAVIK__;
    let promise: Promise<unknown> | undefined;
    expect(() => {
      promise = ipc.getSettings();
    }).not.toThrow();
    const error = toTavikError(await promise!.catch((e: unknown) => e));
    expect(error.kind).toBe("internal");
    expect(error.message).toMatch(/not running inside a Tavik window/);
  });
});
