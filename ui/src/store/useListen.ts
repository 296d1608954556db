// What the overlay hears: whether capture runs, the transcript of this page's life, which sources are
// mid-utterance, and the last warning and error. Fed by "tavik:listen" through `apply` and by the answers
// of the listening commands.

import { create } from "zustand";
import { listenStatus, startListening, stopListening } from "../lib/ipc";
import {
  toTavikError,
  type AudioDevice,
  type AudioSource,
  type ListeningStatus,
  type ListenUpdate,
  type TranscriptLine,
} from "../lib/types";

/** Roughly an hour of conversation; the overlay only ever shows the tail. */
export const MAX_LINES = 400;

// The back end drops an utterance that is too short or holds no words without telling anyone, so a speech
// start is not always followed by a transcript. A source counts as speaking for at most the longest
// utterance the listener cuts (29.7 s) plus time for its transcription; a transcript ends it sooner.
export const SPEAKING_HOLD_MS = 35_000;

export interface ListenState {
  listening: boolean;
  /** The sources whose devices the running capture took: a source that is allowed but did not open, or is not
   *  listened to, is not among them. Empty while nothing runs. */
  capturing: AudioSource[];
  /** A start request is in flight. */
  starting: boolean;
  /** Oldest first, at most MAX_LINES. */
  lines: TranscriptLine[];
  /** Sources mid-utterance, each at most once. */
  speaking: AudioSource[];
  warning: string | null;
  /** The message of the last failed start or stop. */
  error: string | null;

  refresh: () => Promise<void>;
  start: () => Promise<void>;
  stop: () => Promise<void>;
  apply: (update: ListenUpdate) => void;
  /** All history was deleted: the heard lines go with it (the back end forgot them too). */
  forgetLines: () => void;
}

const speakingTimers = new Map<AudioSource, ReturnType<typeof setTimeout>>();

// A stop (this page's, or one the "stopped" update tells of) that came while the start was in flight wins
// over it: the back end never keeps a run that a later stop met. Its stale `started` and its answer, which can
// reach the page after the stop's own messages, must not turn listening back on.
let startOvertaken = false;

function forgetSpeaking(source?: AudioSource): void {
  const sources = source === undefined ? [...speakingTimers.keys()] : [source];
  for (const each of sources) {
    clearTimeout(speakingTimers.get(each));
    speakingTimers.delete(each);
  }
}

/** Each captured source once, in the devices' order. */
const sourcesOf = (devices: AudioDevice[]): AudioSource[] => [...new Set(devices.map((device) => device.source))];
/** What a status answer says is captured: nothing unless a run is on. */
const capturedBy = (status: ListeningStatus): AudioSource[] => (status.listening ? sourcesOf(status.devices) : []);

const initialState = {
  listening: false,
  capturing: [],
  starting: false,
  lines: [],
  speaking: [],
  warning: null,
  error: null,
} satisfies Partial<ListenState>;

export const useListen = create<ListenState>()((set, get) => {
  // Each speech start restarts its source's hold: it opens a new utterance.
  const holdSpeaking = (source: AudioSource) => {
    forgetSpeaking(source);
    speakingTimers.set(
      source,
      setTimeout(() => {
        speakingTimers.delete(source);
        set((state) => ({ speaking: state.speaking.filter((each) => each !== source) }));
      }, SPEAKING_HOLD_MS),
    );
  };

  return {
    ...initialState,

    async refresh() {
      try {
        const status = await listenStatus();
        set({ listening: status.listening, capturing: capturedBy(status) });
      } catch {
        // A failed read must not suggest that capture stopped.
      }
    },

    async start() {
      const { listening, starting } = get();
      if (listening || starting) return;
      startOvertaken = false;
      set({ starting: true, error: null, warning: null });
      try {
        const status = await startListening();
        if (startOvertaken) set({ listening: false, capturing: [], starting: false });
        else set({ listening: status.listening, capturing: capturedBy(status), starting: false });
      } catch (rejection) {
        // A start that a stop met is not reported as a failure: the user asked for the stop last.
        set({ starting: false, error: startOvertaken ? null : toTavikError(rejection).message });
      }
    },

    async stop() {
      if (get().starting) startOvertaken = true;
      try {
        const status = await stopListening();
        forgetSpeaking();
        set({ listening: status.listening, capturing: capturedBy(status), speaking: [] });
      } catch (rejection) {
        set({ error: toTavikError(rejection).message });
      }
    },

    forgetLines: () => set({ lines: [] }),

    apply(update) {
      switch (update.type) {
        case "started":
          if (get().starting && startOvertaken) return;
          set({ listening: true, capturing: sourcesOf(update.devices), error: null });
          return;
        case "speechStarted":
          holdSpeaking(update.source);
          if (!get().speaking.includes(update.source))
            set((state) => ({ speaking: [...state.speaking, update.source] }));
          return;
        case "transcript": {
          const { type: _type, ...line } = update;
          forgetSpeaking(line.source);
          set((state) => ({
            lines: [...state.lines, line].slice(-MAX_LINES),
            speaking: state.speaking.filter((source) => source !== line.source),
          }));
          return;
        }
        case "warning":
          set({ warning: update.message });
          return;
        case "stopped":
          if (get().starting) startOvertaken = true;
          forgetSpeaking();
          set({ listening: false, capturing: [], speaking: [] });
          return;
      }
    },
  };
});

/** Puts the store back as a fresh page has it. */
export function resetListen(): void {
  forgetSpeaking();
  startOvertaken = false;
  useListen.setState(initialState);
}
