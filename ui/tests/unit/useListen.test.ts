import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AudioSource, ListenUpdate } from "../../src/lib/types";
import { MAX_LINES, resetListen, SPEAKING_HOLD_MS, useListen } from "../../src/store/useListen";
import { installStandIn } from "../support/standin.mjs";

const store = () => useListen.getState();

const line = (n: number, source: AudioSource = "systemAudio"): ListenUpdate => ({
  type: "transcript",
  id: `line-${n}`,
  source,
  speaker: source === "systemAudio" ? "Them" : "You",
  text: `Line ${n}`,
  isQuestion: false,
  durationMs: 900,
  at: "2026-03-01T12:00:00Z",
});
const speech = (source: AudioSource): ListenUpdate => ({ type: "speechStarted", source });

beforeEach(() => resetListen());
afterEach(() => vi.useRealTimers());

describe("listen updates", () => {
  it("keeps the last 400 lines, oldest first, without the type field", () => {
    for (let n = 1; n <= MAX_LINES + 1; n += 1) store().apply(line(n));
    const { lines } = store();
    expect(lines).toHaveLength(MAX_LINES);
    expect(lines[0]?.id).toBe("line-2");
    expect(lines[MAX_LINES - 1]).toEqual({
      id: "line-401",
      source: "systemAudio",
      speaker: "Them",
      text: "Line 401",
      isQuestion: false,
      durationMs: 900,
      at: "2026-03-01T12:00:00Z",
    });
  });

  it("counts a speaking source once and lets only its own transcript end it", () => {
    store().apply(speech("systemAudio"));
    store().apply(speech("systemAudio"));
    store().apply(speech("microphone"));
    expect(store().speaking).toEqual(["systemAudio", "microphone"]);
    store().apply(line(1, "microphone"));
    expect(store().speaking).toEqual(["systemAudio"]);
  });

  it("stops hearing a source whose speech start no transcript follows", () => {
    vi.useFakeTimers();
    store().apply(speech("microphone"));
    vi.advanceTimersByTime(SPEAKING_HOLD_MS / 2);
    store().apply(speech("microphone"));
    store().apply(speech("systemAudio"));
    vi.advanceTimersByTime(SPEAKING_HOLD_MS - 1);
    expect(store().speaking).toEqual(["microphone", "systemAudio"]);
    vi.advanceTimersByTime(1);
    expect(store().speaking).toEqual([]);
  });

  it("a transcript cancels its source's hold, so a later speech start is held afresh", () => {
    vi.useFakeTimers();
    store().apply(speech("microphone"));
    store().apply(line(1, "microphone"));
    vi.advanceTimersByTime(SPEAKING_HOLD_MS - 10);
    store().apply(speech("microphone"));
    vi.advanceTimersByTime(20);
    expect(store().speaking).toEqual(["microphone"]);
  });

  it("keeps the lines, the warning and the error when listening stops", () => {
    useListen.setState({ error: "Microphone: no microphone was found" });
    store().apply({ type: "started", devices: [] });
    expect(store()).toMatchObject({ listening: true, error: null });
    store().apply(line(1));
    store().apply(speech("systemAudio"));
    store().apply({ type: "warning", message: "System audio: the audio device did not respond in time" });
    store().apply({ type: "stopped", reason: "stopped" });
    expect(store()).toMatchObject({
      listening: false,
      speaking: [],
      warning: "System audio: the audio device did not respond in time",
    });
    expect(store().lines).toHaveLength(1);
  });
});

describe("listening commands", () => {
  it("sends no start while listening or already starting", async () => {
    const standIn = installStandIn(window);
    useListen.setState({ starting: true });
    await store().start();
    useListen.setState({ starting: false, listening: true });
    await store().start();
    expect(standIn.calls).toEqual([]);
  });

  it("clears the warning and error on a start, and shows a refused start's message", async () => {
    const standIn = installStandIn(window);
    useListen.setState({ warning: "old warning", error: "old error" });
    standIn.hold("start_listening");
    const starting = store().start();
    expect(store()).toMatchObject({ starting: true, warning: null, error: null });
    standIn.release("start_listening");
    await starting;
    expect(store()).toMatchObject({
      starting: false,
      listening: false,
      error: "No audio source is enabled. Turn on system audio or the microphone in Settings, Privacy.",
    });
    expect(standIn.calls).toEqual([{ cmd: "start_listening", args: {} }]);
  });

  it("listens once the start answers, and stops with speaking emptied", async () => {
    const settings = installStandIn(window).defaultSettings();
    settings.privacy.microphone_enabled = true;
    installStandIn(window, { settings });
    await store().start();
    expect(store()).toMatchObject({ listening: true, starting: false, capturing: ["microphone"] });
    store().apply(speech("microphone"));
    await store().stop();
    expect(store()).toMatchObject({ listening: false, speaking: [], capturing: [] });
  });

  // The back end never keeps a run that a later stop met, but what the start announced before the stop
  // reached it, and its answer, can arrive after the stop's own messages.
  it.each([
    ["this page's stop", "an answer that it listens"],
    ["a stop from elsewhere", "an answer that it listens"],
    ["this page's stop", "a refusal"],
  ])("a start that %s meets ends not listening and without an error, after %s", async (stop, answer) => {
    const standIn = installStandIn(window);
    standIn.hold("start_listening");
    if (answer === "a refusal") {
      standIn.failNext("start_listening", {
        kind: "privacy_blocked",
        message: "Kill switch is on. AI requests and capture are stopped.",
        retryable: false,
        hint: "Adjust this in Settings → Privacy.",
      });
    } else {
      standIn.answerNext("start_listening", {
        listening: true,
        devices: [{ source: "microphone", name: "Test Microphone", sampleRate: 48000, channels: 1 }],
        enabledSources: ["microphone"],
        autoAnswer: false,
      });
    }
    const starting = store().start();
    if (stop === "this page's stop") await store().stop();
    else store().apply({ type: "stopped", reason: "stopped" });
    store().apply({ type: "started", devices: [] });
    expect(store()).toMatchObject({ listening: false, starting: true });
    standIn.release("start_listening");
    await starting;
    expect(store()).toMatchObject({ listening: false, starting: false, error: null, capturing: [] });

    // The next start is a start like any other.
    standIn.answerNext("start_listening", { listening: true, devices: [], enabledSources: [], autoAnswer: false });
    await store().start();
    expect(store().listening).toBe(true);
  });

  it("keeps listening and shows the message when a stop fails; a failed refresh changes nothing", async () => {
    const standIn = installStandIn(window);
    useListen.setState({ listening: true });
    standIn.failNext("stop_listening", "the shell went away");
    await store().stop();
    expect(store()).toMatchObject({ listening: true, error: "the shell went away" });
    standIn.failNext("listen_status", "the shell went away");
    await store().refresh();
    expect(store().listening).toBe(true);
    await store().refresh();
    expect(store().listening).toBe(false);
  });
});
