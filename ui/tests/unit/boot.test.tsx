import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import type { Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ErrorBoundary, ErrorReport } from "../../src/components/ErrorBoundary";
import { PageRoot, resolveWindowLabel, startPage } from "../../src/main/boot";
import { installStandIn } from "../support/standin.mjs";

// The screens stand in for the real ones: each notes the body's window attribute when it renders, and
// throws while told to.
const screens = vi.hoisted(() => ({ failing: new Set<string>(), seenWindow: [] as (string | undefined)[] }));

function stubScreen(name: string) {
  return () => {
    screens.seenWindow.push(document.body.dataset.window);
    if (screens.failing.has(name)) throw new Error(`${name} broke`);
    return <p>{name} screen</p>;
  };
}

vi.mock("../../src/windows/Overlay", () => ({ Overlay: stubScreen("overlay") }));
vi.mock("../../src/windows/SettingsWindow", () => ({ SettingsWindow: stubScreen("settings") }));

afterEach(() => {
  screens.failing.clear();
  screens.seenWindow.length = 0;
});

describe("window routing", () => {
  it.each([
    ["settings", true, "settings screen", "Settings"],
    ["overlay", true, "overlay screen", "Overlay"],
    ["tray-popup", true, "overlay screen", "Overlay"],
    ["overlay", false, "This is the dev server, not the app", "Overlay"],
  ])("a window labelled %s (in the shell: %s) shows the %s under %s", async (label, inShell, shown, surface) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    // The settings screen's code loads on demand, so its screen may come a moment later.
    const view = render(<PageRoot label={label} inShell={inShell} />);
    expect(await screen.findByText(shown)).toBeTruthy();
    view.unmount();

    screens.failing.add("overlay").add("settings");
    render(<PageRoot label={label} inShell />);
    expect(await screen.findByRole("heading", { name: `${surface} failed to render` })).toBeTruthy();
  });

  it("reads the label through the page library, and falls back to the overlay outside the shell", () => {
    expect(resolveWindowLabel()).toBe("overlay");
    installStandIn(window, { label: "settings" });
    expect(resolveWindowLabel()).toBe("settings");
  });
});

describe("page start", () => {
  let root: Root | undefined;
  afterEach(() => {
    act(() => root?.unmount());
    root = undefined;
    document.body.innerHTML = "";
    delete document.body.dataset.window;
  });

  function pageDocument() {
    document.body.innerHTML = '<div id="root"></div><div id="boot">Tavik is starting…</div>';
  }

  it("marks the body with the label before the first render, removes the boot marker and mounts the screen", () => {
    pageDocument();
    installStandIn(window, { label: "settings" });
    act(() => {
      root = startPage(document);
    });
    expect(document.body.dataset.window).toBe("settings");
    expect(document.getElementById("boot")).toBeNull();
    expect(screen.getByText("settings screen")).toBeTruthy();
    expect(new Set(screens.seenWindow)).toEqual(new Set(["settings"]));
  });

  it("shows the not-in-shell notice in an ordinary browser", () => {
    pageDocument();
    act(() => {
      root = startPage(document);
    });
    expect(document.body.dataset.window).toBe("overlay");
    expect(screen.getByRole("heading", { name: "This is the dev server, not the app" })).toBeTruthy();
    expect(screen.getByText("make run")).toBeTruthy();
    expect(screens.seenWindow).toEqual([]);
  });

  it("stops when the mount point is missing", () => {
    document.body.innerHTML = '<div id="boot"></div>';
    expect(() => startPage(document)).toThrow("root element is missing from index.html");
  });
});

function Flaky({ fault }: { fault: { present: boolean } }) {
  if (fault.present) throw new TypeError("cannot read the turn");
  return <p>answer shown</p>;
}

describe("the error boundary", () => {
  it("reports a render failure, logs it, and shows the report again when the screen still fails", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    render(
      <ErrorBoundary surface="Overlay">
        <Flaky fault={{ present: true }} />
      </ErrorBoundary>,
    );
    expect(screen.getByRole("heading", { name: "Overlay failed to render" })).toBeTruthy();
    expect(screen.getByText("TypeError: cannot read the turn")).toBeTruthy();
    expect(screen.getByText("Component stack")).toBeTruthy();
    const ours = log.mock.calls.filter(([first]) => String(first).startsWith("[tavik] "));
    expect(ours[0]?.[0]).toBe("[tavik] Overlay failed to render");
    expect(ours[0]?.[1]).toBeInstanceOf(TypeError);

    await userEvent.click(screen.getByRole("button", { name: "Try again" }));
    expect(screen.getByRole("heading", { name: "Overlay failed to render" })).toBeTruthy();
  });

  it("renders the screen again after Try again when the failure has passed", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const fault = { present: true };
    render(
      <ErrorBoundary surface="Settings">
        <Flaky fault={fault} />
      </ErrorBoundary>,
    );
    expect(screen.getByRole("heading", { name: "Settings failed to render" })).toBeTruthy();
    fault.present = false;
    await userEvent.click(screen.getByRole("button", { name: "Try again" }));
    expect(screen.getByText("answer shown")).toBeTruthy();
  });

  it("leaves out the component stack when none was given", () => {
    render(<ErrorReport surface="Overlay" error={new Error("x")} componentStack={null} onRetry={() => {}} />);
    expect(screen.queryByText("Component stack")).toBeNull();
  });
});
