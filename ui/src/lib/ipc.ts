// One typed wrapper per back-end command: every command name and argument shape lives here and nowhere else.
// The wrappers add no retry, timeout, cache or logging and do not check results; callers pass every
// rejection through `toTavikError`. An optional argument left out travels as a missing key.

import { invokeCommand as invoke } from "./bridge";
import type {
  AppInfo,
  AudioDevice,
  AvailableModel,
  CaptureTarget,
  HotkeyBinding,
  ListeningStatus,
  Mode,
  PrivacyStatus,
  ProtectionReport,
  ProviderHealth,
  ProviderId,
  ProviderKeyStatus,
  ResponseStyle,
  ScreenContext,
  Session,
  Settings,
  StoredMessage,
  TransmissionRecord,
  TurnStarted,
  UnfinishedDeletion,
  UsageSummary,
  WindowSummary,
} from "./types";

export interface AskArgs {
  question: string;
  sessionId?: string;
  mode?: Mode;
  style?: ResponseStyle;
  includeScreen?: boolean;
}

// Turns

/** Resolves once the turn is registered; the answer arrives as "tavik:turn" events. */
export const ask = (args: AskArgs) => invoke<TurnStarted>("ask", { ...args });
/** The cancelled turn's id, or null when none was running. */
export const cancelTurn = () => invoke<string | null>("cancel_turn");

// Sessions

export const currentSession = () => invoke<Session>("current_session");
export const newSession = (mode?: Mode) => invoke<Session>("new_session", { mode });
export const listSessions = (limit?: number) => invoke<Session[]>("list_sessions", { limit });
export const sessionMessages = (sessionId: string) => invoke<StoredMessage[]>("session_messages", { sessionId });
export const renameSession = (sessionId: string, title: string) =>
  invoke<null>("rename_session", { sessionId, title });
export const deleteSession = (sessionId: string) => invoke<null>("delete_session", { sessionId });
export const endSession = (sessionId: string) => invoke<null>("end_session", { sessionId });

// Settings and hotkeys

export const getSettings = () => invoke<Settings>("get_settings");
/** Sends the whole document; resolves with the document as stored. */
export const updateSettings = (settings: Settings) => invoke<Settings>("update_settings", { settings });
export const resetSettings = () => invoke<Settings>("reset_settings");
export const getHotkeys = () => invoke<HotkeyBinding[]>("get_hotkeys");
/** Rejects when the shortcut cannot be used. */
export const validateHotkey = (accelerator: string) => invoke<null>("validate_hotkey", { accelerator });

// Providers and credentials: a key goes in and never comes back out.

export const keyStatuses = () => invoke<ProviderKeyStatus[]>("key_statuses");
export const setApiKey = (provider: ProviderId, key: string) => invoke<null>("set_api_key", { provider, key });
export const clearApiKey = (provider: ProviderId) => invoke<null>("clear_api_key", { provider });
/** Opens the keyring's own password dialog; rejects with kind cancelled when it stays locked. */
export const unlockKeyring = () => invoke<null>("unlock_keyring");
/** Without a provider: the active one. */
export const testProvider = (provider?: ProviderId) => invoke<ProviderHealth>("test_provider", { provider });
/** Without a provider: the active one. */
export const listModels = (provider?: ProviderId) => invoke<AvailableModel[]>("list_models", { provider });

// Privacy

export const privacyStatus = () => invoke<PrivacyStatus>("privacy_status");
export const engageKillSwitch = () => invoke<PrivacyStatus>("engage_kill_switch");
export const releaseKillSwitch = () => invoke<PrivacyStatus>("release_kill_switch");
export const pauseTavik = (minutes: number) => invoke<PrivacyStatus>("pause_tavik", { minutes });
export const resumeTavik = () => invoke<PrivacyStatus>("resume_tavik");

// Transparency and data

export const listTransmissions = (limit?: number) => invoke<TransmissionRecord[]>("list_transmissions", { limit });
export const clearTransmissions = () => invoke<null>("clear_transmissions");
export const usageSummary = (days?: number) => invoke<UsageSummary>("usage_summary", { days });
/** Null when everything was deleted and tidied up; a rejection means that nothing was deleted. */
export const clearAllHistory = () => invoke<UnfinishedDeletion | null>("clear_all_history");

// Windows

export const hideOverlay = () => invoke<null>("hide_overlay");
export const openSettingsWindow = () => invoke<null>("open_settings_window");
/** Height in logical pixels; the back end clamps it to the screen. */
export const resizeOverlay = (height: number) => invoke<null>("resize_overlay", { height });
export const appInfo = () => invoke<AppInfo>("app_info");

// Listening

export const listenStatus = () => invoke<ListeningStatus>("listen_status");
export const audioDevices = () => invoke<AudioDevice[]>("audio_devices");
export const startListening = (sessionId?: string) => invoke<ListeningStatus>("start_listening", { sessionId });
export const stopListening = () => invoke<ListeningStatus>("stop_listening");

// Screen

/** While it runs, the overlay briefly paints the marker colour. */
export const testContentProtection = () => invoke<ProtectionReport>("test_content_protection");
/** Without a target: the one in the listening settings. */
export const readScreen = (target?: CaptureTarget) => invoke<ScreenContext>("read_screen", { target });
export const listReadableWindows = () => invoke<WindowSummary[]>("list_readable_windows");
export const screenReadingAvailable = () => invoke<boolean>("screen_reading_available");
