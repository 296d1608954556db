// The overlay: summon, ask, read, dismiss. It lays out the panel, feeds the back end's events to the
// stores, holds the window-wide shortcuts, sizes the native window to its content, and paints the marker
// colour while the back end tests whether the window is hidden from screen capture. The page stays loaded
// while the window is hidden, so the prompt text, the thread and the switches survive a hide.

import { useEffect, useLayoutEffect, useRef, useState, type MouseEvent, type ReactNode } from "react";
import { Answer } from "../components/overlay/Answer";
import { PromptInput } from "../components/overlay/PromptInput";
import { StatusBar } from "../components/overlay/StatusBar";
import { TranscriptPanel } from "../components/overlay/TranscriptPanel";
import { loadMarkdown } from "../components/overlay/markdownChunk";
import { TavikMark } from "../components/TavikMark";
import { Banner, Button } from "../components/ui";
import { startWindowDrag } from "../lib/bridge";
import { isFuture } from "../lib/clock";
import { cx } from "../lib/cx";
import {
  onHistoryCleared,
  onListenUpdate,
  onOverlayShown,
  onPrivacyChanged,
  onProtectionMarker,
  onSettingsChanged,
  onTurnUpdate,
} from "../lib/events";
import { hideOverlay, openSettingsWindow, resizeOverlay } from "../lib/ipc";
import { useConversation } from "../store/useConversation";
import { useListen } from "../store/useListen";
import { useIsSuspended, usePrivacy } from "../store/usePrivacy";
import { useSettings } from "../store/useSettings";

/** The cap of the auto-height, in CSS px. */
export const MAX_PANEL_HEIGHT = 620;
/** The panel's chrome outside the conversation area, in CSS px; the conversation area takes at most the rest
 *  (MAX_PANEL_HEIGHT − CHROME_HEIGHT = 524, its max-h class). Where the chrome comes out taller (a larger
 *  text size, a banner), the conversation area gives way rather than push the status bar out of the window. */
export const CHROME_HEIGHT = 96;
// Under this the window and the panel disagree only by rounding between CSS and device pixels; following
// such changes would resize the window without end.
const RESIZE_THRESHOLD = 2;
// The status is read again just after a pause's deadline, since no event announces its end.
const PAUSE_RECHECK_MS = 250;

const MARKER_COLOUR = "rgb(255, 0, 255)";

function HeaderButton({
  pressed,
  disabled = false,
  title,
  className,
  onClick,
  children,
}: {
  pressed?: boolean;
  disabled?: boolean;
  title?: string;
  className: string;
  onClick: () => void;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      aria-pressed={pressed}
      disabled={disabled}
      title={title}
      className={cx("no-drag text-[11px] transition-colors disabled:opacity-40", className)}
      onClick={onClick}
    >
      {children}
    </button>
  );
}

const QUIET = "text-ink-faint hover:text-ink-muted";
const LISTEN_TITLE = "Listen to the call and answer questions automatically";

export function Overlay() {
  const settings = useSettings((s) => s.settings);
  const hotkeys = useSettings((s) => s.hotkeys);
  const info = useSettings((s) => s.info);
  const loadSettings = useSettings((s) => s.load);
  const receiveSettings = useSettings((s) => s.receive);
  const patchSettings = useSettings((s) => s.patch);

  const privacy = usePrivacy((s) => s.status);
  const refreshPrivacy = usePrivacy((s) => s.refresh);
  const receivePrivacy = usePrivacy((s) => s.receive);
  const releaseKillSwitch = usePrivacy((s) => s.release);
  const resumeTavik = usePrivacy((s) => s.resume);

  const turns = useConversation((s) => s.turns);
  const activeTurnId = useConversation((s) => s.activeTurnId);
  const ask = useConversation((s) => s.ask);
  const cancel = useConversation((s) => s.cancel);
  const retryLast = useConversation((s) => s.retryLast);
  const applyUpdate = useConversation((s) => s.applyUpdate);
  const startNewSession = useConversation((s) => s.startNewSession);
  const mode = useConversation((s) => s.mode);
  const style = useConversation((s) => s.style);
  const setMode = useConversation((s) => s.setMode);
  const setStyle = useConversation((s) => s.setStyle);
  const clear = useConversation((s) => s.clear);
  const stopRunning = useConversation((s) => s.stopRunning);
  const forgetHistory = useConversation((s) => s.forgetHistory);

  const listening = useListen((s) => s.listening);
  const capturing = useListen((s) => s.capturing);
  const starting = useListen((s) => s.starting);
  const lines = useListen((s) => s.lines);
  const speaking = useListen((s) => s.speaking);
  const warning = useListen((s) => s.warning);
  const listenError = useListen((s) => s.error);
  const applyListen = useListen((s) => s.apply);
  const forgetLines = useListen((s) => s.forgetLines);
  const refreshListen = useListen((s) => s.refresh);
  const startListen = useListen((s) => s.start);
  const stopListen = useListen((s) => s.stop);

  const [draft, setDraft] = useState("");
  const [seeScreen, setSeeScreen] = useState(false);
  const [showingMarker, setShowingMarker] = useState(false);
  const lastSentHeight = useRef(0);
  const panel = useRef<HTMLDivElement>(null);
  const conversation = useRef<HTMLDivElement>(null);

  // The fall-backs keep the overlay from flashing placeholder text before the settings arrive.
  const shownMode = mode ?? settings?.general.default_mode ?? "general";
  const shownStyle = style ?? settings?.general.response_style ?? "concise";
  const busy = activeTurnId !== null;
  const suspended = useIsSuspended(privacy);
  const screenAllowed = settings?.privacy.screen_capture_enabled ?? false;
  const pinned = !(settings?.general.hide_on_blur ?? false);
  const fontScale = settings?.appearance.font_scale ?? 1;
  const platform = info?.capabilities.platform ?? "linux";

  useEffect(() => {
    const unsubscribe = [
      onTurnUpdate(applyUpdate),
      onPrivacyChanged(receivePrivacy),
      onSettingsChanged((document) => {
        receiveSettings(document);
        // A saved switch changes what is in force, and saving sends no privacy event of its own.
        void refreshPrivacy();
      }),
      // The kill switch may have been hit from the tray or a hotkey while the overlay was hidden.
      onOverlayShown(() => void refreshPrivacy()),
      onProtectionMarker((visible) => setShowingMarker(visible === true)),
      onListenUpdate(applyListen),
      // What the user deleted in the settings window is not shown here any more.
      onHistoryCleared(() => {
        forgetHistory();
        forgetLines();
      }),
    ];
    return () => {
      for (const stop of unsubscribe) stop();
    };
  }, [applyUpdate, receivePrivacy, receiveSettings, refreshPrivacy, applyListen, forgetHistory, forgetLines]);

  useEffect(() => {
    void loadSettings();
    void refreshPrivacy();
    void refreshListen();
  }, [loadSettings, refreshPrivacy, refreshListen]);

  // The Markdown code loads once the overlay has painted and asked for its state, long before the first
  // answer needs it.
  useEffect(() => {
    loadMarkdown().catch(() => {});
  }, []);

  // The kill switch and a pause stop the running turn on the back end without a word on "tavik:turn".
  useEffect(() => {
    if (privacy && (privacy.killSwitchEngaged || isFuture(privacy.pausedUntil, Date.now()))) stopRunning();
  }, [privacy, stopRunning]);

  const pausedUntil = privacy?.pausedUntil ?? null;
  useEffect(() => {
    if (!isFuture(pausedUntil, Date.now())) return;
    const wait = Date.parse(pausedUntil as string) - Date.now() + PAUSE_RECHECK_MS;
    const timer = setTimeout(() => void refreshPrivacy(), wait);
    return () => clearTimeout(timer);
  }, [pausedUntil, refreshPrivacy]);

  // Grows and shrinks the native window with the panel, whenever the panel is on the page. Attached and
  // detached with the panel itself: a panel just taken off the page reports a height of 0.
  useLayoutEffect(() => {
    const element = panel.current;
    if (showingMarker || !element || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => {
      if (!element.isConnected) return;
      // The scroll height leaves out the panel's own border, which the window must hold too.
      const border = element.offsetHeight - element.clientHeight;
      const height = Math.min(Math.ceil(element.scrollHeight + border), MAX_PANEL_HEIGHT);
      if (Math.abs(height - lastSentHeight.current) < RESIZE_THRESHOLD) return;
      lastSentHeight.current = height;
      resizeOverlay(height).catch(() => {});
    });
    observer.observe(element);
    return () => observer.disconnect();
  }, [showingMarker]);

  // The newest answer stays in view, with no frame showing the old position. The scroll waits for the next
  // frame, whose layout it then reads just before the frame would make it: read at once, the height of the
  // thread would lay out the whole thread for every change (the Enter of a question, each piece of an
  // answer), several times a frame.
  useLayoutEffect(() => {
    const area = conversation.current;
    if (!area) return;
    const frame = requestAnimationFrame(() => {
      area.scrollTop = area.scrollHeight;
    });
    return () => cancelAnimationFrame(frame);
  }, [turns]);

  const submit = () => {
    if (suspended) return;
    const question = draft.trim();
    if (question === "") {
      void retryLast();
      return;
    }
    setDraft("");
    void ask(question, { includeScreen: seeScreen });
  };

  // The window-wide shortcuts act on the current prompt text, suspension and screen permission.
  const current = useRef({ draft, suspended, screenAllowed });
  useLayoutEffect(() => {
    current.current = { draft, suspended, screenAllowed };
  });
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (!event.ctrlKey && !event.metaKey) return;
      const key = event.key.toLowerCase();
      if (key === "enter" && event.shiftKey) {
        event.preventDefault();
        const { draft: text, suspended: held, screenAllowed: allowed } = current.current;
        const question = text.trim();
        if (question === "" || held || !allowed) return;
        setDraft("");
        void ask(question, { includeScreen: true });
      } else if (key === ",") {
        event.preventDefault();
        openSettingsWindow().catch(() => {});
      } else if (key === "n") {
        event.preventDefault();
        setDraft("");
        void startNewSession();
      } else if (key === "k") {
        event.preventDefault();
        clear();
      }
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, [ask, startNewSession, clear]);

  // A click on a control or on the panel's chrome takes no focus, so that typing still goes to the prompt;
  // fields and selectable text take it as usual.
  const keepFocus = (event: MouseEvent<HTMLElement>) => {
    if (!(event.target as Element).closest("textarea, input, select, .selectable")) event.preventDefault();
  };

  const dragWindow = (event: MouseEvent<HTMLElement>) => {
    if (event.button !== 0 || (event.target as Element).closest(".no-drag")) return;
    startWindowDrag().catch(() => {});
  };

  if (showingMarker) {
    return (
      <div
        className="fixed inset-0 flex items-center justify-center text-[13px] font-medium text-black"
        style={{ backgroundColor: MARKER_COLOUR }}
      >
        Testing screen-capture visibility…
      </div>
    );
  }

  let placeholder = "Ask Tavik…";
  if (suspended) placeholder = "Tavik is stopped";
  else if (seeScreen) placeholder = "Ask about your screen…";

  let screenTitle = "Turn on screen reading in Settings, Privacy";
  if (screenAllowed && seeScreen) screenTitle = "Questions include what is on your screen. Click to stop.";
  else if (screenAllowed) screenTitle = "Send what is on your screen with each question (Ctrl+Shift+Enter for one)";

  let listenButton: ReactNode;
  if (starting)
    // A second press while the devices open is a stop, which the start gives way to.
    listenButton = (
      <HeaderButton
        pressed={false}
        title="Starting to listen. Click to stop."
        className="text-ink-faint hover:text-ink-muted"
        onClick={() => void stopListen()}
      >
        Starting…
      </HeaderButton>
    );
  else if (listening)
    listenButton = (
      <HeaderButton
        pressed
        disabled={suspended}
        title="Stop listening to the call"
        className="text-live"
        onClick={() => void stopListen()}
      >
        Listening
      </HeaderButton>
    );
  else
    listenButton = (
      <HeaderButton
        pressed={false}
        disabled={suspended}
        title={LISTEN_TITLE}
        className={QUIET}
        onClick={() => void startListen()}
      >
        Listen
      </HeaderButton>
    );

  // The back end keeps the window at least 120 px tall: the panel fills that much, its status bar at the
  // bottom, so that no strip of window under it shows the panel's shadow cut off at the window's edge.
  return (
    <div className="min-h-full">
      <div
        ref={panel}
        data-testid="overlay-panel"
        onMouseDown={keepFocus}
        // Painted opaque: the overlay's opacity is the window's, which the compositing manager applies to the
        // finished window. A see-through fill would be blended over the pixels each repaint replaces.
        className="flex max-h-[620px] min-h-[120px] w-full flex-col overflow-hidden rounded-[14px] border border-line/70 bg-surface shadow-2xl shadow-black/50"
        style={{ fontSize: `${fontScale}rem` }}
      >
        <header
          className="drag-region flex items-center gap-2 border-b border-line-soft px-4 py-1.5"
          onMouseDown={dragWindow}
        >
          <TavikMark size={13} className="text-accent" />
          <span className="text-[11px] font-medium tracking-wide text-ink-faint">TAVIK</span>
          <span className="flex-1" />
          {pinned ? (
            <HeaderButton
              pressed
              title="Tavik stays on screen. Click to let it hide when you click elsewhere."
              className="text-accent"
              onClick={() => void patchSettings("general", { hide_on_blur: true })}
            >
              Pinned
            </HeaderButton>
          ) : (
            <HeaderButton
              pressed={false}
              title="Tavik hides when you click elsewhere. Click to keep it on screen."
              className={QUIET}
              onClick={() => void patchSettings("general", { hide_on_blur: false })}
            >
              Unpinned
            </HeaderButton>
          )}
          <HeaderButton
            pressed={seeScreen}
            disabled={!screenAllowed}
            title={screenTitle}
            className={seeScreen ? "text-accent" : QUIET}
            onClick={() => setSeeScreen((on) => !on)}
          >
            Screen
          </HeaderButton>
          {listenButton}
          {turns.length > 0 && (
            <HeaderButton className={QUIET} onClick={clear}>
              Clear
            </HeaderButton>
          )}
        </header>

        {suspended && privacy && (
          <div className="mx-3 mt-3">
            {privacy.killSwitchEngaged ? (
              <Banner
                tone="danger"
                title="Emergency stop is on"
                action={
                  <Button variant="subtle" onClick={() => void releaseKillSwitch().catch(() => {})}>
                    Resume
                  </Button>
                }
              >
                Capture and AI requests are stopped. Nothing is being sent.
              </Banner>
            ) : (
              <Banner
                tone="warn"
                title="Tavik is paused"
                action={
                  <Button variant="subtle" onClick={() => void resumeTavik().catch(() => {})}>
                    Resume
                  </Button>
                }
              >
                Capture and AI requests are stopped. Nothing is being sent.
              </Banner>
            )}
          </div>
        )}

        <PromptInput
          value={draft}
          onChange={setDraft}
          onSubmit={submit}
          onCancel={() => void cancel()}
          onDismiss={() => void hideOverlay().catch(() => {})}
          busy={busy}
          disabled={suspended}
          placeholder={placeholder}
        />

        {listenError !== null && (
          <div className="mx-3 mb-2">
            <Banner tone="danger" title="Could not start listening">
              {listenError}
            </Banner>
          </div>
        )}

        <TranscriptPanel lines={lines} listening={listening} speaking={speaking.length > 0} warning={warning} />

        {turns.length > 0 && (
          <div
            ref={conversation}
            className="max-h-[524px] overflow-y-auto border-t border-line-soft"
          >
            {turns.map((turn) => (
              <Answer key={turn.id} turn={turn} />
            ))}
          </div>
        )}

        <div className="mt-auto">
          <StatusBar
            mode={shownMode}
            style={shownStyle}
            privacy={privacy}
            capturing={capturing}
            hotkeys={hotkeys}
            platform={platform}
            onModeChange={setMode}
            onStyleChange={setStyle}
            onOpenSettings={() => void openSettingsWindow().catch(() => {})}
          />
        </div>
      </div>
    </div>
  );
}
