// A stand-in for the desktop shell's page library (window.__TAVIK__) with a small fake back end behind it:
// it holds a settings document and the privacy state, answers every command, refuses argument keys that
// the back end does not read, and lets a test emit events and hold answers.
//
// `installStandIn` must stay self-contained (no imports, no module-level helpers): the browser tests
// inject its source text into the page before the page script runs.

/**
 * @typedef {{ kind: string, message: string, retryable: boolean, hint: string | null }} StandInError
 * @typedef {{ cmd: string, args: Record<string, unknown> }} StandInCall
 * @typedef {{
 *   label?: string,
 *   settings?: Record<string, any>,
 *   killSwitchEngaged?: boolean,
 *   pausedUntilMs?: number | null,
 *   holdListen?: boolean,
 *   environmentKeys?: string[],
 *   lockedKeys?: string[],
 *   keyringSilent?: boolean,
 *   transmissions?: object[],
 *   usage?: { requests: number, promptTokens: number, completionTokens: number, totalTokens: number },
 *   paths?: { databasePath?: string, logDirectory?: string },
 * }} StandInOptions
 * @typedef {{
 *   calls: StandInCall[],
 *   shellCalls: { op: string, arg?: string }[],
 *   state: { settings: Record<string, any>, killSwitchEngaged: boolean, pausedUntilMs: number | null,
 *            listening: boolean, storedKeys: Record<string, boolean>, overlayHeight: number | null,
 *            turnIds: string[], runningTurnId: string | null, environmentKeys: string[],
 *            lockedKeys: string[], keyringSilent: boolean, transmissions: object[],
 *            usage: Record<string, number>, deletionFailure: StandInError | null,
 *            deletionUnfinished: string | null },
 *   defaultSettings: () => Record<string, any>,
 *   privacyStatus: () => Record<string, unknown>,
 *   emit: (event: string, payload?: unknown) => void,
 *   listenerCount: (event: string) => number,
 *   hold: (cmd: string) => void,
 *   release: (cmd: string) => void,
 *   failNext: (cmd: string, rejection: unknown) => void,
 *   answerNext: (cmd: string, value: unknown) => void,
 *   holdListen: () => void,
 *   releaseListen: () => void,
 *   commandNames: () => string[],
 * }} StandIn
 */

/**
 * Installs the stand-in on `target` (the page's window) as `__TAVIK__`, and its controls as `__TAVIK_STANDIN__`.
 * @param {any} target
 * @param {StandInOptions} [options]
 * @returns {StandIn}
 */
export function installStandIn(target, options = {}) {
  /** @param {unknown} value */
  const json = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

  /** @returns {StandInError} */
  const tavikError = (
    /** @type {string} */ kind,
    /** @type {string} */ message,
    /** @type {string | null} */ hint = null,
  ) => ({
    kind,
    message,
    retryable: false,
    hint,
  });
  class Refusal {
    /** @param {unknown} value */
    constructor(value) {
      this.value = value;
    }
  }
  /** @returns {never} */
  const refuse = (/** @type {unknown} */ value) => {
    throw new Refusal(value);
  };

  let serial = 0;
  const newId = () => {
    serial += 1;
    return `00000000-0000-4000-8000-${String(serial).padStart(12, "0")}`;
  };

  const endpoint = (
    /** @type {string} */ baseUrl,
    /** @type {string} */ model,
    /** @type {string | null} */ fastModel = null,
    timeout = 120,
  ) => ({
    base_url: baseUrl,
    model,
    fast_model: fastModel,
    temperature: 0.4,
    max_output_tokens: null,
    request_timeout_seconds: timeout,
  });

  const defaultSettings = () => ({
    version: 2,
    general: {
      default_mode: "general",
      response_style: "concise",
      hide_on_blur: false,
      session_idle_timeout_minutes: 30,
      show_tray_icon: true,
    },
    providers: {
      active: "groq",
      groq: endpoint("https://api.groq.com/openai/v1", "openai/gpt-oss-120b", "llama-3.1-8b-instant"),
      xai: endpoint("https://api.x.ai/v1", "grok-4.3"),
      openai_compatible: { ...endpoint("http://localhost:11434/v1", "llama3.1", null, 180), requires_api_key: false },
      mock: { token_delay_ms: 18 },
      fallback_to_mock_when_offline: false,
    },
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
    appearance: { theme: "dark", opacity: 0.92, font_scale: 1.0, remember_position: false },
  });

  const state = {
    settings: json(options.settings ?? defaultSettings()),
    killSwitchEngaged: options.killSwitchEngaged ?? false,
    pausedUntilMs: options.pausedUntilMs ?? null,
    listening: false,
    /** @type {Record<string, boolean>} */
    storedKeys: {},
    /** @type {number | null} */
    overlayHeight: null,
    /** @type {string[]} every turn id `ask` answered with, oldest first */
    turnIds: [],
    /** @type {string | null} the turn `cancel_turn` would stop */
    runningTurnId: null,
    /** @type {string[]} providers whose key an environment variable supplies */
    environmentKeys: options.environmentKeys ?? [],
    /** @type {string[]} providers whose stored key sits in a locked keyring */
    lockedKeys: options.lockedKeys ?? [],
    /** whether the keyring leaves every read unanswered, as a hung keyring daemon does */
    keyringSilent: options.keyringSilent ?? false,
    /** @type {object[]} the transmission log, newest first */
    transmissions: json(options.transmissions ?? []),
    /** what `usage_summary` answers, whatever the period */
    usage: json(options.usage ?? { requests: 0, promptTokens: 0, completionTokens: 0, totalTokens: 0 }),
    /** @type {StandInError | null} what `clear_all_history` fails with once it has stopped the answer, deleting nothing */
    deletionFailure: null,
    /** @type {string | null} what `clear_all_history` says did not finish once the history is gone */
    deletionUnfinished: null,
  };

  const PROVIDER_LABELS = { groq: "Groq", xai: "xAI", openai_compatible: "OpenAI-compatible", mock: "Mock" };
  const providerLabel = (/** @type {string} */ id) => /** @type {Record<string, string>} */ (PROVIDER_LABELS)[id] ?? id;

  const CAPABILITIES = { contentProtection: false, skipTaskbar: true, transparency: true, platform: "linux" };

  const isLocalProvider = (active = state.settings.providers.active) => {
    if (active === "mock") return true;
    if (active !== "openai_compatible") return false;
    try {
      const host = new URL(state.settings.providers.openai_compatible.base_url).hostname;
      return ["localhost", "127.0.0.1", "0.0.0.0", "[::1]"].includes(host.toLowerCase());
    } catch {
      return false;
    }
  };

  const privacyStatus = () => {
    const p = state.settings.privacy;
    const paused = state.pausedUntilMs !== null && state.pausedUntilMs > Date.now();
    const held = state.killSwitchEngaged || paused;
    const local = isLocalProvider();
    return {
      killSwitchEngaged: state.killSwitchEngaged,
      pausedUntil: paused ? new Date(/** @type {number} */ (state.pausedUntilMs)).toISOString() : null,
      cloudAi: p.cloud_ai_enabled && !held && !local,
      microphone: p.microphone_enabled && !held,
      systemAudio: p.system_audio_enabled && !held,
      screenCapture: p.screen_capture_enabled && !held,
      clipboard: p.clipboard_enabled && !held,
      memory: p.memory_enabled && !state.killSwitchEngaged,
      // The setting and the machine's capability together: this stand-in is a machine without capture exclusion.
      contentProtection: p.content_protection && CAPABILITIES.contentProtection,
      redactSecrets: p.redact_secrets,
      activeProvider: state.settings.providers.active,
      providerIsLocal: local,
    };
  };

  // Judges the provider that would be contacted, which need not be the active one.
  const privacyGate = (provider = state.settings.providers.active) => {
    const hint = "Adjust this in Settings → Privacy.";
    if (state.killSwitchEngaged)
      refuse(tavikError("privacy_blocked", "Kill switch is on. AI requests and capture are stopped.", hint));
    if (state.pausedUntilMs !== null && state.pausedUntilMs > Date.now())
      refuse(tavikError("privacy_blocked", "Tavik is paused. Resume to ask again.", hint));
    if (!state.settings.privacy.cloud_ai_enabled && !isLocalProvider(provider))
      refuse(
        tavikError(
          "privacy_blocked",
          "Cloud AI is turned off. Enable it in Settings → Privacy, or switch to a local provider.",
          hint,
        ),
      );
  };

  const now = () => new Date().toISOString();
  let session = {
    id: newId(),
    title: null,
    mode: state.settings.general.default_mode,
    startedAt: now(),
    lastActiveAt: now(),
    endedAt: null,
    messageCount: 0,
  };

  /** @type {Map<string, Set<(payload: unknown) => void>>} */
  const listeners = new Map();
  // Whether a key command's keyring dialog has shown (the stand-in's own, or one a test emitted) and the
  // windows have not yet been told that the wait is over.
  let keyringDialogShown = false;
  const emit = (/** @type {string} */ event, /** @type {unknown} */ payload = null) => {
    if (event === "keyring:dialog") keyringDialogShown = /** @type {{ dialog?: unknown } | null} */ (payload)?.dialog != null;
    for (const handler of [...(listeners.get(event) ?? [])]) handler(json(payload));
  };

  const listeningStatus = () => {
    const p = state.settings.privacy;
    /** @type {string[]} */
    const enabledSources = [];
    if (p.system_audio_enabled) enabledSources.push("systemAudio");
    if (p.microphone_enabled) enabledSources.push("microphone");
    return {
      listening: state.listening,
      devices: state.listening ? audioDevices().filter((d) => enabledSources.includes(d.source)) : [],
      enabledSources,
      autoAnswer: state.settings.listen.auto_answer,
    };
  };
  const audioDevices = () => [
    { source: "systemAudio", name: "Built-in Audio Analog Stereo", sampleRate: 48000, channels: 2 },
    { source: "microphone", name: "Built-in Audio Analog Stereo", sampleRate: 48000, channels: 2 },
  ];

  const changePrivacy = () => {
    emit("privacy:changed", privacyStatus());
    return privacyStatus();
  };

  // A key that sits only in a locked keyring: the back end reads it as neither there nor missing.
  const onlyLocked = (/** @type {string} */ provider) =>
    state.lockedKeys.includes(provider) && !state.environmentKeys.includes(provider);
  const lockedKeyError = (/** @type {string} */ provider) =>
    tavikError(
      "provider_unconfigured",
      `${providerLabel(provider)} is not ready: its API key is in a locked keyring. Unlock the keyring in Settings → AI Models and try again.`,
      "Unlocking asks for the keyring's own password, in its own window.",
    );
  // A key the back end could not read because the keyring did not answer, and no environment key stands in.
  const unanswered = (/** @type {string} */ provider) =>
    state.keyringSilent && !state.environmentKeys.includes(provider);
  const unansweredKeyError = (/** @type {string} */ provider) =>
    tavikError(
      "provider_unconfigured",
      `${providerLabel(provider)} is not ready: the keyring did not answer when its API key was read. Try again in a moment.`,
      "If it keeps not answering, log out and in again to restart the keyring.",
    );
  // The keyring's unlock dialog, answered at once; a test that wants it open holds the command and emits.
  const unlockKeyring = () => {
    if (state.lockedKeys.length === 0) return;
    emit("keyring:dialog", { dialog: "unlock" });
    for (const provider of state.lockedKeys) state.storedKeys[provider] = true;
    state.lockedKeys = [];
  };
  // As the back end does, a key command that waited on a dialog says the wait is over once its change is made,
  // just before it answers.
  const afterKeyringDialog = (/** @type {unknown} */ answer) => {
    if (keyringDialogShown) emit("keyring:dialog", { dialog: null });
    return answer;
  };

  const needsKey = (/** @type {string} */ provider) =>
    provider === "groq" ||
    provider === "xai" ||
    (provider === "openai_compatible" && state.settings.providers.openai_compatible.requires_api_key);

  /** @type {Record<string, [string[], string[], (args: Record<string, any>) => unknown]>} */
  const COMMANDS = {
    ask: [
      ["question"],
      ["sessionId", "mode", "style", "includeScreen"],
      (a) => {
        const turnId = newId();
        state.turnIds.push(turnId);
        state.runningTurnId = turnId;
        return { turnId, sessionId: a.sessionId ?? session.id };
      },
    ],
    cancel_turn: [
      [],
      [],
      () => {
        const stopped = state.runningTurnId;
        state.runningTurnId = null;
        return stopped;
      },
    ],
    current_session: [[], [], () => session],
    new_session: [
      [],
      ["mode"],
      (a) => {
        session = {
          ...session,
          id: newId(),
          mode: a.mode ?? state.settings.general.default_mode,
          startedAt: now(),
          lastActiveAt: now(),
          messageCount: 0,
        };
        return session;
      },
    ],
    list_sessions: [[], ["limit"], () => [session]],
    session_messages: [["sessionId"], [], () => []],
    rename_session: [
      ["sessionId", "title"],
      [],
      (a) => {
        if (String(a.title).trim() === "") refuse(tavikError("invalid_input", "Session title cannot be empty."));
        return null;
      },
    ],
    delete_session: [["sessionId"], [], () => null],
    end_session: [["sessionId"], [], () => null],
    get_settings: [[], [], () => state.settings],
    update_settings: [
      ["settings"],
      [],
      (a) => {
        state.settings = { ...a.settings, version: 2 };
        emit("settings:changed", state.settings);
        return state.settings;
      },
    ],
    reset_settings: [
      [],
      [],
      () => {
        state.settings = defaultSettings();
        emit("settings:changed", state.settings);
        return state.settings;
      },
    ],
    get_hotkeys: [
      [],
      [],
      () => [
        { action: "toggleOverlay", accelerator: state.settings.hotkeys.toggle_overlay, registered: true, problem: null },
        { action: "killSwitch", accelerator: state.settings.hotkeys.kill_switch, registered: true, problem: null },
      ],
    ],
    validate_hotkey: [
      ["accelerator"],
      [],
      (a) => {
        if (String(a.accelerator).trim() === "") refuse(tavikError("invalid_input", "Choose a shortcut."));
        return null;
      },
    ],
    key_statuses: [
      [],
      [],
      () =>
        ["groq", "xai", "openai_compatible", "mock"].map((provider) => ({
          provider,
          status: unanswered(provider)
            ? "unavailable"
            : state.storedKeys[provider] && !state.keyringSilent
              ? "keystore"
              : state.environmentKeys.includes(provider)
                ? "environment"
                : state.lockedKeys.includes(provider)
                  ? "locked"
                  : "missing",
        })),
    ],
    set_api_key: [
      ["provider", "key"],
      [],
      (a) => {
        if (a.provider === "mock") refuse(tavikError("invalid_input", "The mock provider does not use an API key."));
        unlockKeyring();
        if (String(a.key).trim() === "") delete state.storedKeys[a.provider];
        else state.storedKeys[a.provider] = true;
        return afterKeyringDialog(null);
      },
    ],
    clear_api_key: [
      ["provider"],
      [],
      (a) => {
        unlockKeyring();
        delete state.storedKeys[a.provider];
        return afterKeyringDialog(null);
      },
    ],
    unlock_keyring: [
      [],
      [],
      () => {
        unlockKeyring();
        return afterKeyringDialog(null);
      },
    ],
    test_provider: [
      [],
      ["provider"],
      (a) => {
        const provider = a.provider ?? state.settings.providers.active;
        const model = provider === "mock" ? "tavik-mock-1" : state.settings.providers[provider].model;
        // A closed gate is an answer, not a failure: the test reports why nothing was sent.
        try {
          privacyGate(provider);
        } catch (closed) {
          if (!(closed instanceof Refusal)) throw closed;
          return { provider, reachable: false, latencyMs: null, detail: /** @type {any} */ (closed.value).message, model };
        }
        if (provider === "mock")
          return { provider, reachable: true, latencyMs: 0, detail: "Ready — offline, no network access", model };
        // Building the provider reads its key, and a locked one, or one the keyring did not answer for, fails the call.
        if (needsKey(provider) && unanswered(provider)) refuse(unansweredKeyError(provider));
        if (needsKey(provider) && onlyLocked(provider)) refuse(lockedKeyError(provider));
        if (needsKey(provider) && !state.storedKeys[provider] && !state.environmentKeys.includes(provider))
          return {
            provider,
            reachable: false,
            latencyMs: null,
            detail: `${providerLabel(provider)} is not ready: no API key has been set`,
            model,
          };
        return { provider, reachable: true, latencyMs: 42, detail: "Connected", model };
      },
    ],
    list_models: [
      [],
      ["provider"],
      (a) => {
        const provider = a.provider ?? state.settings.providers.active;
        privacyGate(provider);
        if (provider === "mock") return [{ id: "tavik-mock-1", ownedBy: "tavik", contextWindow: 128000 }];
        if (needsKey(provider) && unanswered(provider)) refuse(unansweredKeyError(provider));
        if (needsKey(provider) && onlyLocked(provider)) refuse(lockedKeyError(provider));
        if (needsKey(provider) && !state.storedKeys[provider] && !state.environmentKeys.includes(provider))
          refuse(
            tavikError(
              "provider_unconfigured",
              `${providerLabel(provider)} is not ready: no API key has been set`,
              "Open Settings → AI Models to finish setting up your provider.",
            ),
          );
        return [
          { id: "model-a", ownedBy: "stand-in", contextWindow: 131072 },
          { id: "model-b", ownedBy: null, contextWindow: null },
        ];
      },
    ],
    privacy_status: [[], [], () => privacyStatus()],
    engage_kill_switch: [
      [],
      [],
      () => {
        state.killSwitchEngaged = true;
        state.pausedUntilMs = null;
        if (state.listening) {
          state.listening = false;
          emit("tavik:listen", { type: "stopped", reason: "stopped" });
        }
        emit("overlay:hidden");
        return changePrivacy();
      },
    ],
    release_kill_switch: [
      [],
      [],
      () => {
        state.killSwitchEngaged = false;
        return changePrivacy();
      },
    ],
    pause_tavik: [
      ["minutes"],
      [],
      (a) => {
        const minutes = Math.min(Math.max(Number(a.minutes), 1), 1440);
        state.pausedUntilMs = Date.now() + minutes * 60_000;
        return changePrivacy();
      },
    ],
    resume_tavik: [
      [],
      [],
      () => {
        state.pausedUntilMs = null;
        return changePrivacy();
      },
    ],
    list_transmissions: [[], ["limit"], (a) => state.transmissions.slice(0, a.limit ?? 100)],
    clear_transmissions: [
      [],
      [],
      () => {
        state.transmissions = [];
        return null;
      },
    ],
    usage_summary: [[], ["days"], () => state.usage],
    clear_all_history: [
      [],
      [],
      () => {
        // As the back end: the answer in progress stops and the windows hear so, whatever comes next; then the
        // history goes (or nothing does), and every window is told.
        if (state.runningTurnId !== null) {
          const error = tavikError("cancelled", "Request cancelled");
          emit("tavik:turn", { type: "failed", turnId: state.runningTurnId, error });
        }
        state.runningTurnId = null;
        if (state.deletionFailure !== null) refuse(state.deletionFailure);
        state.transmissions = [];
        state.usage = { requests: 0, promptTokens: 0, completionTokens: 0, totalTokens: 0 };
        session = { ...session, id: newId(), startedAt: now(), lastActiveAt: now(), messageCount: 0 };
        emit("history:cleared");
        return state.deletionUnfinished === null ? null : { unfinished: state.deletionUnfinished };
      },
    ],
    hide_overlay: [
      [],
      [],
      () => {
        emit("overlay:hidden");
        return null;
      },
    ],
    open_settings_window: [[], [], () => null],
    resize_overlay: [
      ["height"],
      [],
      (a) => {
        state.overlayHeight = Math.min(Math.max(Number(a.height), 120), 800);
        return null;
      },
    ],
    app_info: [
      [],
      [],
      () => ({
        version: "0.1.0",
        capabilities: CAPABILITIES,
        databasePath: "/home/tester/.local/share/app.tavik.desktop/tavik.db",
        logDirectory: "/home/tester/.local/state/app.tavik.desktop/logs",
        ...options.paths,
      }),
    ],
    listen_status: [[], [], () => listeningStatus()],
    audio_devices: [[], [], () => audioDevices()],
    start_listening: [
      [],
      ["sessionId"],
      () => {
        privacyGate();
        if (state.listening) return listeningStatus();
        if (listeningStatus().enabledSources.length === 0)
          refuse(
            tavikError(
              "privacy_blocked",
              "No audio source is enabled. Turn on system audio or the microphone in Settings, Privacy.",
            ),
          );
        state.listening = true;
        emit("tavik:listen", { type: "started", devices: listeningStatus().devices });
        emit("privacy:changed", privacyStatus());
        return listeningStatus();
      },
    ],
    stop_listening: [
      [],
      [],
      () => {
        state.listening = false;
        emit("tavik:listen", { type: "stopped", reason: "stopped" });
        emit("privacy:changed", privacyStatus());
        return listeningStatus();
      },
    ],
    test_content_protection: [
      [],
      [],
      () => {
        emit("protection:marker", true);
        emit("protection:marker", false);
        return {
          protected: false,
          conclusive: true,
          markerRatio: 0.12,
          detail: "The overlay WAS visible in the capture (12.00% of the screen). Screen sharing on this machine would show it.",
          caveats: [],
        };
      },
    ],
    read_screen: [
      [],
      ["target"],
      () => {
        privacyGate();
        if (!state.settings.privacy.screen_capture_enabled)
          refuse(
            tavikError(
              "privacy_blocked",
              "Screen reading is off. Turn it on in Settings, Privacy.",
              "Adjust this in Settings → Privacy.",
            ),
          );
        return {
          target: "last active window",
          appName: "editor",
          windowTitle: "notes.txt",
          text: "Quarterly report",
          lineCount: 1,
          durationMs: 350,
        };
      },
    ],
    list_readable_windows: [[], [], () => [{ appName: "editor", title: "notes.txt", isFocused: true }]],
    screen_reading_available: [[], [], () => true],
  };

  /** @param {string} cmd @param {Record<string, unknown>} args */
  const answer = (cmd, args) => {
    const entry = COMMANDS[cmd];
    if (!entry) refuse(`Command ${cmd} not found`);
    const [required, optional, run] = /** @type {NonNullable<typeof entry>} */ (entry);
    for (const key of Object.keys(args)) {
      if (!required.includes(key) && !optional.includes(key))
        refuse(`invalid args \`${key}\` for command \`${cmd}\`: the back end does not read this key`);
    }
    for (const key of required) {
      if (!(key in args)) refuse(`invalid args \`${key}\` for command \`${cmd}\`: command ${cmd} missing required key ${key}`);
      if (args[key] === null) refuse(`invalid args \`${key}\` for command \`${cmd}\`: invalid type: null`);
    }
    // A scripted answer stands in for the command's own, once its arguments have been read.
    const answers = scripted.get(cmd);
    if (answers && answers.length > 0) return json(answers.shift());
    return json(run(args));
  };

  /** @type {{ op: string, arg?: string }[]} */
  const shellCalls = [];

  /** @type {StandInCall[]} */
  const calls = [];
  /** @type {Map<string, unknown[]>} */
  const failures = new Map();
  /** @type {Map<string, unknown[]>} */
  const scripted = new Map();
  /** @type {Set<string>} */
  const held = new Set();
  /** @type {Map<string, (() => void)[]>} */
  const pending = new Map();
  let listenHeld = options.holdListen ?? false;
  /** @type {(() => void)[]} */
  let pendingListens = [];

  /** @param {string} cmd @param {Record<string, unknown>} args */
  const settle = (cmd, args) =>
    new Promise((resolve, reject) => {
      const queued = failures.get(cmd);
      if (queued && queued.length > 0) {
        reject(queued.shift());
        return;
      }
      try {
        resolve(answer(cmd, args));
      } catch (error) {
        if (error instanceof Refusal) reject(error.value);
        else reject(String(error));
      }
    });

  const bridge = {
    label: options.label ?? "overlay",
    /** @param {string} cmd @param {Record<string, unknown>} [args] */
    invoke(cmd, args) {
      const sent = json(args ?? {});
      calls.push({ cmd, args: sent });
      return new Promise((resolve) => {
        const run = () => resolve(settle(cmd, sent));
        if (held.has(cmd)) {
          const queue = pending.get(cmd) ?? [];
          queue.push(run);
          pending.set(cmd, queue);
        } else {
          queueMicrotask(run);
        }
      });
    },
    /** @param {string} event @param {(payload: unknown) => void} handler */
    listen(event, handler) {
      // Each registration is its own entry, so one handler registered twice counts twice.
      const entry = (/** @type {unknown} */ payload) => handler(payload);
      const set = listeners.get(event) ?? new Set();
      set.add(entry);
      listeners.set(event, set);
      const unlisten = () => {
        listeners.get(event)?.delete(entry);
      };
      return new Promise((resolve) => {
        if (listenHeld) pendingListens.push(() => resolve(unlisten));
        else queueMicrotask(() => resolve(unlisten));
      });
    },
    startDragging() {
      shellCalls.push({ op: "startDragging" });
    },
    closeWindow() {
      shellCalls.push({ op: "closeWindow" });
    },
    /** @param {string} url */
    openUrl(url) {
      shellCalls.push({ op: "openUrl", arg: url });
      if (!/^(https?|mailto|tel):/i.test(url)) return Promise.reject(`Not allowed to open url ${url}`);
      return Promise.resolve();
    },
  };

  /** @type {StandIn} */
  const controls = {
    calls,
    shellCalls,
    state,
    defaultSettings,
    privacyStatus,
    emit,
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
    hold: (cmd) => {
      held.add(cmd);
    },
    release: (cmd) => {
      held.delete(cmd);
      const queue = pending.get(cmd) ?? [];
      pending.delete(cmd);
      for (const run of queue) run();
    },
    answerNext: (cmd, value) => {
      const queue = scripted.get(cmd) ?? [];
      queue.push(value);
      scripted.set(cmd, queue);
    },
    failNext: (cmd, rejection) => {
      const queue = failures.get(cmd) ?? [];
      queue.push(rejection);
      failures.set(cmd, queue);
    },
    holdListen: () => {
      listenHeld = true;
    },
    releaseListen: () => {
      listenHeld = false;
      const waiting = pendingListens;
      pendingListens = [];
      for (const resolve of waiting) resolve();
    },
    commandNames: () => Object.keys(COMMANDS),
  };

  Object.defineProperty(target, "__TAVIK__", { value: Object.freeze(bridge), configurable: true, writable: false });
  Object.defineProperty(target, "__TAVIK_STANDIN__", { value: controls, configurable: true });
  return controls;
}
