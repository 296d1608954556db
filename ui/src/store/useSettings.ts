// This page's copy of what the back end owns: the settings document, the last hotkey bindings and the
// application information. Every change is saved at once and shown before the back end answers; a refused
// save puts back the last document the back end is known to hold.

import { create } from "zustand";
import { appInfo, getHotkeys, getSettings, keyStatuses, resetSettings, updateSettings } from "../lib/ipc";
import {
  toTavikError,
  type AppInfo,
  type HotkeyBinding,
  type PlatformCapabilities,
  type ProviderKeyStatus,
  type Settings,
  type SettingsSection,
  type TavikError,
} from "../lib/types";

type Groups = { [S in SettingsSection]: Settings[S] };
type FallbackGroups = {
  general: Groups["general"];
  providers: Pick<Groups["providers"], "active" | "fallback_to_mock_when_offline">;
  privacy: Groups["privacy"];
  listen: Groups["listen"];
  hotkeys: Groups["hotkeys"];
  appearance: Groups["appearance"];
};

/** The back end's defaults, used only to fill gaps in a document it sent; never sent by themselves. The
 *  provider endpoints are not filled. */
export const FALLBACK: FallbackGroups = {
  general: {
    default_mode: "general",
    response_style: "concise",
    hide_on_blur: false,
    session_idle_timeout_minutes: 30,
    show_tray_icon: true,
  },
  providers: { active: "groq", fallback_to_mock_when_offline: false },
  privacy: {
    cloud_ai_enabled: true,
    memory_enabled: true,
    clipboard_enabled: false,
    screen_capture_enabled: false,
    microphone_enabled: false,
    system_audio_enabled: false,
    content_protection: true,
    redact_secrets: true,
    keep_transmission_log: true,
    transmission_log_retention_days: 14,
  },
  listen: {
    auto_answer: true,
    only_answer_questions: true,
    min_words_to_answer: 3,
    transcription_model: "whisper-large-v3-turbo",
    language: "en",
    context_prompt: "",
    screen_target: { kind: "lastActive" },
    read_screen_on_answer: true,
    answer_mode: null,
    noise_reduction: true,
    speech_sensitivity: 2.5,
    keep_transcript: true,
  },
  hotkeys: { toggle_overlay: "CommandOrControl+Space", kill_switch: "CommandOrControl+Alt+K" },
  appearance: { theme: "dark", opacity: 0.92, font_scale: 1, remember_position: false },
};

const GROUPS = Object.keys(FALLBACK) as (keyof FallbackGroups)[];

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value);

/** Fills each group's missing keys from FALLBACK, one level deep; a key the document has wins, null included.
 *  A page ahead of the back end's schema still renders instead of failing on a missing group. */
export function withDefaults(document: Settings): Settings {
  const filled: Record<string, unknown> = { ...document };
  const source = document as unknown as Record<string, unknown>;
  for (const group of GROUPS) {
    const given = source[group];
    filled[group] = { ...FALLBACK[group], ...(isObject(given) ? given : {}) };
  }
  return filled as unknown as Settings;
}

export interface SettingsState {
  /** What the views show and the base of the next change; null until the first load succeeds. */
  settings: Settings | null;
  hotkeys: HotkeyBinding[];
  info: AppInfo | null;
  loading: boolean;
  saving: boolean;
  error: TavikError | null;
  /** The last document the back end is known to hold: what a refused save puts back. */
  stored: Settings | null;
  /** The capabilities last heard of by event: newer than an application information read while it came. */
  heardCapabilities: PlatformCapabilities | null;
  /** The API keys' statuses as last read; null until the first read answers, which a silent keyring can hold
   *  for a few seconds. Kept while the AI Models panel is made anew (each tab or provider change), so that it
   *  shows the last statuses at once while it asks again, rather than a key row that changes under the user. */
  keyStatuses: ProviderKeyStatus[] | null;

  load: () => Promise<void>;
  save: (next: Settings) => Promise<void>;
  patch: <S extends SettingsSection>(section: S, values: Partial<Settings[S]>) => Promise<void>;
  reset: () => Promise<void>;
  receive: (settings: Settings) => void;
  /** Takes the desktop's capabilities as the back end now reports them into the application information. */
  receiveCapabilities: (capabilities: PlatformCapabilities) => void;
  /** Reads the statuses anew. A failed read counts every key as missing, which is what the page can vouch for;
   *  of reads that overlap, the one asked last is kept. */
  readKeyStatuses: () => Promise<void>;
}

// The bindings are re-read after every stored change, since a changed accelerator is bound again. The
// document is stored either way, so a failed read keeps the old bindings rather than failing the change.
async function bindingsOr(fallback: HotkeyBinding[]): Promise<HotkeyBinding[]> {
  try {
    return await getHotkeys();
  } catch {
    return fallback;
  }
}

const initialState = {
  settings: null,
  hotkeys: [],
  info: null,
  loading: false,
  saving: false,
  error: null,
  stored: null,
  heardCapabilities: null,
  keyStatuses: null,
} satisfies Partial<SettingsState>;

let keyReadsAsked = 0;

export const useSettings = create<SettingsState>()((set, get) => ({
  ...initialState,

  async load() {
    set({ loading: true, error: null });
    const heardBefore = get().heardCapabilities;
    try {
      const [document, hotkeys, read] = await Promise.all([getSettings(), getHotkeys(), appInfo()]);
      const settings = withDefaults(document);
      // A change announced while the read was under way may have come after the back end answered it.
      const heard = get().heardCapabilities;
      const info = heard !== heardBefore && heard !== null ? { ...read, capabilities: heard } : read;
      set({ settings, stored: settings, hotkeys, info, loading: false });
    } catch (rejection) {
      set({ error: toTavikError(rejection), loading: false });
    }
  },

  async save(next) {
    const previous = get().settings;
    set({ settings: next, saving: true, error: null });
    let stored: Settings;
    try {
      stored = await updateSettings(next);
    } catch (rejection) {
      set((state) => ({ settings: state.stored ?? previous, saving: false, error: toTavikError(rejection) }));
      return;
    }
    set({ stored });
    const hotkeys = await bindingsOr(get().hotkeys);
    set({ settings: stored, stored, hotkeys, saving: false });
  },

  async patch(section, values) {
    const { settings } = get();
    if (settings === null) return;
    const group = { ...settings[section], ...values };
    await get().save({ ...settings, [section]: group });
  },

  async reset() {
    set({ saving: true, error: null });
    let stored: Settings;
    try {
      stored = await resetSettings();
    } catch (rejection) {
      set({ saving: false, error: toTavikError(rejection) });
      return;
    }
    set({ stored });
    const hotkeys = await bindingsOr(get().hotkeys);
    set({ settings: stored, stored, hotkeys, saving: false });
  },

  receive(settings) {
    const filled = withDefaults(settings);
    set({ settings: filled, stored: filled });
  },

  receiveCapabilities(capabilities) {
    set((state) => ({
      heardCapabilities: capabilities,
      info: state.info ? { ...state.info, capabilities } : null,
    }));
  },

  async readKeyStatuses() {
    const read = ++keyReadsAsked;
    let answer: ProviderKeyStatus[] = [];
    try {
      answer = await keyStatuses();
    } catch {
      // Every status then counts as missing.
    }
    if (read === keyReadsAsked) set({ keyStatuses: answer });
  },
}));

/** Puts the store back as a fresh page has it. */
export function resetSettingsStore(): void {
  useSettings.setState(initialState);
}
