// The overlay's conversation: the turns of the current thread and the life of each, from the moment the
// user asks to its end. The `ask` answer and the turn's first events travel separately and may arrive in
// either order, so a turn is shown at once under a local id and bound to its back-end id when `ask`
// answers, folding in whatever the events have already built under that id.
//
// The store subscribes to nothing itself; the overlay feeds it "tavik:turn" updates through `applyUpdate`.

import { create } from "zustand";
import { ask as askCommand, cancelTurn, newSession, type AskArgs } from "../lib/ipc";
import {
  toTavikError,
  type Mode,
  type ResponseStyle,
  type TavikError,
  type TokenUsage,
  type TurnStarted,
  type TurnUpdate,
} from "../lib/types";

export const LOCAL_PREFIX = "local:";

// A turn the back end stops sends no closing update of its own (a deletion of all history tells of it as a
// failure of kind cancelled), and pieces it had queued still arrive afterwards, moments later. Remembering the
// last few ended turns is enough to recognise those stragglers after a Clear.
const ENDED_MEMORY = 64;

export type TurnStatus = "pending" | "streaming" | "done" | "failed" | "cancelled";

export interface TurnMeta {
  /** The provider identifier as the update carries it ("groq"), not its display label. */
  provider: string;
  model: string;
  contextSources: string[];
  redactions: string[];
  droppedMessages: number;
  questionTruncated: boolean;
  estimatedPromptTokens: number;
}

export interface Turn {
  /** "local:" and a random UUID until `ask` answers; the back-end turn id after. */
  id: string;
  /** Empty for a turn that only the event stream knows (an auto-answered question). */
  question: string;
  answer: string;
  /** Kept, never shown. */
  reasoning: string;
  status: TurnStatus;
  error: TavikError | null;
  meta: TurnMeta | null;
  usage: TokenUsage | null;
  /** Epoch milliseconds at which this page made the turn. */
  startedAt: number;
  /** Time to first token, from `startedAt`. */
  firstTokenMs: number | null;
  completedAt: number | null;
}

export interface AskOptions {
  includeScreen?: boolean;
}

export interface ConversationState {
  sessionId: string | null;
  turns: Turn[];
  /** The turn this page waits on; the overlay is busy exactly while it is set. */
  activeTurnId: string | null;
  mode: Mode | null;
  style: ResponseStyle | null;
  /** Back-end ids of turns that ended, newest last: whatever still arrives for them is dropped. */
  endedTurnIds: readonly string[];
  /** The back-end id each recent local id was bound to, for an action that waited across the binding. */
  boundIds: Readonly<Record<string, string>>;

  ask: (question: string, options?: AskOptions) => Promise<void>;
  retryLast: () => Promise<void>;
  cancel: () => Promise<void>;
  applyUpdate: (update: TurnUpdate) => void;
  setMode: (mode: Mode) => void;
  setStyle: (style: ResponseStyle) => void;
  startNewSession: () => Promise<void>;
  clear: () => void;
  /** All history was deleted: the thread goes, and the next question starts a new session. The back end has
   *  stopped the turn that was running, so whatever still arrives for a turn shown now is dropped. */
  forgetHistory: () => void;
  /** The back end has stopped every running turn (the kill switch or a pause): end them here as stopped. */
  stopRunning: () => void;
}

export const isRunning = (status: TurnStatus) => status === "pending" || status === "streaming";
const isLocal = (id: string) => id.startsWith(LOCAL_PREFIX);

/** A version 4 UUID. The secure-context shortcut is not available to every page origin; the random bytes are. */
function randomUuid(): string {
  if (typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = ((bytes[6] ?? 0) & 0x0f) | 0x40;
  bytes[8] = ((bytes[8] ?? 0) & 0x3f) | 0x80;
  const hex = Array.from(bytes, (byte) => byte.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

export function newTurn(id: string, question: string): Turn {
  return {
    id,
    question,
    answer: "",
    reasoning: "",
    status: "pending",
    error: null,
    meta: null,
    usage: null,
    startedAt: Date.now(),
    firstTokenMs: null,
    completedAt: null,
  };
}

/** Changes the turn with `id` in place in a new list, or appends a new event-made turn changed the same way. */
export function upsert(turns: Turn[], id: string, change: (turn: Turn) => Turn): Turn[] {
  const index = turns.findIndex((turn) => turn.id === id);
  if (index === -1) return [...turns, change(newTurn(id, ""))];
  return turns.map((turn, at) => (at === index ? change(turn) : turn));
}

/** Folds the local turn into its back-end id. An early turn that the events built under that id keeps all it
 *  learned and takes the local question and start time; the merged turn moves to the end of the list. */
export function bindTurnId(turns: Turn[], localId: string, backendId: string): Turn[] {
  const local = turns.find((turn) => turn.id === localId);
  if (!local) return turns;
  const early = turns.find((turn) => turn.id === backendId);
  const merged: Turn = early
    ? { ...early, question: local.question, startedAt: local.startedAt }
    : { ...local, id: backendId };
  return [...turns.filter((turn) => turn.id !== localId && turn.id !== backendId), merged];
}

function remember(list: readonly string[], id: string): readonly string[] {
  if (isLocal(id) || list.includes(id)) return list;
  return [...list, id].slice(-ENDED_MEMORY);
}

/** Marks the turn stopped when it is still running; an ended turn keeps its ending. */
function stopTurn(state: ConversationState, id: string): Pick<ConversationState, "turns" | "endedTurnIds"> {
  const turn = state.turns.find((candidate) => candidate.id === id);
  if (!turn || !isRunning(turn.status)) return { turns: state.turns, endedTurnIds: state.endedTurnIds };
  return {
    turns: upsert(state.turns, id, (old) => ({ ...old, status: "cancelled", completedAt: Date.now() })),
    endedTurnIds: remember(state.endedTurnIds, id),
  };
}

/** The id a remembered turn goes by now: its back-end id if it was bound while the caller waited. */
function currentId(state: ConversationState, id: string): string {
  return state.boundIds[id] ?? id;
}

interface Binding {
  next: Partial<ConversationState>;
  /** The page stopped the turn before the back end had it: the back end may be running it all the same. */
  stopAgain: boolean;
}

function bind(state: ConversationState, localId: string, started: TurnStarted): Binding {
  const local = state.turns.find((turn) => turn.id === localId);
  // Cleared or replaced by a new session meanwhile: nothing to bind, and the turn is no longer waited on.
  if (!local) return { next: { sessionId: started.sessionId }, stopAgain: false };
  const early = state.turns.find((turn) => turn.id === started.turnId);
  let turns = bindTurnId(state.turns, localId, started.turnId);
  const stoppedHere = local.status === "cancelled";
  const stopAgain = stoppedHere && (!early || isRunning(early.status));
  if (stopAgain) {
    turns = upsert(turns, started.turnId, (turn) => ({
      ...turn,
      status: "cancelled",
      completedAt: local.completedAt,
    }));
  }
  const bound = turns[turns.length - 1] as Turn;
  let { activeTurnId } = state;
  if (activeTurnId === localId) activeTurnId = isRunning(bound.status) ? bound.id : null;
  const boundIds = Object.fromEntries(
    [...Object.entries(state.boundIds), [localId, started.turnId]].slice(-ENDED_MEMORY),
  );
  return {
    next: {
      sessionId: started.sessionId,
      turns,
      activeTurnId,
      boundIds,
      endedTurnIds: isRunning(bound.status) ? state.endedTurnIds : remember(state.endedTurnIds, bound.id),
    },
    stopAgain,
  };
}

function applyTo(state: ConversationState, update: TurnUpdate): Partial<ConversationState> | null {
  const id = update.turnId;
  // A turn that has ended here stays ended: a stopped turn's queued pieces must not revive it.
  if (state.endedTurnIds.includes(id)) return null;
  const existing = state.turns.find((turn) => turn.id === id);
  if (existing && !isRunning(existing.status)) return null;
  const now = Date.now();
  const clearsActive = state.activeTurnId === id ? { activeTurnId: null } : {};

  switch (update.type) {
    case "started": {
      const meta: TurnMeta = {
        provider: update.provider,
        model: update.model,
        contextSources: update.contextSources,
        redactions: update.redactions,
        droppedMessages: update.droppedMessages,
        questionTruncated: update.questionTruncated,
        estimatedPromptTokens: update.estimatedPromptTokens,
      };
      let turns = upsert(state.turns, id, (turn) => ({ ...turn, status: "streaming", meta }));
      // The back end runs one turn at a time: a turn that had started before this one was superseded by it.
      let { endedTurnIds, activeTurnId } = state;
      const superseded = turns.filter((turn) => turn.id !== id && turn.status === "streaming" && !isLocal(turn.id));
      for (const turn of superseded) {
        turns = upsert(turns, turn.id, (old) => ({ ...old, status: "cancelled", completedAt: now }));
        endedTurnIds = remember(endedTurnIds, turn.id);
        if (activeTurnId === turn.id) activeTurnId = null;
      }
      return { sessionId: update.sessionId, turns, endedTurnIds, activeTurnId };
    }
    case "delta":
      return {
        turns: upsert(state.turns, id, (turn) => ({
          ...turn,
          status: "streaming",
          answer: turn.answer + update.text,
          firstTokenMs: turn.firstTokenMs ?? now - turn.startedAt,
        })),
      };
    case "reasoning":
      return {
        turns: upsert(state.turns, id, (turn) => ({
          ...turn,
          status: "streaming",
          reasoning: turn.reasoning + update.text,
        })),
      };
    case "completed":
      return {
        ...clearsActive,
        endedTurnIds: remember(state.endedTurnIds, id),
        turns: upsert(state.turns, id, (turn) => ({
          ...turn,
          status: "done",
          // The pieces are what the user watched appear; the whole text serves when they were lost.
          answer: turn.answer !== "" ? turn.answer : update.text,
          usage: update.usage,
          meta:
            turn.meta && update.provider !== undefined && update.model !== undefined
              ? { ...turn.meta, provider: update.provider, model: update.model }
              : turn.meta,
          completedAt: now,
        })),
      };
    case "failed": {
      const stopped = update.error.kind === "cancelled";
      return {
        ...clearsActive,
        endedTurnIds: remember(state.endedTurnIds, id),
        turns: upsert(state.turns, id, (turn) => ({
          ...turn,
          status: stopped ? "cancelled" : "failed",
          error: stopped ? null : update.error,
          completedAt: now,
        })),
      };
    }
    default:
      return null;
  }
}

const initialState = {
  sessionId: null,
  turns: [],
  activeTurnId: null,
  mode: null,
  style: null,
  endedTurnIds: [],
  boundIds: {},
} satisfies Partial<ConversationState>;

export const useConversation = create<ConversationState>()((set, get) => ({
  ...initialState,

  async ask(question, options = {}) {
    const trimmed = question.trim();
    if (trimmed === "") return;

    const previous = get().activeTurnId;
    if (previous !== null) {
      // The back end runs one turn at a time: stop the running one first, as it would.
      await cancelTurn().catch(() => null);
      set((state) => stopTurn(state, currentId(state, previous)));
    }

    const { sessionId, mode, style } = get();
    const args: AskArgs = { question: trimmed };
    if (sessionId !== null) args.sessionId = sessionId;
    if (mode !== null) args.mode = mode;
    if (style !== null) args.style = style;
    if (options.includeScreen !== undefined) args.includeScreen = options.includeScreen;

    // The question leaves before the page hears of its turn: whatever drawing the new turn sets off comes
    // after the request, never before it.
    const answer = askCommand(args);
    const localId = LOCAL_PREFIX + randomUuid();
    set((state) => ({ turns: [...state.turns, newTurn(localId, trimmed)], activeTurnId: localId }));

    let started: TurnStarted;
    try {
      started = await answer;
    } catch (rejection) {
      const error = toTavikError(rejection);
      set((state) => {
        const turn = state.turns.find((candidate) => candidate.id === localId);
        const turns =
          turn && isRunning(turn.status)
            ? upsert(state.turns, localId, (old) => ({ ...old, status: "failed", error, completedAt: Date.now() }))
            : state.turns;
        return { turns, activeTurnId: state.activeTurnId === localId ? null : state.activeTurnId };
      });
      return;
    }

    const { next, stopAgain } = bind(get(), localId, started);
    set(next);
    // Stopped before the back end had registered it, the turn would otherwise run to its end and be stored.
    // A newer question of this page supersedes it on the back end by itself.
    if (stopAgain && get().activeTurnId === null) await cancelTurn().catch(() => null);
  },

  async retryLast() {
    const { activeTurnId, turns } = get();
    if (activeTurnId !== null) return;
    const last = turns[turns.length - 1];
    // Re-sending after a rejected key or a blocked request would fail again and cost a request.
    if (!last || last.status !== "failed" || !last.error?.retryable) return;
    await get().ask(last.question);
  },

  async cancel() {
    const id = get().activeTurnId;
    if (id === null) return;
    await cancelTurn().catch(() => null);
    set((state) => {
      const target = currentId(state, id);
      const stillWaitedOn = state.activeTurnId === id || state.activeTurnId === target;
      return { ...stopTurn(state, target), activeTurnId: stillWaitedOn ? null : state.activeTurnId };
    });
  },

  applyUpdate(update) {
    set((state) => applyTo(state, update) ?? state);
  },

  setMode: (mode) => set({ mode }),
  setStyle: (style) => set({ style }),

  async startNewSession() {
    const { mode } = get();
    try {
      const session = await newSession(mode ?? undefined);
      set({ sessionId: session.id, turns: [], activeTurnId: null });
    } catch {
      // Nothing changes and nothing is shown: the thread stays as it was.
    }
  },

  clear: () => set({ turns: [], activeTurnId: null }),

  forgetHistory() {
    set((state) => {
      let { endedTurnIds } = state;
      for (const turn of state.turns) {
        if (isRunning(turn.status)) endedTurnIds = remember(endedTurnIds, turn.id);
      }
      return { sessionId: null, turns: [], activeTurnId: null, endedTurnIds };
    });
  },

  stopRunning() {
    set((state) => {
      let next: Pick<ConversationState, "turns" | "endedTurnIds"> = state;
      for (const turn of state.turns) {
        if (isRunning(turn.status)) next = stopTurn({ ...state, ...next }, turn.id);
      }
      if (next === state && state.activeTurnId === null) return state;
      return { ...next, activeTurnId: null };
    });
  },
}));

/** Puts the store back as a fresh page has it. */
export function resetConversation(): void {
  useConversation.setState(initialState);
}
