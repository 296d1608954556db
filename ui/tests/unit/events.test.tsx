import { act, render } from "@testing-library/react";
import { StrictMode, useEffect, useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { onOverlayShown, onPrivacyChanged, onTurnUpdate, PRIVACY_EVENT, TURN_EVENT } from "../../src/lib/events";
import type { PrivacyStatus } from "../../src/lib/types";
import { installStandIn } from "../support/standin.mjs";

const settle = () => act(async () => {});

// A bridge whose registrations settle only when the test says so, with a counted stop function.
function manualBridge() {
  const handlers = new Set<(payload: unknown) => void>();
  const releases: (() => void)[] = [];
  const stop = vi.fn();
  window.__TAVIK__ = {
    label: "overlay",
    invoke: () => Promise.resolve(null),
    listen: (_event, handler) => {
      handlers.add(handler);
      return new Promise((resolve) =>
        releases.push(() =>
          resolve(() => {
            stop();
            handlers.delete(handler);
          }),
        ),
      );
    },
    startDragging: () => {},
    closeWindow: () => {},
    openUrl: () => Promise.resolve(),
  };
  const completeRegistrations = async () => {
    for (const release of releases.splice(0)) release();
    await settle();
  };
  return { handlers, stop, completeRegistrations };
}

describe("event subscriptions", () => {
  it("stop a listener unsubscribed before its registration completed as soon as it completes", async () => {
    const standIn = installStandIn(window, { holdListen: true });
    const unsubscribe = onTurnUpdate(() => {});
    expect(standIn.listenerCount(TURN_EVENT)).toBe(1);
    unsubscribe();
    standIn.releaseListen();
    await settle();
    expect(standIn.listenerCount(TURN_EVENT)).toBe(0);
  });

  it("call the stop function once when unsubscribed before and again after the registration", async () => {
    const bridge = manualBridge();
    const unsubscribe = onTurnUpdate(() => {});
    unsubscribe();
    await bridge.completeRegistrations();
    unsubscribe();
    expect(bridge.stop).toHaveBeenCalledTimes(1);
  });

  it("call the stop function on each unsubscribe after the registration", async () => {
    const bridge = manualBridge();
    const unsubscribe = onTurnUpdate(() => {});
    await bridge.completeRegistrations();
    expect(bridge.stop).not.toHaveBeenCalled();
    unsubscribe();
    unsubscribe();
    expect(bridge.stop).toHaveBeenCalledTimes(2);
  });

  it("give the handler the payload only", async () => {
    const standIn = installStandIn(window);
    const handler = vi.fn();
    onTurnUpdate(handler);
    await settle();
    standIn.emit(TURN_EVENT, { type: "delta", turnId: "t1", text: "Hi" });
    expect(handler).toHaveBeenCalledWith({ type: "delta", turnId: "t1", text: "Hi" });
  });

  it("call an overlay-shown handler with no argument on each occurrence", async () => {
    const standIn = installStandIn(window);
    const handler = vi.fn();
    onOverlayShown(handler);
    await settle();
    standIn.emit("overlay:shown", null);
    standIn.emit("overlay:shown", null);
    expect(handler.mock.calls).toEqual([[], []]);
  });

  it("drop an event that arrives after unsubscribing while the registration is still completing", async () => {
    const bridge = manualBridge();
    const handler = vi.fn();
    onTurnUpdate(handler)();
    for (const deliver of bridge.handlers) deliver({ type: "delta", turnId: "t1", text: "late" });
    expect(handler).not.toHaveBeenCalled();
  });
});

function PrivacyWatcher({ onUpdate }: { onUpdate: (status: PrivacyStatus) => void }) {
  const [count, setCount] = useState(0);
  useEffect(
    () =>
      onPrivacyChanged((status) => {
        onUpdate(status);
        setCount((n) => n + 1);
      }),
    [onUpdate],
  );
  return <output>{count}</output>;
}

describe("a view subscribing under strict mode", () => {
  it("ends with one listener and no doubled updates when the registrations settle late", async () => {
    const standIn = installStandIn(window, { holdListen: true });
    const onUpdate = vi.fn();
    const view = render(
      <StrictMode>
        <PrivacyWatcher onUpdate={onUpdate} />
      </StrictMode>,
    );
    // Both registrations of the mount, unmount and mount are still in flight here.
    act(() => standIn.emit(PRIVACY_EVENT, standIn.privacyStatus()));
    standIn.releaseListen();
    await settle();
    expect(standIn.listenerCount(PRIVACY_EVENT)).toBe(1);
    act(() => standIn.emit(PRIVACY_EVENT, standIn.privacyStatus()));
    expect(onUpdate).toHaveBeenCalledTimes(2);
    expect(view.container.textContent).toBe("2");

    view.unmount();
    await settle();
    expect(standIn.listenerCount(PRIVACY_EVENT)).toBe(0);
  });

  it("ends with one listener when the registrations settle at once", async () => {
    const standIn = installStandIn(window);
    const onUpdate = vi.fn();
    render(
      <StrictMode>
        <PrivacyWatcher onUpdate={onUpdate} />
      </StrictMode>,
    );
    await settle();
    expect(standIn.listenerCount(PRIVACY_EVENT)).toBe(1);
    act(() => standIn.emit(PRIVACY_EVENT, standIn.privacyStatus()));
    expect(onUpdate).toHaveBeenCalledTimes(1);
  });
});
