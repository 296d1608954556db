import { act, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { isFuture, TICK_MS, useNow } from "../../src/lib/clock";

function Now({ label }: { label: string }) {
  return <output aria-label={label}>{useNow()}</output>;
}

describe("the shared clock", () => {
  beforeEach(() => {
    vi.useFakeTimers({ now: new Date("2024-05-20T12:00:00Z") });
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it("runs one timer for every watcher, and none once nobody watches", () => {
    const first = render(<Now label="first" />);
    const second = render(<Now label="second" />);
    expect(vi.getTimerCount()).toBe(1);
    first.unmount();
    expect(vi.getTimerCount()).toBe(1);
    second.unmount();
    expect(vi.getTimerCount()).toBe(0);
  });

  it("re-renders watchers once a tick with the time of the tick", () => {
    const view = render(<Now label="now" />);
    const start = Date.now();
    expect(view.getByLabelText("now").textContent).toBe(String(start));
    act(() => vi.advanceTimersByTime(TICK_MS));
    expect(view.getByLabelText("now").textContent).toBe(String(start + TICK_MS));
    view.unmount();
  });

  it("runs no timer and renders nothing again for a view that does not watch", () => {
    let renders = 0;
    function Idle() {
      renders += 1;
      return <output>{useNow(false) > 0 ? "read" : "unread"}</output>;
    }
    const view = render(<Idle />);
    expect(vi.getTimerCount()).toBe(0);
    act(() => vi.advanceTimersByTime(5 * TICK_MS));
    expect(renders).toBe(1);
    view.unmount();
  });

  it("gives a watcher that comes back the current time, not the last tick's", () => {
    const first = render(<Now label="first" />);
    first.unmount();
    vi.setSystemTime(Date.now() + 90_000);
    const again = render(<Now label="again" />);
    expect(again.getByLabelText("again").textContent).toBe(String(Date.now()));
    again.unmount();
  });
});

describe("the shared clock on a hidden page", () => {
  let visibility: DocumentVisibilityState = "visible";
  const setVisibility = (state: DocumentVisibilityState) => {
    visibility = state;
    act(() => {
      document.dispatchEvent(new Event("visibilitychange"));
    });
  };
  beforeEach(() => {
    vi.useFakeTimers({ now: new Date("2024-05-20T12:00:00Z") });
    vi.spyOn(document, "visibilityState", "get").mockImplementation(() => visibility);
  });
  afterEach(() => {
    setVisibility("visible");
    vi.restoreAllMocks();
    vi.useRealTimers();
  });

  it("runs no timer while the page is hidden and gives the current time when it is shown again", () => {
    const view = render(<Now label="now" />);
    setVisibility("hidden");
    expect(vi.getTimerCount()).toBe(0);
    vi.setSystemTime(Date.now() + 60_000);
    setVisibility("visible");
    expect(vi.getTimerCount()).toBe(1);
    expect(view.getByLabelText("now").textContent).toBe(String(Date.now()));
    view.unmount();
    expect(vi.getTimerCount()).toBe(0);
  });

  it("starts no timer for a watcher that comes while the page is hidden", () => {
    setVisibility("hidden");
    const view = render(<Now label="now" />);
    expect(vi.getTimerCount()).toBe(0);
    view.unmount();
  });
});

describe("isFuture", () => {
  const now = Date.parse("2024-05-20T12:00:00.000Z");
  it.each([
    ["an absent deadline", undefined, false],
    ["a null deadline", null, false],
    ["an empty deadline", "", false],
    ["an unparseable deadline", "soon", false],
    ["a deadline equal to now", "2024-05-20T12:00:00.000Z", false],
    ["a deadline a millisecond later", "2024-05-20T12:00:00.001Z", true],
    ["a deadline in the past", "2024-05-20T11:00:00Z", false],
  ])("%s gives %s", (_case, deadline, expected) => {
    expect(isFuture(deadline, now)).toBe(expected);
  });
});
