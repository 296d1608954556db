// The page's one ticking clock. Views read the time through it instead of reading the system clock while
// rendering, so two renders of the same inputs agree; one timer serves every watcher and runs only while
// someone watches and the page is on screen: a hidden window's page stays loaded and must cost nothing.

import { useSyncExternalStore } from "react";

export const TICK_MS = 1000;

const subscribers = new Set<() => void>();
let timer: ReturnType<typeof setInterval> | undefined;
let snapshot = 0;

function tick(): void {
  snapshot = Date.now();
  for (const notify of subscribers) notify();
}

function pageHidden(): boolean {
  return typeof document !== "undefined" && document.visibilityState === "hidden";
}

// Starts or stops the timer to match: running while someone watches a page on screen. Shown again after a
// while, the watchers get the time at once rather than the time the page was hidden.
function update(shownAgain = false): void {
  const wanted = subscribers.size > 0 && !pageHidden();
  if (wanted && timer === undefined) {
    timer = setInterval(tick, TICK_MS);
    if (shownAgain) tick();
  } else if (!wanted && timer !== undefined) {
    clearInterval(timer);
    timer = undefined;
  }
}

if (typeof document !== "undefined") document.addEventListener("visibilitychange", () => update(true));

function subscribe(notify: () => void): () => void {
  subscribers.add(notify);
  if (timer === undefined) snapshot = Date.now();
  update();
  return () => {
    subscribers.delete(notify);
    update();
  };
}

// Stable between ticks, or the framework would re-render in a loop.
function readSnapshot(): number {
  if (snapshot === 0) snapshot = Date.now();
  return snapshot;
}

const serverSnapshot = () => 0;

const watchNothing = () => () => {};

/** The current time in epoch milliseconds, re-rendering the calling view about once a second while it
 *  `watches` (the default). A view that does not watch costs no timer and no re-render: it gets the time the
 *  clock last read, which nothing it shows may depend on. */
export function useNow(watches = true): number {
  return useSyncExternalStore(watches ? subscribe : watchNothing, readSnapshot, serverSnapshot);
}

/** Whether `deadline` parses and lies strictly after `now` (epoch milliseconds). */
export function isFuture(deadline: string | null | undefined, now: number): boolean {
  if (!deadline) return false;
  const at = Date.parse(deadline);
  return Number.isFinite(at) && at > now;
}
