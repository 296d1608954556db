import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it } from "vitest";
import { PrivacySection } from "../../src/components/settings/PrivacySection";
import type {
  AudioSource,
  PlatformCapabilities,
  PrivacyStatus,
  ProtectionReport,
  Settings,
  TransmissionRecord,
} from "../../src/lib/types";
import { resetSettingsStore, useSettings } from "../../src/store/useSettings";
import { installStandIn, type StandInOptions } from "../support/standin.mjs";

const settle = () => act(async () => {});
// No pause between keystrokes: the tests stay quick on a loaded machine.
const user = userEvent.setup({ delay: null });

const LINUX: PlatformCapabilities = { contentProtection: false, skipTaskbar: true, transparency: true, platform: "linux" };

function Host({
  privacy,
  capturing,
  capabilities,
}: {
  privacy: PrivacyStatus | null;
  capturing: AudioSource[];
  capabilities: PlatformCapabilities | null;
}) {
  const settings = useSettings((state) => state.settings);
  const patch = useSettings((state) => state.patch);
  if (settings === null) return null;
  return (
    <PrivacySection
      settings={settings}
      privacy={privacy}
      capturing={capturing}
      capabilities={capabilities}
      onPatch={(group, values) => void patch(group, values)}
    />
  );
}

interface MountOptions extends StandInOptions {
  privacy?: PrivacyStatus | null;
  capturing?: AudioSource[];
  capabilities?: PlatformCapabilities | null;
}

async function mount({ privacy = null, capturing = [], capabilities = LINUX, ...options }: MountOptions = {}) {
  const standIn = installStandIn(window, { label: "settings", ...options });
  await act(() => useSettings.getState().load());
  render(<Host privacy={privacy} capturing={capturing} capabilities={capabilities} />);
  await settle();
  const sent = (cmd: string) => standIn.calls.filter((call) => call.cmd === cmd).map((call) => call.args);
  const saved = () => sent("update_settings").map((args) => (args.settings as Settings).privacy);
  return { standIn, sent, saved };
}

const status = (change: Partial<PrivacyStatus> = {}): PrivacyStatus => ({
  killSwitchEngaged: false,
  pausedUntil: null,
  cloudAi: true,
  microphone: true,
  systemAudio: true,
  screenCapture: true,
  clipboard: true,
  memory: true,
  contentProtection: false,
  redactSecrets: true,
  activeProvider: "groq",
  providerIsLocal: false,
  ...change,
});

const record = (id: number, destination: string, change: Partial<TransmissionRecord> = {}): TransmissionRecord => ({
  id,
  sessionId: null,
  provider: "Groq",
  model: `model-${id}`,
  destination,
  contextSources: ["screen", "transcript"],
  payloadPreview: `payload ${id}\nsecond line`,
  bytesSent: 1536,
  createdAt: new Date().toISOString(),
  ...change,
});

beforeEach(resetSettingsStore);

describe("the dashboard", () => {
  const details = () =>
    screen.getAllByTestId("privacy-row").map((row) => [row.children[1]?.textContent, row.children[2]?.textContent]);

  it("is absent until a status exists", async () => {
    await mount();
    expect(screen.queryByRole("heading", { name: "Right now" })).toBeNull();
    expect(screen.getByRole("heading", { name: "What Tavik may use" })).toBeTruthy();
  });

  // The capture rows tell what runs: a source that is allowed but that no listening run captures is idle.
  it.each<[string, Partial<PrivacyStatus>, AudioSource[], string[], string[]]>([
    [
      "kill switch engaged",
      {
        killSwitchEngaged: true,
        cloudAi: false,
        microphone: false,
        systemAudio: false,
        screenCapture: false,
        clipboard: false,
        memory: false,
        contentProtection: true,
      },
      [],
      ["Off", "Off", "Off", "Off", "Off", "Off", "Enabled"],
      ["idle", "idle", "idle", "idle", "idle", "idle", "live"],
    ],
    [
      "a local provider, both sources allowed, nothing captured",
      { cloudAi: false, providerIsLocal: true },
      [],
      [
        "Allowed · not listening",
        "Allowed · not listening",
        "Capturing",
        "Local provider — nothing leaves this machine",
        "Enabled",
        "Enabled",
        "Off",
      ],
      ["idle", "idle", "live", "idle", "live", "live", "idle"],
    ],
    [
      "only system audio captured",
      {},
      ["systemAudio"],
      ["Allowed · not listening", "Capturing the call", "Capturing", "Enabled", "Enabled", "Enabled", "Off"],
      ["idle", "live", "live", "live", "live", "live", "idle"],
    ],
    [
      "both sources captured",
      { microphone: true, systemAudio: true },
      ["systemAudio", "microphone"],
      ["Listening", "Capturing the call", "Capturing", "Enabled", "Enabled", "Enabled", "Off"],
      ["live", "live", "live", "live", "live", "live", "idle"],
    ],
    [
      "a source captured but turned off meanwhile",
      { microphone: false },
      ["microphone"],
      ["Off", "Allowed · not listening", "Capturing", "Enabled", "Enabled", "Enabled", "Off"],
      ["idle", "idle", "live", "live", "live", "live", "idle"],
    ],
  ])("%s", async (_name, change, capturing, expected, dots) => {
    await mount({ privacy: status(change), capturing });
    expect(details().map(([, detail]) => detail)).toEqual(expected);
    const tones = screen
      .getAllByTestId("privacy-row")
      .map((row) => (row.children[0]?.classList.contains("kit-dot-live") ? "live" : "idle"));
    expect(tones).toEqual(dots);
    expect(screen.queryByText("Emergency stop is engaged") !== null).toBe(change.killSwitchEngaged === true);
  });
});

describe("the switches", () => {
  it.each<[string, PlatformCapabilities | null, boolean, string]>([
    ["capabilities not known yet", null, true, "Not supported on this platform."],
    ["a machine without capture exclusion", LINUX, true, "Not supported on this platform."],
    [
      "a machine with capture exclusion",
      { ...LINUX, contentProtection: true },
      false,
      "Asks the OS to exclude the overlay from screen sharing and recording. Best-effort: it depends on your OS version and how the other application captures.",
    ],
  ])("content protection on %s", async (_name, capabilities, disabled, hint) => {
    const { saved } = await mount({ capabilities });
    const toggle = screen.getByRole("switch", { name: "Hide the overlay from screen capture" }) as HTMLButtonElement;
    expect(toggle.disabled).toBe(disabled);
    expect(toggle.getAttribute("aria-checked")).toBe(String(!disabled));
    expect(screen.getByText(hint)).toBeTruthy();
    await user.click(toggle);
    await settle();
    expect(saved().map((privacy) => privacy.content_protection)).toEqual(disabled ? [] : [false]);
  });

  it("patch the one setting they show, negated", async () => {
    const { saved } = await mount();
    await user.click(screen.getByRole("switch", { name: "Screen capture" }));
    await settle();
    expect(saved()).toEqual([{ ...installStandIn({}).defaultSettings().privacy, screen_capture_enabled: true }]);
  });
});

describe("the protection self-test", () => {
  const caveats = ["Some recorders capture the whole display.", "A compositor may change the result."];

  it.each<[boolean, boolean, string, string]>([
    [false, false, "warn", "Could not test"],
    [false, true, "warn", "Could not test"],
    [true, true, "success", "Hidden from screen capture"],
    [true, false, "danger", "VISIBLE to screen capture"],
  ])("conclusive %s and protected %s show a %s banner titled %j", async (conclusive, hidden, tone, title) => {
    const { standIn } = await mount();
    const report: ProtectionReport = { conclusive, protected: hidden, markerRatio: 0.1, detail: "What was seen.", caveats };
    standIn.answerNext("test_content_protection", report);
    await user.click(screen.getByRole("button", { name: "Test now" }));
    await settle();
    const banner = screen.getByText(title).closest(".kit-banner") as HTMLElement;
    expect(banner.className).toContain(`kit-banner-${tone}`);
    expect(within(banner).getByText("What was seen.")).toBeTruthy();
    expect(within(banner).getAllByRole("listitem").map((item) => item.textContent)).toEqual(caveats);
  });

  it("shows a refused test under the button, replaces an earlier report and can run again", async () => {
    const { standIn } = await mount();
    standIn.answerNext("test_content_protection", { conclusive: true, protected: true, markerRatio: 0, detail: "Fine.", caveats: [] });
    await user.click(screen.getByRole("button", { name: "Test now" }));
    await settle();
    expect(screen.getByText("Hidden from screen capture")).toBeTruthy();

    // What the shell answers for a command the back end does not offer.
    standIn.failNext("test_content_protection", "Command test_content_protection not found");
    standIn.hold("test_content_protection");
    await user.click(screen.getByRole("button", { name: "Test now" }));
    expect((screen.getByRole("button", { name: "Testing…" }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.queryByText("Hidden from screen capture")).toBeNull();
    standIn.release("test_content_protection");
    await settle();
    expect(screen.getByText("Command test_content_protection not found")).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
    expect((screen.getByRole("button", { name: "Test now" }) as HTMLButtonElement).disabled).toBe(false);
  });
});

describe("the transmission log", () => {
  const rows = () => screen.getAllByRole("button").filter((button) => button.hasAttribute("aria-expanded"));
  const row = (destination: string) => rows().find((button) => button.textContent?.startsWith(destination)) as HTMLElement;
  const open = () => screen.queryAllByRole("button", { expanded: true }).map((button) => button.textContent);

  it("opens one entry at a time and shows its context and preview", async () => {
    const transmissions = [
      record(3, "api.groq.com:443"),
      record(2, "localhost:11434", { contextSources: [] }),
      record(1, "local (no network)"),
    ];
    const { sent } = await mount({ transmissions });
    expect(sent("list_transmissions")).toEqual([{ limit: 50 }]);
    expect(rows()).toHaveLength(3);

    await user.click(row("api.groq.com"));
    expect(open()).toEqual([expect.stringMatching(/^api\.groq\.com:443model-31\.5 KB · just now$/)]);
    expect(screen.getByText("Context: screen, transcript")).toBeTruthy();
    expect(screen.getByText(/payload 3/).textContent).toBe("payload 3\nsecond line");

    await user.click(row("localhost"));
    expect(open()).toEqual([expect.stringMatching(/^localhost:11434/)]);
    expect(screen.getByText("Context: none")).toBeTruthy();
    expect(screen.queryByText(/payload 3/)).toBeNull();

    await user.click(row("localhost"));
    expect(open()).toEqual([]);
    expect(screen.queryByText(/^Context:/)).toBeNull();
  });

  it.each<[string, string]>([
    ["localhost:11434", "kit-dot-idle"],
    ["local (no network)", "kit-dot-idle"],
    ["127.0.0.1:8080", "kit-dot-live"],
    ["api.x.ai:443", "kit-dot-live"],
  ])("an entry sent to %s shows %s", async (destination, dot) => {
    await mount({ transmissions: [record(1, destination)] });
    expect(row(destination).querySelector(".kit-dot")?.className).toContain(dot);
  });

  it("clears the log when it is turned off, and after Clear log re-reads it", async () => {
    const { standIn, sent, saved } = await mount({ transmissions: [record(1, "api.groq.com:443")] });
    await user.click(screen.getByRole("switch", { name: "Keep this log" }));
    await settle();
    expect(saved().map((privacy) => privacy.keep_transmission_log)).toEqual([false]);
    expect(sent("clear_transmissions")).toEqual([{}]);
    expect(screen.getByText("Nothing has been sent yet.")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Clear log" }) as HTMLButtonElement).disabled).toBe(true);

    standIn.state.transmissions = [record(2, "api.x.ai:443")];
    await user.click(screen.getByRole("button", { name: "Refresh" }));
    await settle();
    expect(rows().map((button) => button.textContent)).toEqual([expect.stringMatching(/^api\.x\.ai:443/)]);
    await user.click(screen.getByRole("button", { name: "Clear log" }));
    await settle();
    expect(sent("clear_transmissions")).toHaveLength(2);
    expect(sent("list_transmissions")).toHaveLength(4);
    expect(screen.getByText("Nothing has been sent yet.")).toBeTruthy();
  });

  it("keeps the retention draft while typing and never saves an emptied field as 0", async () => {
    const { saved } = await mount();
    const days = screen.getByRole("spinbutton", { name: "Keep for" }) as HTMLInputElement;
    await user.clear(days);
    await user.tab();
    await settle();
    expect(saved()).toEqual([]);
    expect(days.value).toBe("14");

    await user.clear(days);
    await user.type(days, "30{Enter}");
    await settle();
    expect(saved().map((privacy) => privacy.transmission_log_retention_days)).toEqual([30]);
  });
});
