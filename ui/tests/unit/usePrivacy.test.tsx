import { act, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { PrivacyStatus } from "../../src/lib/types";
import { isSuspended, useIsPaused, useIsSuspended, usePrivacy } from "../../src/store/usePrivacy";
import { installStandIn } from "../support/standin.mjs";

const NOW = Date.parse("2026-03-01T12:00:00.000Z");

const status = (change: Partial<PrivacyStatus> = {}): PrivacyStatus => ({
  killSwitchEngaged: false,
  pausedUntil: null,
  cloudAi: true,
  microphone: false,
  systemAudio: false,
  screenCapture: false,
  clipboard: false,
  memory: true,
  contentProtection: true,
  redactSecrets: true,
  activeProvider: "groq",
  providerIsLocal: false,
  ...change,
});

beforeEach(() => usePrivacy.setState({ status: null }));
afterEach(() => vi.useRealTimers());

describe("suspension", () => {
  it.each<[string, PrivacyStatus | null, boolean]>([
    ["no status yet", null, false],
    ["nothing held", status(), false],
    ["the kill switch, whatever the pause says", status({ killSwitchEngaged: true, pausedUntil: "2020-01-01T00:00:00Z" }), true],
    ["a pause ending exactly now", status({ pausedUntil: new Date(NOW).toISOString() }), false],
    ["a pause ending a millisecond from now", status({ pausedUntil: new Date(NOW + 1).toISOString() }), true],
    ["a pause ending in the past", status({ pausedUntil: new Date(NOW - 1).toISOString() }), false],
    ["a pause end that is not a date", status({ pausedUntil: "soon" }), false],
    ["an empty pause end", status({ pausedUntil: "" }), false],
  ])("%s: %s", (_name, given, expected) => {
    expect(isSuspended(given, NOW)).toBe(expected);
  });

  it("ends by the shared clock at the first tick after the deadline, with no new status", () => {
    vi.useFakeTimers({ now: NOW });
    const paused = status({ pausedUntil: new Date(NOW + 1500).toISOString() });
    function Probe() {
      return (
        <p>
          {String(useIsSuspended(paused))} {String(useIsPaused(paused))} {String(useIsPaused(null))}
        </p>
      );
    }
    render(<Probe />);
    expect(screen.getByText("true true false")).toBeTruthy();
    act(() => vi.advanceTimersByTime(1000));
    expect(screen.getByText("true true false")).toBeTruthy();
    act(() => vi.advanceTimersByTime(1000));
    expect(screen.getByText("false false false")).toBeTruthy();
  });

  it("keeps no clock ticking without a pause's end, nor while the kill switch holds", () => {
    vi.useFakeTimers({ now: NOW });
    function Probe({ given }: { given: PrivacyStatus | null }) {
      return (
        <p>
          {String(useIsSuspended(given))} {String(useIsPaused(given))}
        </p>
      );
    }
    const pauseEnd = new Date(NOW + 60_000).toISOString();
    const cases: [PrivacyStatus | null, number][] = [
      [null, 0],
      [status(), 0],
      [status({ killSwitchEngaged: true }), 0],
      [status({ pausedUntil: pauseEnd }), 1],
    ];
    for (const [given, timers] of cases) {
      const view = render(<Probe given={given} />);
      expect(vi.getTimerCount(), JSON.stringify(given)).toBe(timers);
      view.unmount();
    }
  });
});

describe("the privacy store", () => {
  it("keeps the last status when a refresh fails", async () => {
    const standIn = installStandIn(window);
    await usePrivacy.getState().refresh();
    const known = usePrivacy.getState().status;
    expect(known?.activeProvider).toBe("groq");
    standIn.failNext("privacy_status", "the shell went away");
    await usePrivacy.getState().refresh();
    expect(usePrivacy.getState().status).toBe(known);
  });

  it("takes the status a command answers, and hands a refusal to the caller leaving the status", async () => {
    const standIn = installStandIn(window, { killSwitchEngaged: true });
    usePrivacy.getState().receive(status({ killSwitchEngaged: true }));
    await usePrivacy.getState().release();
    expect(usePrivacy.getState().status?.killSwitchEngaged).toBe(false);

    const before = usePrivacy.getState().status;
    standIn.failNext("pause_tavik", "invalid args `minutes`");
    await expect(usePrivacy.getState().pause(10)).rejects.toBe("invalid args `minutes`");
    expect(usePrivacy.getState().status).toBe(before);
  });
});
