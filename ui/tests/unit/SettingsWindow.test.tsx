import { act, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it } from "vitest";
import type { TavikError } from "../../src/lib/types";
import { usePrivacy } from "../../src/store/usePrivacy";
import { useSettings } from "../../src/store/useSettings";
import { installStandIn } from "../support/standin.mjs";
import { chooseTab, freshStores, mountSettings, settle } from "./settingsWindow";

beforeEach(freshStores);

const failure = (message: string, hint: string | null = null): TavikError => ({
  kind: "database",
  message,
  retryable: false,
  hint,
});

describe("the settings window before its settings are loaded", () => {
  it("shows only a spinner while the first load runs", async () => {
    const { standIn } = await mountSettings({}, undefined, (standIn) => standIn.hold("get_settings"));
    expect(screen.getByRole("status", { name: "Working" })).toBeTruthy();
    expect(screen.queryByRole("navigation")).toBeNull();
    act(() => standIn.release("get_settings"));
    await settle();
    expect(screen.getByRole("heading", { name: "General" })).toBeTruthy();
  });

  it.each<[string, string, unknown, string, string]>([
    ["an error with a hint", "get_settings", failure("Local database error: locked", "Close other copies."), "Local database error: locked", "Close other copies."],
    ["an error without a hint", "app_info", failure("Local database error: gone"), "Local database error: gone", "Tavik could not read its settings from the local database."],
    ["a transport refusal", "get_hotkeys", "Command get_hotkeys not found", "Command get_hotkeys not found", "Tavik could not read its settings from the local database."],
  ])("after a failed load with %s: the message, the explanation and Try again", async (_name, cmd, rejection, title, body) => {
    await mountSettings({}, undefined, (standIn) => standIn.failNext(cmd, rejection));
    const banner = screen.getByRole("alert");
    expect(banner.textContent).toContain(title);
    expect(banner.textContent).toContain(body);
    expect(screen.queryByRole("navigation")).toBeNull();

    await userEvent.click(within(banner).getByRole("button", { name: "Try again" }));
    await settle();
    expect(screen.getByRole("heading", { name: "General" })).toBeTruthy();
  });
});

describe("the loaded settings window", () => {
  it("lists the seven tabs in order, opens on General and mounts only the chosen tab", async () => {
    await mountSettings();
    const tabs = within(screen.getByRole("navigation")).getAllByRole("button");
    expect(tabs.map((tab) => tab.textContent)).toEqual(["General", "AI Models", "Listen", "Privacy", "Keyboard", "Appearance", "Data"]);
    expect(tabs.map((tab) => tab.getAttribute("aria-current"))).toEqual(["page", null, null, null, null, null, null]);
    expect(screen.getByText("v0.1.0")).toBeTruthy();

    await chooseTab("Data");
    expect(screen.getAllByRole("heading", { level: 2 }).map((heading) => heading.textContent)).toEqual([
      "Usage",
      "Where your data lives",
      "Danger zone",
      "About",
    ]);
    expect(screen.getByRole("button", { name: "Data" }).getAttribute("aria-current")).toBe("page");
  });

  it("shows a document pushed from the other window, and a later save here keeps it", async () => {
    const { standIn, sent } = await mountSettings();
    const hide = screen.getByRole("switch", { name: "Hide when it loses focus" });
    expect(hide.getAttribute("aria-checked")).toBe("false");

    // The overlay's Pin control saved through the back end, which told every window.
    standIn.state.settings.general.hide_on_blur = true;
    act(() => standIn.emit("settings:changed", standIn.state.settings));
    expect(hide.getAttribute("aria-checked")).toBe("true");

    await userEvent.click(screen.getByRole("switch", { name: "Show the tray icon" }));
    await settle();
    const saved = sent("update_settings").at(-1)?.settings as { general: Record<string, unknown> };
    expect(saved.general).toMatchObject({ hide_on_blur: true, show_tray_icon: false });
  });

  it("takes the privacy state pushed by the back end, and re-reads it when the settings change", async () => {
    const { standIn, sent } = await mountSettings();
    standIn.state.killSwitchEngaged = true;
    act(() => standIn.emit("privacy:changed", standIn.privacyStatus()));
    expect(usePrivacy.getState().status?.killSwitchEngaged).toBe(true);

    const before = sent("privacy_status").length;
    act(() => standIn.emit("settings:changed", standIn.state.settings));
    await settle();
    expect(sent("privacy_status").length).toBe(before + 1);
  });

  // "Right now" tells what runs: a source allowed but not captured is idle, whichever window started the run.
  it("tells which sources a listening run captures, from the status at load and from the started and stopped updates", async () => {
    const rows = () =>
      screen
        .getAllByTestId("privacy-row")
        .slice(0, 2)
        .map((row) => row.textContent);
    const { standIn } = await mountSettings({}, undefined, (standIn) => {
      standIn.state.settings.privacy.microphone_enabled = true;
      standIn.state.settings.privacy.system_audio_enabled = true;
      standIn.state.listening = true;
    });
    await chooseTab("Privacy");
    expect(rows()).toEqual(["MicrophoneListening", "System audioCapturing the call"]);

    act(() => standIn.emit("tavik:listen", { type: "stopped", reason: "stopped" }));
    expect(rows()).toEqual(["MicrophoneAllowed · not listening", "System audioAllowed · not listening"]);

    const systemAudio = { source: "systemAudio", name: "Speakers", sampleRate: 48000, channels: 2 };
    act(() => standIn.emit("tavik:listen", { type: "started", devices: [systemAudio] }));
    expect(rows()).toEqual(["MicrophoneAllowed · not listening", "System audioCapturing the call"]);
  });

  it("shows the spinner while a save is unanswered, and a refused save as a banner over the restored document", async () => {
    const { standIn } = await mountSettings();
    standIn.hold("update_settings");
    const tray = screen.getByRole("switch", { name: "Show the tray icon" });
    await userEvent.click(tray);
    const sidebar = screen.getByRole("navigation");
    expect(within(sidebar).getByRole("status", { name: "Working" })).toBeTruthy();
    expect(tray.getAttribute("aria-checked")).toBe("false");

    standIn.failNext("update_settings", failure("Local database error: disk full"));
    act(() => standIn.release("update_settings"));
    await settle();
    expect(within(sidebar).queryByRole("status")).toBeNull();
    expect(tray.getAttribute("aria-checked")).toBe("true");
    const banner = screen.getByRole("alert");
    expect(banner.textContent).toBe("Local database error: disk fullThe change was not saved.");

    // The banner stays across tabs until the next save begins.
    await chooseTab("Appearance");
    expect(screen.getByRole("alert")).toBeTruthy();
    await userEvent.click(screen.getByRole("switch", { name: "Remember position" }));
    await settle();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("closes the window on Escape from anywhere, a text field included", async () => {
    const { standIn } = await mountSettings({}, "Listen");
    await userEvent.click(screen.getByRole("textbox", { name: "Spoken language" }));
    await userEvent.keyboard("{Escape}");
    await userEvent.click(screen.getByRole("button", { name: "Listen" }));
    await userEvent.keyboard("{Escape}");
    expect(standIn.shellCalls).toEqual([{ op: "closeWindow" }, { op: "closeWindow" }]);
  });

  it("starts the store's reset from Data and shows the defaults everywhere", async () => {
    const settings = installStandIn(window).defaultSettings();
    settings.general.session_idle_timeout_minutes = 90;
    const { sent } = await mountSettings({ settings }, "Data");
    await userEvent.click(screen.getByRole("button", { name: "Reset to defaults" }));
    await settle();
    expect(sent("reset_settings")).toEqual([{}]);
    expect(useSettings.getState().settings?.general.session_idle_timeout_minutes).toBe(30);
    await chooseTab("General");
    expect((screen.getByRole("spinbutton", { name: "Start a new session after" }) as HTMLInputElement).value).toBe("30");
  });
});
