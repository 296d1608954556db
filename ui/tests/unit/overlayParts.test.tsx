import { fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { PromptInput } from "../../src/components/overlay/PromptInput";
import { cycle, StatusBar, type StatusBarProps } from "../../src/components/overlay/StatusBar";
import { TranscriptPanel } from "../../src/components/overlay/TranscriptPanel";
import {
  MODES,
  RESPONSE_STYLES,
  type AudioSource,
  type HotkeyBinding,
  type Mode,
  type PrivacyStatus,
  type ResponseStyle,
  type TranscriptLine,
} from "../../src/lib/types";

// Nothing here waits on a timer: a test ends when its last check holds. What takes time is real work — the
// first role query of the file builds the accessibility tables (about a second on an idle machine, several
// on a loaded one) and each simulated action normally yields a timer tick — so the per-test bound is one a
// slow machine does not reach, and actions follow each other without the tick.
vi.setConfig({ testTimeout: 30_000 });
const user = () => userEvent.setup({ delay: null });

const privacy = (change: Partial<PrivacyStatus> = {}): PrivacyStatus => ({
  killSwitchEngaged: false,
  pausedUntil: null,
  cloudAi: true,
  microphone: true,
  systemAudio: true,
  screenCapture: false,
  clipboard: false,
  memory: true,
  contentProtection: true,
  redactSecrets: true,
  activeProvider: "groq",
  providerIsLocal: false,
  ...change,
});

const KILL_SWITCH: HotkeyBinding = {
  action: "killSwitch",
  accelerator: "CommandOrControl+Alt+K",
  registered: true,
  problem: null,
};

describe("cycling", () => {
  it.each<[string, readonly string[], string, 1 | -1, string]>([
    ["forward", MODES, "general", 1, "meeting"],
    ["forward from the last wraps to the first", MODES, "study", 1, "general"],
    ["back from the first wraps to the last", MODES, "general", -1, "study"],
    ["back from Instant", RESPONSE_STYLES, "instant", -1, "detailed"],
    ["forward from a value outside the list", RESPONSE_STYLES, "verbose", 1, "instant"],
    ["back from a value outside the list", RESPONSE_STYLES, "verbose", -1, "normal"],
  ])("%s", (_name, values, current, step, next) => {
    expect(cycle(values, current, step)).toBe(next);
  });
});

function Bar(props: Partial<StatusBarProps>) {
  const [mode, setMode] = useState<Mode>("general");
  const [style, setStyle] = useState<ResponseStyle>("instant");
  return (
    <StatusBar
      mode={mode}
      style={style}
      privacy={null}
      capturing={[]}
      hotkeys={[KILL_SWITCH]}
      platform="linux"
      onModeChange={setMode}
      onStyleChange={setStyle}
      onOpenSettings={() => {}}
      {...props}
    />
  );
}

describe("the status bar", () => {
  it("steps the mode with clicks and back with right-clicks", async () => {
    render(<Bar />);
    const mode = () => screen.getByRole("button", { name: /^Mode: / });
    expect(mode().getAttribute("aria-label")).toBe("Mode: General. Click to change.");
    for (let n = 0; n < MODES.length; n += 1) await user().click(mode());
    expect(mode().textContent).toBe("General");
    fireEvent.contextMenu(mode());
    expect(mode().textContent).toBe("Study");
    const length = screen.getByRole("button", { name: /^Response length: / });
    expect(fireEvent.contextMenu(length)).toBe(false);
    expect(length.textContent).toBe("Detailed");
  });

  it.each<[string, PrivacyStatus | null, HotkeyBinding[], string]>([
    ["nothing before the status is known", null, [KILL_SWITCH], "GeneralInstant⚙"],
    ["the stopped state with the emergency shortcut", privacy({ killSwitchEngaged: true }), [KILL_SWITCH], "StoppedCtrl + Alt + K"],
    ["no shortcut when it is not bound", privacy({ killSwitchEngaged: true }), [{ ...KILL_SWITCH, registered: false }], "Stopped"],
    ["the paused state", privacy({ pausedUntil: new Date(Date.now() + 60_000).toISOString() }), [KILL_SWITCH], "Paused"],
    ["a pause run out by the clock as the three signals", privacy({ pausedUntil: "2020-01-01T00:00:00Z" }), [], "MICSCREENCLOUD"],
  ])("shows %s", (_name, status, hotkeys, shown) => {
    const { container } = render(<Bar privacy={status} hotkeys={hotkeys} />);
    const text = (container.textContent ?? "").replace("·", "");
    expect(text).toContain(shown);
    if (status === null) expect(screen.queryByRole("status")).toBeNull();
  });

  // The microphone signal is on only while a listening run captures the microphone: allowed is not listening.
  it.each<[string, AudioSource[], string, boolean]>([
    ["allowed, not listening", [], "off", true],
    ["listening to system audio only", ["systemAudio"], "off", true],
    ["listening to the microphone", ["systemAudio", "microphone"], "on", false],
  ])("tells the three signals by what is in force (%s), reading a local provider as LOCAL and on", (_name, capturing, mic, micDimmed) => {
    render(
      <Bar
        privacy={privacy({ cloudAi: false, providerIsLocal: true, microphone: true, activeProvider: "openai_compatible" })}
        capturing={capturing}
      />,
    );
    const indicator = screen.getByRole("status");
    expect(indicator.getAttribute("aria-label")).toBe(
      `Microphone ${mic}, screen capture off, provider OpenAI-compatible`,
    );
    const dimmed = [...indicator.children].map((signal) => [signal.textContent, signal.className.includes("opacity-45")]);
    expect(dimmed).toEqual([
      ["MIC", micDimmed],
      ["SCREEN", true],
      ["LOCAL", false],
    ]);
  });

  it("opens the settings from the gear", async () => {
    const open = vi.fn();
    render(<Bar onOpenSettings={open} />);
    await user().click(screen.getByRole("button", { name: "Open settings" }));
    expect(open).toHaveBeenCalledOnce();
  });
});

const line = (n: number, change: Partial<TranscriptLine> = {}): TranscriptLine => ({
  id: `line-${n}`,
  source: "systemAudio",
  speaker: "Them",
  text: `Line ${n}`,
  isQuestion: false,
  durationMs: 800,
  at: "2026-03-01T12:00:00Z",
  ...change,
});

describe("the transcript panel", () => {
  it("is absent while not listening and nothing was heard", () => {
    const { container } = render(<TranscriptPanel lines={[]} listening={false} speaking={false} warning={null} />);
    expect(container.innerHTML).toBe("");
  });

  it.each([
    ["listening with nothing heard", [], true, false, "LISTENING", true],
    ["someone speaking", [line(1)], true, true, "HEARING…", false],
    ["stopped with lines kept", [line(1)], false, false, "STOPPED", false],
  ])("shows %s", (_name, lines, listening, speaking, state, waiting) => {
    render(<TranscriptPanel lines={lines} listening={listening} speaking={speaking} warning="Microphone: no microphone was found" />);
    const panel = screen.getByRole("region", { name: "Live transcript" });
    expect(panel.textContent).toContain(state);
    expect(panel.textContent).toContain("· Microphone: no microphone was found");
    expect(
      screen.queryByText("Waiting for someone to speak. Play some audio to check it is working.") !== null,
    ).toBe(waiting);
  });

  it("shows the newest six lines and marks questions from either side", () => {
    const lines = Array.from({ length: 9 }, (_, n) => line(n + 1));
    lines.push(line(10, { source: "microphone", speaker: "You", text: "Can you hear me?", isQuestion: true }));
    render(<TranscriptPanel lines={lines} listening speaking={false} warning={null} />);
    const shown = screen.getAllByText(/^(Line \d+|Can you hear me\?)/).map((element) => element.textContent);
    expect(shown).toEqual(["Line 5", "Line 6", "Line 7", "Line 8", "Line 9", "Can you hear me?●"]);
    expect(screen.getByTitle("Recognised as a question — Tavik answers these automatically")).toBeTruthy();
  });
});

function Prompt({ busy = false, onSubmit = () => {}, onCancel = () => {}, onDismiss = () => {} }) {
  const [value, setValue] = useState("");
  return (
    <PromptInput
      value={value}
      onChange={setValue}
      onSubmit={onSubmit}
      onCancel={onCancel}
      onDismiss={onDismiss}
      busy={busy}
    />
  );
}

describe("the prompt", () => {
  it("takes the focus when first shown and hints ↵ only for visible text", async () => {
    render(<Prompt />);
    const box = screen.getByRole("textbox", { name: "Ask Tavik" });
    expect(document.activeElement).toBe(box);
    expect(box.getAttribute("placeholder")).toBe("Ask Tavik…");
    await user().type(box, "   ");
    expect(screen.queryByText("↵")).toBeNull();
    await user().type(box, "x");
    expect(screen.getByText("↵")).toBeTruthy();
  });

  it("submits on Enter, with or without Ctrl, never adding a line; Shift+Enter adds one", async () => {
    const submit = vi.fn();
    render(<Prompt onSubmit={submit} />);
    const box = screen.getByRole("textbox") as HTMLTextAreaElement;
    await user().type(box, "{Enter}");
    await user().type(box, "a{Control>}{Enter}{/Control}");
    expect(submit).toHaveBeenCalledTimes(2);
    expect(box.value).toBe("a");
    await user().type(box, "{Shift>}{Enter}{/Shift}b");
    expect(box.value).toBe("a\nb");
    expect(submit).toHaveBeenCalledTimes(2);
  });

  it.each([
    [true, 1, 0],
    [false, 0, 1],
  ])("on Esc while busy is %s, cancels %i and dismisses %i times", async (busy, cancels, dismissals) => {
    const cancel = vi.fn();
    const dismiss = vi.fn();
    render(<Prompt busy={busy} onCancel={cancel} onDismiss={dismiss} />);
    await user().keyboard("{Escape}");
    expect([cancel.mock.calls.length, dismiss.mock.calls.length]).toEqual([cancels, dismissals]);
  });

  it("offers the cancel control while busy", async () => {
    const cancel = vi.fn();
    render(<Prompt busy onCancel={cancel} />);
    await user().click(screen.getByText("Esc"));
    expect(cancel).toHaveBeenCalledOnce();
  });
});
