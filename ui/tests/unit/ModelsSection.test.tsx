import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it } from "vitest";
import { ModelsSection } from "../../src/components/settings/ModelsSection";
import type { ProviderId, Settings } from "../../src/lib/types";
import { resetSettingsStore, useSettings } from "../../src/store/useSettings";
import { installStandIn, type StandInOptions } from "../support/standin.mjs";

const settle = () => act(async () => {});
// No pause between keystrokes: the tests stay quick on a loaded machine.
const user = userEvent.setup({ delay: null });

// The section as the settings window hands it over: the store's document and its patch.
function Host() {
  const settings = useSettings((state) => state.settings);
  const patch = useSettings((state) => state.patch);
  if (settings === null) return null;
  return <ModelsSection settings={settings} onPatch={(group, values) => void patch(group, values)} />;
}

async function mount(options: StandInOptions & { active?: ProviderId; storedKeys?: string[] } = {}) {
  const standIn = installStandIn(window, { label: "settings", ...options });
  if (options.active) standIn.state.settings.providers.active = options.active;
  for (const provider of options.storedKeys ?? []) standIn.state.storedKeys[provider] = true;
  await act(() => useSettings.getState().load());
  render(<Host />);
  await settle();
  const sent = (cmd: string) => standIn.calls.filter((call) => call.cmd === cmd).map((call) => call.args);
  const saved = () => sent("update_settings").map((args) => (args.settings as Settings).providers);
  return { standIn, sent, saved };
}

const text = (name: string) => screen.queryByText(name);

beforeEach(resetSettingsStore);

describe("the provider panel", () => {
  const REQUIRED = "Required. Stored in your OS credential manager, never in a settings file.";
  const OPTIONAL =
    'Optional while "Requires an API key" is off: questions go without one. Listening needs one all the same.';

  it.each<[ProviderId, string | null, { key: string | null; model: boolean; auth: boolean; baseHint: boolean }]>([
    [
      "groq",
      "Groq's free tier covers everyday use and is fast enough that the overlay feels local.",
      { key: REQUIRED, model: true, auth: false, baseHint: false },
    ],
    ["xai", "A xAI API key is needed before Tavik can answer.", { key: REQUIRED, model: true, auth: false, baseHint: false }],
    // Asked without a key by default, as a local server usually is.
    ["openai_compatible", null, { key: OPTIONAL, model: true, auth: true, baseHint: true }],
    ["mock", null, { key: null, model: false, auth: false, baseHint: false }],
  ])("%s with no key anywhere", async (active, banner, shows) => {
    await mount({ active });
    expect(text("API key") !== null).toBe(shows.key !== null);
    if (shows.key !== null) {
      expect(text(shows.key)).toBeTruthy();
      expect(screen.getByPlaceholderText("Paste your key")).toBeTruthy();
      expect(screen.queryByRole("button", { name: "Remove" })).toBeNull();
    }
    expect(screen.queryByRole("button", { name: "Get a key" }) !== null).toBe(banner !== null);
    if (banner) expect(text(banner)).toBeTruthy();
    expect(screen.queryByRole("heading", { name: "Model" }) !== null).toBe(shows.model);
    expect(screen.queryByRole("heading", { name: "Endpoint authentication" }) !== null).toBe(shows.auth);
    expect(text("Must end in the API version path, e.g. /v1.") !== null).toBe(shows.baseHint);
    expect(text("Connection")).toBeTruthy();
    expect(screen.getByRole("heading", { name: "Fallback" })).toBeTruthy();
  });

  // A key is sent with questions only while the server is said to need one: the row never calls an unused key
  // required, nor lets a stored one look as if questions carried it.
  it.each<[string, boolean, "none" | "stored" | "environment", string]>([
    ["no key, none required", false, "none", OPTIONAL],
    ["no key, one required", true, "none", REQUIRED],
    [
      "a stored key, none required",
      false,
      "stored",
      'Stored in your OS credential manager. Sent only for listening while "Requires an API key" is off.',
    ],
    [
      "a stored key, one required",
      true,
      "stored",
      "Stored in your OS credential manager. Tavik cannot read it back into this window.",
    ],
    [
      "a key from the environment, none required",
      false,
      "environment",
      'Supplied by an environment variable. Sent only for listening while "Requires an API key" is off.',
    ],
    [
      "a key from the environment, one required",
      true,
      "environment",
      "Currently supplied by an environment variable. Saving a key here takes precedence.",
    ],
  ])("an OpenAI-compatible server's key row with %s", async (_name, required, key, hint) => {
    const { standIn } = await mount({
      active: "openai_compatible",
      storedKeys: key === "stored" ? ["openai_compatible"] : [],
      environmentKeys: key === "environment" ? ["openai_compatible"] : [],
    });
    const toggle = screen.getByRole("switch", { name: "Requires an API key" });
    if (required !== standIn.state.settings.providers.openai_compatible.requires_api_key) {
      await user.click(toggle);
      await settle();
    }
    expect(toggle.getAttribute("aria-checked")).toBe(String(required));
    expect(text(hint)).toBeTruthy();
  });

  it("saves a typed key as typed, clears the field and follows the new status; a blank key sends nothing", async () => {
    const { sent } = await mount();
    const field = screen.getByLabelText("Groq API key") as HTMLInputElement;
    const save = screen.getByRole("button", { name: "Save" }) as HTMLButtonElement;

    await user.type(field, "   {Enter}");
    expect(save.disabled).toBe(true);
    expect(sent("set_api_key")).toEqual([]);

    await user.clear(field);
    await user.type(field, " gsk_secret {Enter}");
    await settle();
    expect(sent("set_api_key")).toEqual([{ provider: "groq", key: " gsk_secret " }]);
    expect(field.value).toBe("");
    expect(field.placeholder).toBe("•••••••• stored");
    expect(text("Stored in your OS credential manager. Tavik cannot read it back into this window.")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Get a key" })).toBeNull();
  });

  it("falls back to the environment's key when the stored one is removed", async () => {
    const { sent } = await mount({ storedKeys: ["groq"], environmentKeys: ["groq"] });
    expect(text("Stored in your OS credential manager. Tavik cannot read it back into this window.")).toBeTruthy();

    await user.click(screen.getByRole("button", { name: "Remove" }));
    await settle();
    expect(sent("clear_api_key")).toEqual([{ provider: "groq" }]);
    expect(text("Currently supplied by an environment variable. Saving a key here takes precedence.")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Remove" })).toBeNull();
    expect(screen.getByPlaceholderText("Paste your key")).toBeTruthy();
  });

  it("opens the key console through the system URL opener", async () => {
    const { standIn } = await mount({ active: "xai" });
    await user.click(screen.getByRole("button", { name: "Get a key" }));
    expect(standIn.shellCalls).toEqual([{ op: "openUrl", arg: "https://console.x.ai" }]);
  });

  it("with the kill switch on, testing and listing models show the back end's refusal", async () => {
    const refusal = "Kill switch is on. AI requests and capture are stopped.";
    const { sent } = await mount({ killSwitchEngaged: true, storedKeys: ["groq"] });

    await user.click(screen.getByRole("button", { name: "Test connection" }));
    await settle();
    const result = screen.getByRole("alert");
    expect(result.textContent).toBe(refusal);
    expect(result.className).toContain("kit-banner-danger");

    await user.click(screen.getByRole("button", { name: "Refresh" }));
    await settle();
    expect(screen.getAllByRole("status").map((banner) => banner.textContent)).toContain(refusal);
    expect(screen.queryByRole("combobox", { name: "Discovered models" })).toBeNull();
    expect(sent("test_provider")).toEqual([{ provider: "groq" }]);
    expect(sent("list_models")).toEqual([{ provider: "groq" }]);
  });

  it("shows a rejected test as a failed outcome without latency", async () => {
    const { standIn } = await mount({ active: "mock" });
    await user.click(screen.getByRole("button", { name: "Test connection" }));
    await settle();
    expect(screen.getByRole("status").textContent).toBe("Ready — offline, no network access· 0ms");

    standIn.failNext("test_provider", "Command test_provider not found");
    await user.click(screen.getByRole("button", { name: "Test connection" }));
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("Command test_provider not found");
  });

  it("drops a test and a model list that answer after the provider changed", async () => {
    const { standIn, sent } = await mount({ storedKeys: ["groq"] });
    standIn.hold("test_provider");
    standIn.hold("list_models");
    await user.click(screen.getByRole("button", { name: "Test connection" }));
    await user.click(screen.getByRole("button", { name: "Refresh" }));
    expect(screen.getByRole("button", { name: "Testing…" })).toBeTruthy();
    await user.type(screen.getByLabelText("Groq API key"), "half-typed");

    await user.selectOptions(screen.getByRole("combobox", { name: "Active provider" }), "xai");
    await settle();
    standIn.release("test_provider");
    standIn.release("list_models");
    await settle();

    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.queryByText("Connected")).toBeNull();
    expect(screen.queryByRole("combobox", { name: "Discovered models" })).toBeNull();
    expect(screen.getByRole("button", { name: "Test connection" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Refresh" })).toBeTruthy();
    expect((screen.getByLabelText("xAI API key") as HTMLInputElement).value).toBe("");
    expect(sent("key_statuses")).toHaveLength(2);
  });

  it("shows the list's first model when the configured one is missing, and saves only a pick", async () => {
    const { saved } = await mount({ storedKeys: ["groq"] });
    await user.click(screen.getByRole("button", { name: "Refresh" }));
    await settle();
    const picker = screen.getByRole("combobox", { name: "Discovered models" }) as HTMLSelectElement;
    expect([...picker.options].map((option) => option.value)).toEqual(["model-a", "model-b"]);
    expect(picker.value).toBe("model-a");
    expect(saved()).toEqual([]);

    await user.selectOptions(picker, "model-b");
    await settle();
    expect(saved().map((providers) => providers.groq.model)).toEqual(["model-b"]);
    expect((screen.getByRole("textbox", { name: "Model ID" }) as HTMLInputElement).value).toBe("model-b");
    // The whole endpoint travels, and the other providers ride along unchanged.
    expect(saved()[0]?.groq.fast_model).toBe("llama-3.1-8b-instant");
    expect(saved()[0]?.xai.model).toBe("grok-4.3");
  });
});

describe("a key in a locked keyring", () => {
  const cancelled = { kind: "cancelled", message: "Request cancelled", retryable: false, hint: null };
  const lockedHint = "Stored in your keyring, which is locked. Unlock it here to use the key.";
  const waitingToUnlock = "Waiting for the keyring: enter your keyring password in its unlock dialog.";

  it("reads locked, and Unlock waits on the keyring's dialog while the rest of the panel works", async () => {
    const { standIn, sent } = await mount({ lockedKeys: ["groq"] });
    expect(text(lockedHint)).toBeTruthy();
    expect(screen.getByPlaceholderText("•••••••• locked")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Remove" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Get a key" })).toBeNull();

    standIn.hold("unlock_keyring");
    await user.click(screen.getByRole("button", { name: "Unlock" }));
    act(() => standIn.emit("keyring:dialog", { dialog: "unlock" }));
    expect(screen.getByText(waitingToUnlock)).toBeTruthy();
    expect((screen.getByRole("button", { name: "Unlock" }) as HTMLButtonElement).disabled).toBe(true);

    // Meanwhile the connection test answers, with the locked wording rather than a missing key.
    await user.click(screen.getByRole("button", { name: "Test connection" }));
    await settle();
    expect(screen.getByRole("alert").textContent).toBe(
      "Groq is not ready: its API key is in a locked keyring. Unlock the keyring in Settings → AI Models and try again.",
    );

    act(() => standIn.release("unlock_keyring"));
    await settle();
    expect(sent("unlock_keyring")).toEqual([{}]);
    expect(text(waitingToUnlock)).toBeNull();
    expect(text("Stored in your OS credential manager. Tavik cannot read it back into this window.")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Unlock" })).toBeNull();
  });

  it("re-reads the statuses when a keyring dialog closes, whichever panel started it", async () => {
    const { standIn } = await mount({ lockedKeys: ["groq"] });
    // Unlocked from a panel that is gone: the back end now holds the key open.
    standIn.state.lockedKeys = [];
    standIn.state.storedKeys.groq = true;
    act(() => standIn.emit("keyring:dialog", { dialog: null }));
    await settle();
    expect(text("Stored in your OS credential manager. Tavik cannot read it back into this window.")).toBeTruthy();
  });

  it.each<["unlock" | "create", string]>([
    ["unlock", waitingToUnlock],
    ["create", "Waiting for the keyring: choose a password for the new keyring in its dialog."],
  ])("names the keyring's %s dialog while a save waits on it, and re-reads the statuses once after", async (dialog, waiting) => {
    const { standIn, sent } = await mount();
    standIn.hold("set_api_key");
    await user.type(screen.getByLabelText("Groq API key"), "gsk_new{Enter}");
    expect(text(waiting)).toBeNull();
    act(() => standIn.emit("keyring:dialog", { dialog }));
    expect(screen.getByText(waiting).getAttribute("role")).toBe("status");
    // The stand-in, as the back end, stores the key, says the wait is over, and then answers.
    act(() => standIn.release("set_api_key"));
    await settle();
    expect(text(waiting)).toBeNull();
    expect(screen.getByPlaceholderText("•••••••• stored")).toBeTruthy();
    expect(sent("key_statuses")).toHaveLength(2);
  });

  it.each<[string, string]>([
    ["Unlock", "unlock_keyring"],
    ["Remove", "clear_api_key"],
  ])("a dismissed dialog after %s is a calm note, and the key stays locked", async (button, cmd) => {
    const { standIn } = await mount({ lockedKeys: ["groq"] });
    standIn.failNext(cmd, cancelled);
    await user.click(screen.getByRole("button", { name: button }));
    await settle();
    const note = screen.getByText("The keyring's dialog was closed, so nothing changed.");
    expect(note.className).not.toContain("text-danger");
    expect(screen.queryByRole("alert")).toBeNull();
    expect(text("Request cancelled")).toBeNull();
    expect(text(lockedHint)).toBeTruthy();
    expect(standIn.state.lockedKeys).toEqual(["groq"]);
  });
});

describe("a keyring that does not answer", () => {
  const silentHint = "The keyring did not answer. Try again in a moment.";
  const closed = "The keyring closed before its dialog was answered, so nothing changed.";

  it("says so instead of a missing key, and Try again asks the keyring anew", async () => {
    const { standIn, sent } = await mount({ keyringSilent: true, storedKeys: ["groq"] });
    expect(text(silentHint)).toBeTruthy();
    expect(text("Required. Stored in your OS credential manager, never in a settings file.")).toBeNull();
    expect(screen.queryByRole("button", { name: "Get a key" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Remove" })).toBeNull();

    // A question's provider cannot be built without the key: the test says the keyring did not answer.
    await user.click(screen.getByRole("button", { name: "Test connection" }));
    await settle();
    expect(screen.getByRole("alert").textContent).toBe(
      "Groq is not ready: the keyring did not answer when its API key was read. Try again in a moment.",
    );

    // The keyring answers again; the row waits for the new statuses with its buttons held.
    standIn.state.keyringSilent = false;
    standIn.hold("key_statuses");
    await user.click(screen.getByRole("button", { name: "Try again" }));
    expect((screen.getByRole("button", { name: "Try again" }) as HTMLButtonElement).disabled).toBe(true);
    act(() => standIn.release("key_statuses"));
    await settle();
    expect(sent("key_statuses")).toHaveLength(2);
    expect(text(silentHint)).toBeNull();
    expect(screen.getByPlaceholderText("•••••••• stored")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Try again" })).toBeNull();
  });

  it("until the keyring first answers, the row neither calls the key missing nor offers to get one", async () => {
    const standIn = installStandIn(window, { label: "settings", keyringSilent: true });
    standIn.state.storedKeys.groq = true;
    standIn.hold("key_statuses");
    await act(() => useSettings.getState().load());
    render(<Host />);
    await settle();
    expect(text("Checking the keyring…")).toBeTruthy();
    expect(text("Required. Stored in your OS credential manager, never in a settings file.")).toBeNull();
    expect(screen.queryByRole("button", { name: "Get a key" })).toBeNull();

    act(() => standIn.release("key_statuses"));
    await settle();
    expect(text("Checking the keyring…")).toBeNull();
    expect(text(silentHint)).toBeTruthy();
  });

  it("a panel made anew shows the last statuses while it asks again, then follows the answer", async () => {
    const { standIn, sent } = await mount({ storedKeys: ["groq"] });
    expect(screen.getByPlaceholderText("•••••••• stored")).toBeTruthy();

    // The user goes to another tab and back while the key is removed elsewhere and the keyring is slow.
    cleanup();
    standIn.state.storedKeys.groq = false;
    standIn.hold("key_statuses");
    render(<Host />);
    await settle();
    expect(text("Checking the keyring…")).toBeNull();
    expect(screen.getByPlaceholderText("•••••••• stored")).toBeTruthy();

    act(() => standIn.release("key_statuses"));
    await settle();
    expect(sent("key_statuses")).toHaveLength(2);
    expect(text("Required. Stored in your OS credential manager, never in a settings file.")).toBeTruthy();
    expect(screen.getByPlaceholderText("Paste your key")).toBeTruthy();
  });

  it("an environment key stands in while the keyring is silent", async () => {
    await mount({ keyringSilent: true, environmentKeys: ["groq"] });
    expect(text(silentHint)).toBeNull();
    expect(text("Currently supplied by an environment variable. Saving a key here takes precedence.")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Try again" })).toBeNull();
  });

  it.each<[string, string, string[]]>([
    ["Unlock", "unlock_keyring", ["groq"]],
    ["Remove", "clear_api_key", ["groq"]],
    ["Save", "set_api_key", []],
  ])("a keyring gone while its dialog showed after %s: the row says so calmly and frees it", async (button, cmd, locked) => {
    const { standIn, sent } = await mount({ lockedKeys: locked });
    standIn.failNext(cmd, { kind: "cancelled", message: closed, retryable: false, hint: null });
    standIn.hold(cmd);
    if (button === "Save") await user.type(screen.getByLabelText("Groq API key"), "gsk_new");
    await user.click(screen.getByRole("button", { name: button }));
    act(() => standIn.emit("keyring:dialog", { dialog: "unlock" }));
    expect(text("Waiting for the keyring: enter your keyring password in its unlock dialog.")).toBeTruthy();

    // As the back end does: the wait is over, then the command answers.
    act(() => standIn.emit("keyring:dialog", { dialog: null }));
    act(() => standIn.release(cmd));
    await settle();
    const note = screen.getByText(closed);
    expect(note.className).not.toContain("text-danger");
    expect(screen.queryByRole("alert")).toBeNull();
    expect(text("The keyring's dialog was closed, so nothing changed.")).toBeNull();
    expect(text("Waiting for the keyring: enter your keyring password in its unlock dialog.")).toBeNull();
    expect((screen.getByRole("button", { name: button }) as HTMLButtonElement).disabled).toBe(false);
    expect(sent("key_statuses")).toHaveLength(2);
  });
});

describe("endpoint fields", () => {
  it("keep the typed text through a pushed document and store it on Enter", async () => {
    const { standIn, saved } = await mount();
    const modelId = screen.getByRole("textbox", { name: "Model ID" }) as HTMLInputElement;
    await user.clear(modelId);
    await user.type(modelId, "llama-4");

    // A save from elsewhere arrives while the field is being edited, as "settings:changed" hands it over.
    const pushed = standIn.defaultSettings();
    pushed.providers.groq.model = "from-the-other-window";
    pushed.providers.fallback_to_mock_when_offline = true;
    act(() => useSettings.getState().receive(pushed as Settings));
    await settle();
    expect(modelId.value).toBe("llama-4");
    expect(saved()).toEqual([]);

    await user.type(modelId, "{Enter}");
    await settle();
    expect(saved().map((providers) => [providers.groq.model, providers.fallback_to_mock_when_offline])).toEqual([
      ["llama-4", true],
    ]);
    expect(modelId.value).toBe("llama-4");
  });

  it.each<[string, Partial<Settings["providers"]["groq"]>, string, unknown]>([
    ["Request timeout", {}, "", "nothing"],
    ["Request timeout", {}, "300", { request_timeout_seconds: 300 }],
    ["Max output tokens", { max_output_tokens: 2048 }, "", { max_output_tokens: null }],
    ["Max output tokens", {}, "4096", { max_output_tokens: 4096 }],
    ["Fast model", {}, "", { fast_model: null }],
    ["Base URL", {}, "https://example.test/v1", { base_url: "https://example.test/v1" }],
  ])("%s given %j and typed %j saves %j", async (name, stored, typed, expected) => {
    const settings = installStandIn({}).defaultSettings();
    const groq = { ...settings.providers.groq, ...stored };
    settings.providers.groq = groq;
    const { saved } = await mount({ settings });
    const field = screen.getByRole(name === "Request timeout" ? "spinbutton" : "textbox", { name }) as HTMLInputElement;
    const before = field.value;
    await user.clear(field);
    if (typed) await user.type(field, typed);
    fireEvent.blur(field);
    await settle();

    if (expected === "nothing") {
      expect(saved()).toEqual([]);
      expect(field.value).toBe(before);
      return;
    }
    expect(saved()).toEqual([{ ...settings.providers, groq: { ...groq, ...(expected as object) } }]);
  });
});
