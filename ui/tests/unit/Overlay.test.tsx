import { act, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Overlay } from "../../src/windows/Overlay";
import { resetConversation, useConversation } from "../../src/store/useConversation";
import { resetListen } from "../../src/store/useListen";
import { usePrivacy } from "../../src/store/usePrivacy";
import { resetSettingsStore } from "../../src/store/useSettings";
import { installStandIn, type StandInOptions } from "../support/standin.mjs";

const settle = () => act(async () => {});
const OVERLAY_EVENTS = [
  "tavik:turn",
  "privacy:changed",
  "settings:changed",
  "overlay:shown",
  "protection:marker",
  "tavik:listen",
  "history:cleared",
];

beforeEach(() => {
  resetConversation();
  resetListen();
  resetSettingsStore();
  usePrivacy.setState({ status: null });
});
afterEach(() => vi.useRealTimers());

async function mountOverlay(options: StandInOptions = {}) {
  const standIn = installStandIn(window, { label: "overlay", ...options });
  const view = render(<Overlay />);
  await settle();
  const prompt = screen.getByRole("textbox", { name: "Ask Tavik" }) as HTMLTextAreaElement;
  const sent = () => standIn.calls.map((call) => call.cmd);
  return { standIn, view, prompt, sent };
}

describe("the overlay's wiring", () => {
  it("subscribes to its seven events while mounted and starts its three loads", async () => {
    const { standIn, view, sent } = await mountOverlay();
    expect(OVERLAY_EVENTS.map((event) => standIn.listenerCount(event))).toEqual([1, 1, 1, 1, 1, 1, 1]);
    expect(standIn.listenerCount("overlay:hidden")).toBe(0);
    expect(sent().sort()).toEqual(["app_info", "get_hotkeys", "get_settings", "listen_status", "privacy_status"]);
    view.unmount();
    expect(OVERLAY_EVENTS.map((event) => standIn.listenerCount(event))).toEqual([0, 0, 0, 0, 0, 0, 0]);
  });

  it("re-reads the privacy status when the settings change and when the overlay is shown", async () => {
    const { standIn, sent } = await mountOverlay();
    standIn.calls.length = 0;
    standIn.state.settings.privacy.screen_capture_enabled = true;
    act(() => standIn.emit("settings:changed", standIn.state.settings));
    await settle();
    expect(screen.getByRole("status", { name: /screen capture on/ })).toBeTruthy();
    act(() => standIn.emit("overlay:shown"));
    await settle();
    expect(sent()).toEqual(["privacy_status", "privacy_status"]);
  });

  it("does nothing on Enter with an empty prompt until the last question failed retryably", async () => {
    const { standIn, prompt, sent } = await mountOverlay();
    standIn.calls.length = 0;
    await userEvent.type(prompt, "   {Enter}");
    expect(sent()).toEqual([]);

    await userEvent.type(prompt, "Why?{Enter}");
    const [turnId] = standIn.state.turnIds;
    act(() =>
      standIn.emit("tavik:turn", {
        type: "failed",
        turnId,
        error: { kind: "network", message: "Network problem: reset", retryable: true, hint: null },
      }),
    );
    expect(screen.getByText("Network problem: reset")).toBeTruthy();
    await userEvent.type(prompt, "{Enter}");
    await settle();
    expect(standIn.calls.filter((call) => call.cmd === "ask").map((call) => call.args.question)).toEqual(["Why?", "Why?"]);
  });

  it("does nothing on a Pin click before the settings arrive, and saves hide_on_blur after", async () => {
    const standIn = installStandIn(window, { label: "overlay" });
    standIn.hold("get_settings");
    render(<Overlay />);
    await settle();
    await userEvent.click(screen.getByRole("button", { name: "Pinned" }));
    expect(standIn.calls.map((call) => call.cmd)).not.toContain("update_settings");

    standIn.release("get_settings");
    await settle();
    await userEvent.click(screen.getByRole("button", { name: "Pinned" }));
    await settle();
    expect(standIn.state.settings.general.hide_on_blur).toBe(true);
    const unpinned = screen.getByRole("button", { name: "Unpinned" });
    expect(unpinned.getAttribute("aria-pressed")).toBe("false");
  });

  it("keeps sending the screen while the switch is on, even once screen reading is turned off", async () => {
    const settings = installStandIn(window).defaultSettings();
    settings.privacy.screen_capture_enabled = true;
    const { standIn, prompt } = await mountOverlay({ settings });
    const screenSwitch = screen.getByRole("button", { name: "Screen" });
    await userEvent.click(screenSwitch);
    expect(prompt.placeholder).toBe("Ask about your screen…");

    standIn.state.settings.privacy.screen_capture_enabled = false;
    act(() => standIn.emit("settings:changed", standIn.state.settings));
    await settle();
    expect(screenSwitch).toHaveProperty("disabled", true);
    expect(screenSwitch.getAttribute("aria-pressed")).toBe("true");
    expect(screenSwitch.title).toBe("Turn on screen reading in Settings, Privacy");
    await userEvent.type(prompt, "What is this?{Enter}");
    expect(standIn.calls.find((call) => call.cmd === "ask")?.args).toEqual({ question: "What is this?", includeScreen: true });
  });

  it("keeps typing in the prompt after a click on a cycler or Pin", async () => {
    const { prompt } = await mountOverlay();
    await userEvent.type(prompt, "Why");
    await userEvent.click(screen.getByRole("button", { name: /^Mode: General/ }));
    await userEvent.click(screen.getByRole("button", { name: "Pinned" }));
    await settle();
    expect(screen.getByRole("button", { name: /^Mode: Meeting/ })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Unpinned" })).toBeTruthy();
    await userEvent.keyboard(" not?");
    expect(prompt.value).toBe("Why not?");
  });

  it("drags the window from the header but not from its controls", async () => {
    const { standIn } = await mountOverlay();
    const header = screen.getByText("TAVIK");
    fireEvent.mouseDown(header, { button: 0 });
    fireEvent.mouseDown(header, { button: 2 });
    fireEvent.mouseDown(screen.getByRole("button", { name: "Pinned" }), { button: 0 });
    await settle();
    expect(standIn.shellCalls).toEqual([{ op: "startDragging" }]);
  });

  it("stops a start of listening at a second press of the button, which ends on Listen", async () => {
    const { standIn, sent } = await mountOverlay();
    standIn.state.settings.privacy.microphone_enabled = true;
    standIn.hold("start_listening");
    await userEvent.click(screen.getByRole("button", { name: "Listen" }));
    const starting = screen.getByRole("button", { name: "Starting…" });
    expect(starting).toHaveProperty("disabled", false);
    standIn.calls.length = 0;
    await userEvent.click(starting);
    await settle();
    expect(sent()).toEqual(["stop_listening"]);
    standIn.release("start_listening");
    await settle();
    expect(screen.getByRole("button", { name: "Listen" })).toHaveProperty("disabled", false);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("shows a refused start of listening in its banner", async () => {
    await mountOverlay();
    await userEvent.click(screen.getByRole("button", { name: "Listen" }));
    await settle();
    const banner = screen.getByRole("alert");
    expect(banner.textContent).toBe(
      "Could not start listeningNo audio source is enabled. Turn on system audio or the microphone in Settings, Privacy.",
    );
  });
});

describe("while suspended", () => {
  it.each([
    ["the kill switch", { killSwitchEngaged: true }, "Emergency stop is on", "release_kill_switch"],
    ["a pause", { pausedUntilMs: Date.now() + 600_000 }, "Tavik is paused", "resume_tavik"],
  ])("under %s: banner, locked prompt and Listen, Resume through the store", async (_name, options, title, command) => {
    const { standIn, prompt, sent } = await mountOverlay(options);
    expect(screen.getByText(title)).toBeTruthy();
    expect(screen.getByText("Capture and AI requests are stopped. Nothing is being sent.")).toBeTruthy();
    expect(prompt.disabled).toBe(true);
    expect(prompt.placeholder).toBe("Tavik is stopped");
    expect(screen.getByRole("button", { name: "Listen" })).toHaveProperty("disabled", true);

    standIn.calls.length = 0;
    await userEvent.click(screen.getByRole("button", { name: "Resume" }));
    await settle();
    expect(sent()).toEqual([command]);
    expect(screen.queryByText(title)).toBeNull();
    expect(prompt.disabled).toBe(false);
    // Resumed, the overlay can be typed into at once.
    expect(document.activeElement).toBe(prompt);
  });

  it("ends a streaming answer as stopped when the kill switch is engaged from elsewhere", async () => {
    const { standIn, prompt } = await mountOverlay();
    await userEvent.type(prompt, "Why?{Enter}");
    const [turnId] = standIn.state.turnIds;
    act(() => standIn.emit("tavik:turn", { type: "delta", turnId, text: "Because" }));
    expect(screen.getByText("Esc")).toBeTruthy();

    standIn.state.killSwitchEngaged = true;
    act(() => standIn.emit("privacy:changed", standIn.privacyStatus()));
    expect(screen.getByText("Stopped.")).toBeTruthy();
    expect(screen.queryByText("Esc")).toBeNull();
    expect(screen.getByText("Emergency stop is on")).toBeTruthy();
  });

  it("shows nothing of the history once it was deleted, and its next question starts a new session", async () => {
    const { standIn, prompt } = await mountOverlay();
    await userEvent.type(prompt, "Before?{Enter}");
    const [first] = standIn.state.turnIds;
    act(() => standIn.emit("tavik:turn", { type: "delta", turnId: first, text: "Half an answer" }));
    act(() =>
      standIn.emit("tavik:listen", {
        type: "transcript",
        id: "heard-1",
        source: "systemAudio",
        speaker: "Them",
        text: "Heard before the deletion",
        isQuestion: false,
        durationMs: 900,
        at: "2026-03-01T12:00:00Z",
      }),
    );
    expect(screen.getByText("Before?")).toBeTruthy();
    expect(screen.getByText("Heard before the deletion")).toBeTruthy();
    expect(useConversation.getState().sessionId).toEqual(expect.any(String));

    // The settings window deletes everything; the stand-in, as the back end, stops the answer and tells both.
    await act(async () => void (await window.__TAVIK__?.invoke("clear_all_history", {})));
    expect(screen.queryByText("Before?")).toBeNull();
    expect(screen.queryByText("Half an answer")).toBeNull();
    expect(screen.queryByText("Heard before the deletion")).toBeNull();
    expect(screen.queryByRole("button", { name: "Clear" })).toBeNull();
    act(() => standIn.emit("tavik:turn", { type: "delta", turnId: first, text: " and the rest" }));
    expect(screen.queryByText(/and the rest/)).toBeNull();

    await userEvent.type(prompt, "After?{Enter}");
    const asked = standIn.calls.filter((call) => call.cmd === "ask").map((call) => call.args);
    expect(asked.at(-1)).toEqual({ question: "After?", includeScreen: false });
    expect(screen.getByText("After?")).toBeTruthy();
  });

  it("ends the answer a deletion stopped as stopped even when the deletion fails, and keeps the thread", async () => {
    const { standIn, prompt } = await mountOverlay();
    await userEvent.type(prompt, "Before?{Enter}");
    const [first] = standIn.state.turnIds;
    act(() => standIn.emit("tavik:turn", { type: "delta", turnId: first, text: "Half an answer" }));
    expect(screen.getByText("Esc")).toBeTruthy();

    standIn.state.deletionFailure = { kind: "database", message: "Local database error: busy", retryable: false, hint: null };
    await act(async () => {
      await expect(window.__TAVIK__?.invoke("clear_all_history", {})).rejects.toMatchObject({ kind: "database" });
    });
    expect(screen.getByText("Stopped.")).toBeTruthy();
    expect(screen.queryByText("Esc")).toBeNull();
    expect(screen.getByText("Before?")).toBeTruthy();
    expect(screen.getByText("Half an answer")).toBeTruthy();
    act(() => standIn.emit("tavik:turn", { type: "delta", turnId: first, text: " and the rest" }));
    expect(screen.queryByText(/and the rest/)).toBeNull();

    // The history is still there, so the next question goes on in the same session.
    await userEvent.type(prompt, "After?{Enter}");
    const asked = standIn.calls.filter((call) => call.cmd === "ask").map((call) => call.args);
    expect(asked.at(-1)).toEqual({ question: "After?", sessionId: expect.any(String), includeScreen: false });
  });

  it("reads the status again 250 ms after a pause's deadline", async () => {
    vi.useFakeTimers({ now: Date.parse("2026-03-01T12:00:00Z"), toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
    const { standIn, sent } = await mountOverlay({ pausedUntilMs: Date.parse("2026-03-01T12:00:05Z") });
    expect(screen.getByText("Tavik is paused")).toBeTruthy();
    standIn.calls.length = 0;
    await act(async () => vi.advanceTimersByTime(5_249));
    expect(sent()).toEqual([]);
    await act(async () => vi.advanceTimersByTime(1));
    expect(sent()).toEqual(["privacy_status"]);
    expect(screen.queryByText("Tavik is paused")).toBeNull();
  });
});

describe("marker mode", () => {
  it("shows only the marker while it is up, then the panel again with the prompt text kept and focused", async () => {
    const { standIn, prompt } = await mountOverlay();
    await userEvent.type(prompt, "half a question");
    act(() => standIn.emit("protection:marker", true));
    expect(screen.getByText("Testing screen-capture visibility…")).toBeTruthy();
    expect(screen.queryByRole("textbox")).toBeNull();
    act(() => standIn.emit("protection:marker", false));
    const again = screen.getByRole("textbox", { name: "Ask Tavik" }) as HTMLTextAreaElement;
    expect(again.value).toBe("half a question");
    expect(document.activeElement).toBe(again);
  });
});
