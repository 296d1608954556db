// The page's vocabulary: mirrors of the back end's payloads, the value lists and their display labels.
// The back end is the authority; when a payload changes there, its mirror changes here with it.
// Payload records use the wire's camelCase; the settings document keeps its stored snake_case keys.

// ---- Errors ----

export type ErrorKind =
  | "config"
  | "database"
  | "secret"
  | "provider_unconfigured"
  | "provider_failed"
  | "network"
  | "cancelled"
  | "privacy_blocked"
  | "not_found"
  | "invalid_input"
  | "platform"
  | "internal";

export interface TavikError {
  kind: ErrorKind;
  message: string;
  retryable: boolean;
  hint: string | null;
}

/** Loose on purpose: only `kind` and a string `message` are needed to show an error. */
export function isTavikError(value: unknown): value is TavikError {
  return (
    typeof value === "object" &&
    value !== null &&
    "kind" in value &&
    "message" in value &&
    typeof value.message === "string"
  );
}

/** Every rejection becomes something a view can show, whatever produced it. */
export function toTavikError(value: unknown): TavikError {
  if (isTavikError(value)) return value;
  return {
    kind: "internal",
    message: value instanceof Error ? value.message : String(value),
    retryable: false,
    hint: null,
  };
}

// ---- Value lists and labels ----

export const MODES = ["general", "meeting", "coding", "research", "writing", "browser", "study"] as const;
export type Mode = (typeof MODES)[number];

export const RESPONSE_STYLES = ["instant", "concise", "normal", "detailed"] as const;
export type ResponseStyle = (typeof RESPONSE_STYLES)[number];

export const PROVIDER_IDS = ["groq", "xai", "openai_compatible", "mock"] as const;
export type ProviderId = (typeof PROVIDER_IDS)[number];

export type Theme = "dark" | "light" | "system";

export const MODE_LABELS: Record<Mode, string> = {
  general: "General",
  meeting: "Meeting",
  coding: "Coding",
  research: "Research",
  writing: "Writing",
  browser: "Browser",
  study: "Study",
};

export const RESPONSE_STYLE_LABELS: Record<ResponseStyle, string> = {
  instant: "Instant",
  concise: "Concise",
  normal: "Normal",
  detailed: "Detailed",
};

export const PROVIDER_LABELS: Record<ProviderId, string> = {
  groq: "Groq",
  xai: "xAI",
  openai_compatible: "OpenAI-compatible",
  mock: "Mock",
};

/** The provider's name as the settings show it; an identifier this page does not know, as it came. */
export function providerLabel(provider: string): string {
  return Object.hasOwn(PROVIDER_LABELS, provider) ? PROVIDER_LABELS[provider as ProviderId] : provider;
}

/** Where to get an API key; null where the provider needs none from a console. */
export const PROVIDER_KEY_URLS: Record<ProviderId, string | null> = {
  groq: "https://console.groq.com/keys",
  xai: "https://console.x.ai",
  openai_compatible: null,
  mock: null,
};

// ---- Settings document ----

export interface GeneralSettings {
  default_mode: Mode;
  response_style: ResponseStyle;
  hide_on_blur: boolean;
  session_idle_timeout_minutes: number;
  show_tray_icon: boolean;
}

export interface EndpointSettings {
  base_url: string;
  model: string;
  fast_model: string | null;
  temperature: number;
  max_output_tokens: number | null;
  request_timeout_seconds: number;
}

export interface OpenAiCompatibleSettings extends EndpointSettings {
  requires_api_key: boolean;
}

export interface MockSettings {
  token_delay_ms: number;
}

export interface ProviderSettings {
  active: ProviderId;
  groq: EndpointSettings;
  xai: EndpointSettings;
  openai_compatible: OpenAiCompatibleSettings;
  mock: MockSettings;
  fallback_to_mock_when_offline: boolean;
}

export interface PrivacySettings {
  cloud_ai_enabled: boolean;
  memory_enabled: boolean;
  clipboard_enabled: boolean;
  screen_capture_enabled: boolean;
  microphone_enabled: boolean;
  system_audio_enabled: boolean;
  content_protection: boolean;
  redact_secrets: boolean;
  keep_transmission_log: boolean;
  transmission_log_retention_days: number;
}

export type CaptureTarget = { kind: "lastActive" } | { kind: "fullScreen" } | { kind: "named"; pattern: string };

export interface ListenSettings {
  auto_answer: boolean;
  only_answer_questions: boolean;
  min_words_to_answer: number;
  transcription_model: string;
  /** Empty means automatic detection. */
  language: string;
  context_prompt: string;
  screen_target: CaptureTarget;
  read_screen_on_answer: boolean;
  /** null: chosen automatically. */
  answer_mode: Mode | null;
  noise_reduction: boolean;
  speech_sensitivity: number;
  keep_transcript: boolean;
}

export interface HotkeySettings {
  toggle_overlay: string;
  kill_switch: string;
}

export interface AppearanceSettings {
  theme: Theme;
  opacity: number;
  font_scale: number;
  remember_position: boolean;
}

export interface Settings {
  version: number;
  general: GeneralSettings;
  providers: ProviderSettings;
  privacy: PrivacySettings;
  listen: ListenSettings;
  hotkeys: HotkeySettings;
  appearance: AppearanceSettings;
}

/** The object-valued groups of the document; `version` is never patched. */
export type SettingsSection = Exclude<keyof Settings, "version">;

/** Applies a partial change to one group; the fields must belong to the group named. */
export type PatchSettings = <S extends SettingsSection>(section: S, patch: Partial<Settings[S]>) => void;

// ---- Sessions and history ----

export type Role = "system" | "user" | "assistant";

export interface Session {
  id: string;
  title: string | null;
  mode: Mode;
  startedAt: string;
  lastActiveAt: string;
  endedAt: string | null;
  messageCount: number;
}

export interface StoredMessage {
  id: string;
  sessionId: string;
  role: Role;
  content: string;
  createdAt: string;
  /** The provider's display label, on answers. */
  provider: string | null;
  model: string | null;
  latencyMs: number | null;
  stopReason: string | null;
}

// ---- Keys, privacy, transparency ----

/** "unavailable": the keyring did not answer in time, so whether it holds a key is not known. */
export type KeyStatus = "keystore" | "environment" | "missing" | "locked" | "unavailable";

export interface ProviderKeyStatus {
  provider: ProviderId;
  status: KeyStatus;
}

/** The keyring's own dialogs a key command can wait on: its password prompt, or the one that makes a new
 *  keyring on a desktop that has none yet. */
export type KeyringDialog = "unlock" | "create";

export interface PrivacyStatus {
  killSwitchEngaged: boolean;
  /** RFC 3339; set only while the pause's end was in the future when the status was built. */
  pausedUntil: string | null;
  cloudAi: boolean;
  microphone: boolean;
  systemAudio: boolean;
  screenCapture: boolean;
  clipboard: boolean;
  memory: boolean;
  contentProtection: boolean;
  redactSecrets: boolean;
  activeProvider: ProviderId;
  providerIsLocal: boolean;
}

export interface TransmissionRecord {
  id: number;
  sessionId: string | null;
  /** The provider's label as stored ("Groq", "xAI", ...). */
  provider: string;
  model: string;
  destination: string;
  contextSources: string[];
  payloadPreview: string;
  bytesSent: number;
  createdAt: string;
}

export interface UsageSummary {
  requests: number;
  promptTokens: number;
  completionTokens: number;
  totalTokens: number;
}

/** What `clear_all_history` answers when the history was deleted but the file could not be tidied up after:
 *  a sentence saying what did not finish. A deletion that finished answers null. */
export interface UnfinishedDeletion {
  unfinished: string;
}

// ---- Turns and providers ----

export interface TurnStarted {
  turnId: string;
  sessionId: string;
}

export interface TokenUsage {
  promptTokens: number | null;
  completionTokens: number | null;
  totalTokens: number | null;
}

export type TurnUpdate =
  | {
      type: "started";
      turnId: string;
      sessionId: string;
      provider: ProviderId;
      model: string;
      contextSources: string[];
      redactions: string[];
      droppedMessages: number;
      questionTruncated: boolean;
      estimatedPromptTokens: number;
    }
  | { type: "delta"; turnId: string; text: string }
  | { type: "reasoning"; turnId: string; text: string }
  | {
      type: "completed";
      turnId: string;
      text: string;
      stopReason: string | null;
      usage: TokenUsage;
      /** Who answered: the mock provider and its model after a fall-back, which `started` could not know. */
      provider?: ProviderId;
      model?: string;
    }
  | { type: "failed"; turnId: string; error: TavikError };

export interface ProviderHealth {
  provider: ProviderId;
  reachable: boolean;
  latencyMs: number | null;
  detail: string;
  model: string;
}

export interface AvailableModel {
  id: string;
  ownedBy: string | null;
  contextWindow: number | null;
}

// ---- Application shell ----

export interface PlatformCapabilities {
  contentProtection: boolean;
  skipTaskbar: boolean;
  transparency: boolean;
  platform: string;
}

export interface AppInfo {
  version: string;
  capabilities: PlatformCapabilities;
  databasePath: string;
  logDirectory: string;
}

export type HotkeyAction = "toggleOverlay" | "killSwitch";

export interface HotkeyBinding {
  action: HotkeyAction;
  accelerator: string;
  registered: boolean;
  problem: string | null;
}

// ---- Listening ----

export type AudioSource = "systemAudio" | "microphone";

export interface AudioDevice {
  source: AudioSource;
  name: string;
  sampleRate: number;
  channels: number;
}

export interface TranscriptLine {
  id: string;
  source: AudioSource;
  speaker: string;
  text: string;
  isQuestion: boolean;
  durationMs: number;
  at: string;
}

export interface ListeningStatus {
  listening: boolean;
  devices: AudioDevice[];
  enabledSources: AudioSource[];
  autoAnswer: boolean;
}

export type ListenUpdate =
  | { type: "started"; devices: AudioDevice[] }
  | { type: "speechStarted"; source: AudioSource }
  | ({ type: "transcript" } & TranscriptLine)
  | { type: "warning"; message: string }
  | { type: "stopped"; reason: string };

// ---- Screen ----

export interface ScreenContext {
  target: string;
  appName: string | null;
  windowTitle: string | null;
  text: string;
  lineCount: number;
  durationMs: number;
}

export interface WindowSummary {
  appName: string;
  title: string;
  isFocused: boolean;
}

export interface ProtectionReport {
  protected: boolean;
  conclusive: boolean;
  markerRatio: number;
  detail: string;
  caveats: string[];
}
