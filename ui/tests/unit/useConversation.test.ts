import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ProviderId, TavikError, TurnUpdate } from "../../src/lib/types";
import {
  bindTurnId,
  LOCAL_PREFIX,
  newTurn,
  resetConversation,
  useConversation,
  type Turn,
} from "../../src/store/useConversation";
import { installStandIn } from "../support/standin.mjs";

const T1 = "10000000-0000-4000-8000-000000000001";
const T2 = "20000000-0000-4000-8000-000000000002";
const SESSION = "50000000-0000-4000-8000-000000000005";

const store = () => useConversation.getState();
// The stand-in answers on a microtask; one macrotask later every answer so far has landed.
const flush = () => new Promise((resolve) => setTimeout(resolve, 0));
const cmds = (standIn: ReturnType<typeof installStandIn>) => standIn.calls.map((call) => call.cmd);

const started = (turnId: string, sessionId = SESSION): TurnUpdate => ({
  type: "started",
  turnId,
  sessionId,
  provider: "groq",
  model: "openai/gpt-oss-120b",
  contextSources: ["question", "conversation"],
  redactions: [],
  droppedMessages: 0,
  questionTruncated: false,
  estimatedPromptTokens: 120,
});
const delta = (turnId: string, text: string): TurnUpdate => ({ type: "delta", turnId, text });
const completed = (turnId: string, text: string, by: { provider?: ProviderId; model?: string } = {}): TurnUpdate => ({
  type: "completed",
  turnId,
  text,
  stopReason: "stop",
  usage: { promptTokens: 120, completionTokens: 2, totalTokens: 122 },
  ...by,
});
const error = (kind: TavikError["kind"], message: string, retryable = false): TavikError => ({
  kind,
  message,
  retryable,
  hint: null,
});
const failed = (turnId: string, failure: TavikError): TurnUpdate => ({ type: "failed", turnId, error: failure });

const GATE = error("privacy_blocked", "Kill switch is on. AI requests and capture are stopped.");

beforeEach(() => resetConversation());
afterEach(() => vi.useRealTimers());

describe("the ask answer and the turn's events, in every order", () => {
  const scripts: [string, TurnUpdate[], Partial<Turn>][] = [
    [
      "an answer that completes",
      [started(T1), delta(T1, "Hel"), delta(T1, "lo"), completed(T1, "Hello")],
      { answer: "Hello", status: "done", error: null, usage: { promptTokens: 120, completionTokens: 2, totalTokens: 122 } },
    ],
    ["a turn refused before it started", [failed(T1, GATE)], { answer: "", status: "failed", error: GATE, meta: null }],
    [
      "a turn that fails after a piece",
      [started(T1), delta(T1, "Hel"), failed(T1, error("network", "Network problem: reset", true))],
      { answer: "Hel", status: "failed", error: error("network", "Network problem: reset", true) },
    ],
    [
      "a turn that deleting all history stopped",
      [started(T1), delta(T1, "Hel"), failed(T1, error("cancelled", "Request cancelled")), delta(T1, "lo")],
      { answer: "Hel", status: "cancelled", error: null },
    ],
  ];
  const cases = scripts.flatMap(([name, events, end]) =>
    events.map((_, at) => [name, at, events, end] as const).concat([[name, events.length, events, end] as const]),
  );

  it.each(cases)("%s, with the answer after %i of its events", async (_name, at, events, end) => {
    const standIn = installStandIn(window);
    standIn.answerNext("ask", { turnId: T1, sessionId: SESSION });
    standIn.hold("ask");
    const asking = store().ask("  What is 2+2?\n");
    await flush();

    const local = store().turns[0] as Turn;
    expect(local.id.startsWith(LOCAL_PREFIX)).toBe(true);
    expect(store().activeTurnId).toBe(local.id);

    for (const event of events.slice(0, at)) store().applyUpdate(event);
    if (at > 0) {
      // For this moment the local turn and the early one the events built stand side by side.
      expect(store().turns.map((turn) => [turn.id, turn.question])).toEqual([
        [local.id, "What is 2+2?"],
        [T1, ""],
      ]);
    }

    standIn.release("ask");
    await asking;
    for (const event of events.slice(at)) store().applyUpdate(event);

    const { turns, activeTurnId, sessionId } = store();
    expect(turns).toHaveLength(1);
    expect(turns[0]).toMatchObject({ id: T1, question: "What is 2+2?", startedAt: local.startedAt, ...end });
    expect(turns[0]?.completedAt).not.toBeNull();
    expect(activeTurnId).toBeNull();
    expect(sessionId).toBe(SESSION);
    expect(standIn.calls[0]).toEqual({ cmd: "ask", args: { question: "What is 2+2?" } });
  });

  it("names who answered once the turn completes, as after a fall-back to the mock provider", async () => {
    installStandIn(window).answerNext("ask", { turnId: T1, sessionId: SESSION });
    await store().ask("Still there?");
    store().applyUpdate(started(T1));
    store().applyUpdate(completed(T1, "Mock answer", { provider: "mock", model: "tavik-mock-1" }));
    expect(store().turns[0]?.meta).toMatchObject({
      provider: "mock",
      model: "tavik-mock-1",
      contextSources: ["question", "conversation"],
    });
  });

  it("waits on the bound turn while it still runs after the answer", async () => {
    installStandIn(window).answerNext("ask", { turnId: T1, sessionId: SESSION });
    await store().ask("Why?");
    expect(store().activeTurnId).toBe(T1);
    store().applyUpdate(started(T1));
    expect(store().turns[0]?.status).toBe("streaming");
    expect(store().activeTurnId).toBe(T1);
  });

  it("moves the bound turn behind a turn the events added while it waited", async () => {
    const standIn = installStandIn(window);
    standIn.answerNext("ask", { turnId: T1, sessionId: SESSION });
    standIn.hold("ask");
    const asking = store().ask("Why?");
    await flush();
    store().applyUpdate(started(T2));
    standIn.release("ask");
    await asking;
    expect(store().turns.map((turn) => turn.id)).toEqual([T2, T1]);
  });
});

describe("asking", () => {
  it("does nothing with a question of only white space", async () => {
    const standIn = installStandIn(window);
    await store().ask(" \t\n\u2003");
    expect(store().turns).toEqual([]);
    expect(standIn.calls).toEqual([]);
  });

  it("sends the session, mode, style and screen flag it holds, and leaves out what it does not", async () => {
    const standIn = installStandIn(window);
    standIn.answerNext("ask", { turnId: T1, sessionId: SESSION });
    await store().ask("One");
    store().applyUpdate(completed(T1, "1"));
    store().setMode("coding");
    store().setStyle("instant");
    await store().ask("Two", { includeScreen: true });
    expect(standIn.calls.map((call) => call.args)).toEqual([
      { question: "One" },
      { question: "Two", sessionId: SESSION, mode: "coding", style: "instant", includeScreen: true },
    ]);
  });

  // Whatever the new turn sets off on the page (drawing it, laying out the thread) must not hold the request.
  it("sends the question before the thread shows its turn", async () => {
    const standIn = installStandIn(window);
    standIn.answerNext("ask", { turnId: T1, sessionId: SESSION });
    const sentWhenShown: string[][] = [];
    const stop = useConversation.subscribe((state, previous) => {
      if (state.turns.length > previous.turns.length) sentWhenShown.push(cmds(standIn));
    });
    await store().ask("Why?");
    stop();
    expect(sentWhenShown).toEqual([["ask"]]);
  });

  it("marks the turn failed with a displayable error when the ask call is refused", async () => {
    const standIn = installStandIn(window);
    standIn.failNext("ask", "invalid args `mode` for command `ask`: unknown variant");
    await store().ask("Why?");
    expect(store().turns[0]).toMatchObject({
      status: "failed",
      error: { kind: "internal", message: "invalid args `mode` for command `ask`: unknown variant", retryable: false },
    });
    expect(store().turns[0]?.completedAt).not.toBeNull();
    expect(store().activeTurnId).toBeNull();
  });

  it("supersedes a streaming turn: cancels it first, and only then shows the new question", async () => {
    const standIn = installStandIn(window);
    standIn.answerNext("ask", { turnId: T1, sessionId: SESSION });
    await store().ask("First");
    store().applyUpdate(started(T1));
    store().applyUpdate(delta(T1, "Partial"));

    standIn.hold("cancel_turn");
    const asking = store().ask("Second");
    await flush();
    expect(store().turns.map((turn) => turn.question)).toEqual(["First"]);
    standIn.release("cancel_turn");
    await asking;

    expect(cmds(standIn)).toEqual(["ask", "cancel_turn", "ask"]);
    const [first, second] = store().turns;
    expect(first).toMatchObject({ id: T1, status: "cancelled", answer: "Partial" });
    expect(first?.completedAt).not.toBeNull();
    expect(second).toMatchObject({ question: "Second" });
    expect(store().activeTurnId).toBe(second?.id);

    // Pieces the back end had queued for the stopped turn still arrive; they change nothing.
    store().applyUpdate(delta(T1, " and more"));
    store().applyUpdate(completed(T1, "Partial and more"));
    expect(store().turns[0]).toBe(first);
  });

  it("keeps every other turn's identity when one turn changes", async () => {
    installStandIn(window).answerNext("ask", { turnId: T1, sessionId: SESSION });
    await store().ask("One");
    store().applyUpdate(completed(T1, "1"));
    store().applyUpdate(started(T2));
    const before = store().turns;
    store().applyUpdate(delta(T2, "x"));
    expect(store().turns).not.toBe(before);
    expect(store().turns[0]).toBe(before[0]);
  });
});

describe("turn updates", () => {
  it("takes the time to first token at the first piece only", () => {
    vi.useFakeTimers({ now: 1_000 });
    store().applyUpdate(started(T1));
    vi.setSystemTime(1_400);
    store().applyUpdate(delta(T1, "a"));
    vi.setSystemTime(1_900);
    store().applyUpdate(delta(T1, "b"));
    expect(store().turns[0]).toMatchObject({ startedAt: 1_000, firstTokenMs: 400, answer: "ab" });
  });

  it.each([
    ["keeps the pieces over the completed text", [delta(T1, "as shown")], "as shown"],
    ["fills the answer from the completed text when no piece arrived", [], "whole text"],
  ])("%s", (_name, pieces, answer) => {
    store().applyUpdate(started(T1));
    for (const piece of pieces) store().applyUpdate(piece);
    store().applyUpdate(completed(T1, "whole text"));
    expect(store().turns[0]).toMatchObject({ status: "done", answer });
  });

  it("keeps the answer empty through a reasoning-only stream", () => {
    store().applyUpdate(started(T1));
    store().applyUpdate({ type: "reasoning", turnId: T1, text: "Let me think" });
    expect(store().turns[0]).toMatchObject({ status: "streaming", answer: "", reasoning: "Let me think", firstTokenMs: null });
  });

  it("shows a turn failed as cancelled as stopped, without an error", () => {
    store().applyUpdate(started(T1));
    store().applyUpdate(failed(T1, error("cancelled", "Cancelled")));
    expect(store().turns[0]).toMatchObject({ status: "cancelled", error: null });
  });

  it("appends a turn the page never asked and follows its session", () => {
    store().applyUpdate(started(T2, "auto-session"));
    expect(store().turns).toHaveLength(1);
    expect(store().turns[0]).toMatchObject({ id: T2, question: "", status: "streaming" });
    expect(store().sessionId).toBe("auto-session");
  });

  it("ignores an update of an unknown kind", () => {
    const before = useConversation.getState();
    store().applyUpdate({ type: "heartbeat", turnId: T1 } as unknown as TurnUpdate);
    expect(useConversation.getState()).toBe(before);
  });
});

describe("turns the back end stopped", () => {
  it("ends a started turn as stopped when another turn starts, and drops its late pieces", async () => {
    installStandIn(window).answerNext("ask", { turnId: T1, sessionId: SESSION });
    await store().ask("Typed");
    store().applyUpdate(started(T1));
    store().applyUpdate(delta(T1, "Half"));

    store().applyUpdate(started(T2));
    store().applyUpdate(delta(T1, " more"));
    const [typed, heard] = store().turns;
    expect(typed).toMatchObject({ id: T1, status: "cancelled", answer: "Half" });
    expect(heard).toMatchObject({ id: T2, status: "streaming" });
    expect(store().activeTurnId).toBeNull();
  });

  it("ends every running turn as stopped on the kill switch or a pause", async () => {
    const standIn = installStandIn(window);
    standIn.answerNext("ask", { turnId: T1, sessionId: SESSION });
    await store().ask("Streaming");
    store().applyUpdate(started(T1));
    store().applyUpdate(completed(T2, "Done before"));
    store().stopRunning();
    expect(store().turns.map((turn) => turn.status)).toEqual(["cancelled", "done"]);
    expect(store().activeTurnId).toBeNull();
    store().applyUpdate(delta(T1, "late"));
    expect(store().turns[0]?.answer).toBe("");
  });
});

describe("cancel", () => {
  it("sends nothing when no turn is active", async () => {
    const standIn = installStandIn(window);
    await store().cancel();
    expect(standIn.calls).toEqual([]);
  });

  it("stops the active turn even when the back end's cancel fails", async () => {
    const standIn = installStandIn(window);
    standIn.answerNext("ask", { turnId: T1, sessionId: SESSION });
    await store().ask("Why?");
    store().applyUpdate(started(T1));
    standIn.failNext("cancel_turn", "transport closed");
    await store().cancel();
    expect(store().turns[0]?.status).toBe("cancelled");
    expect(store().activeTurnId).toBeNull();
  });

  it("stops a turn cancelled before the back end had it once the ask answers", async () => {
    const standIn = installStandIn(window);
    standIn.answerNext("ask", { turnId: T1, sessionId: SESSION });
    standIn.hold("ask");
    const asking = store().ask("Why?");
    await flush();
    await store().cancel();
    expect(store().turns[0]?.status).toBe("cancelled");

    standIn.release("ask");
    await asking;
    expect(cmds(standIn)).toEqual(["ask", "cancel_turn", "cancel_turn"]);
    expect(store().turns).toHaveLength(1);
    expect(store().turns[0]).toMatchObject({ id: T1, question: "Why?", status: "cancelled" });
    store().applyUpdate(started(T1));
    expect(store().turns[0]?.status).toBe("cancelled");
  });

  it("marks the bound turn when the ask answers while the cancel waits", async () => {
    const standIn = installStandIn(window);
    standIn.answerNext("ask", { turnId: T1, sessionId: SESSION });
    standIn.hold("ask");
    const asking = store().ask("Why?");
    await flush();
    standIn.hold("cancel_turn");
    const cancelling = store().cancel();
    await flush();
    standIn.release("ask");
    await asking;
    expect(store().activeTurnId).toBe(T1);
    standIn.release("cancel_turn");
    await cancelling;
    expect(store().turns[0]).toMatchObject({ id: T1, status: "cancelled" });
    expect(store().activeTurnId).toBeNull();
  });
});

describe("retryLast", () => {
  const failedTurn = (retryable: boolean): Turn => ({
    ...newTurn(T1, "Why?"),
    status: "failed",
    error: error("network", "Network problem: reset", retryable),
  });

  it.each<[string, Turn[], string | null, number]>([
    ["re-asks after a retryable failure", [failedTurn(true)], null, 1],
    ["does nothing after a failure that is not retryable", [failedTurn(false)], null, 0],
    ["does nothing after a done turn", [{ ...newTurn(T1, "Why?"), status: "done" }], null, 0],
    ["does nothing with no turn", [], null, 0],
    ["does nothing while a turn is active", [failedTurn(true)], T2, 0],
  ])("%s", async (_name, turns, activeTurnId, asks) => {
    const standIn = installStandIn(window);
    useConversation.setState({ turns, activeTurnId });
    await store().retryLast();
    expect(standIn.calls).toEqual(asks ? [{ cmd: "ask", args: { question: "Why?" } }] : []);
    expect(store().turns).toHaveLength(turns.length + asks);
  });
});

describe("clear and new sessions", () => {
  it("binds nothing when the ask answers after a clear, and shows later pieces as a new turn", async () => {
    const standIn = installStandIn(window);
    standIn.answerNext("ask", { turnId: T1, sessionId: SESSION });
    standIn.hold("ask");
    const asking = store().ask("Why?");
    await flush();
    store().clear();
    standIn.release("ask");
    await asking;
    expect(store().turns).toEqual([]);
    expect(store().activeTurnId).toBeNull();
    expect(store().sessionId).toBe(SESSION);

    store().applyUpdate(delta(T1, "Because"));
    expect(store().turns).toHaveLength(1);
    expect(store().turns[0]).toMatchObject({ id: T1, question: "", answer: "Because" });
  });

  it("drops late pieces of a turn that ended before the clear", () => {
    store().applyUpdate(started(T1));
    store().stopRunning();
    store().clear();
    store().applyUpdate(delta(T1, "late"));
    expect(store().turns).toEqual([]);
  });

  it("opens a new session in the chosen mode and empties the thread, keeping mode and style", async () => {
    const standIn = installStandIn(window);
    useConversation.setState({ sessionId: "old", turns: [newTurn(T1, "Why?")], activeTurnId: T1 });
    store().setMode("study");
    store().setStyle("detailed");
    await store().startNewSession();
    expect(standIn.calls).toEqual([{ cmd: "new_session", args: { mode: "study" } }]);
    const { sessionId, turns, activeTurnId, mode, style } = store();
    expect({ turns, activeTurnId, mode, style }).toEqual({ turns: [], activeTurnId: null, mode: "study", style: "detailed" });
    expect(sessionId).not.toBe("old");
  });

  it("keeps everything when the new session cannot be opened", async () => {
    const standIn = installStandIn(window);
    const turns = [newTurn(T1, "Why?")];
    useConversation.setState({ sessionId: "old", turns });
    standIn.failNext("new_session", error("database", "Local database error: locked"));
    await store().startNewSession();
    expect(standIn.calls).toEqual([{ cmd: "new_session", args: {} }]);
    expect(store().sessionId).toBe("old");
    expect(store().turns).toBe(turns);
  });
});

describe("after all history was deleted", () => {
  it("empties the thread, drops what still arrives for the stopped answer and asks without the gone session", async () => {
    const standIn = installStandIn(window);
    standIn.answerNext("ask", { turnId: T1, sessionId: SESSION });
    await store().ask("Before?");
    store().applyUpdate(started(T1));
    store().applyUpdate(delta(T1, "Half"));
    store().setMode("coding");

    store().forgetHistory();
    expect(store()).toMatchObject({ turns: [], activeTurnId: null, sessionId: null, mode: "coding" });
    store().applyUpdate(delta(T1, " more"));
    store().applyUpdate(completed(T1, "Half more"));
    expect(store().turns).toEqual([]);

    await store().ask("After?");
    expect(standIn.calls.filter((call) => call.cmd === "ask").map((call) => call.args)).toEqual([
      { question: "Before?" },
      { question: "After?", mode: "coding" },
    ]);
  });
});

describe("bindTurnId", () => {
  it("returns the very list when no turn has the local id", () => {
    const turns = [newTurn(T1, "Why?")];
    expect(bindTurnId(turns, "local:missing", T2)).toBe(turns);
  });

  it("renames a lone local turn and moves it to the end", () => {
    const local = newTurn("local:a", "Why?");
    const other = newTurn(T2, "");
    const bound = bindTurnId([local, other], "local:a", T1);
    expect(bound.map((turn) => turn.id)).toEqual([T2, T1]);
    expect(bound[0]).toBe(other);
    expect(bound[1]).toEqual({ ...local, id: T1 });
  });
});
