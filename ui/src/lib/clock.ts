// The page's one ticking clock. Views read the time through it instead of reading the system clock while
// rendering, so two renders of the same inputs agree; one timer serves every watcher and runs only while
// someone watches.

import { useSyncExternalStore } from "react";

export const TICK_MS = 1000;

const subscribers = new Set<() => void>();
let timer: ReturnType<typeof setInterval> | undefined;
let snapshot = 0;

function tick(): void {
  snapshot = Date.now();
  for (const notify of subscribers) notify();
}

function subscribe(notify: () => void): () => void {
  subscribers.add(notify);
  if (timer === undefined) {
    snapshot = Date.now();
    timer = setInterval(tick, TICK_MS);
  }
  return () => {
    subscribers.delete(notify);
    if (subscribers.size === 0 && timer !== undefined) {
      clearInterval(timer);
      timer = undefined;
    }
  };
}

// Stable between ticks, or the framework would re-render in a loop.
function readSnapshot(): number {
  if (snapshot === 0) snapshot = Date.now();
  return snapshot;
}

const serverSnapshot = () => 0;

/** The current time in epoch milliseconds, re-rendering the calling view about once a second. */
export function useNow(): number {
  return useSyncExternalStore(subscribe, readSnapshot, serverSnapshot);
}

/** Whether `deadline` parses and lies strictly after `now` (epoch milliseconds). */
export function isFuture(deadline: string | null | undefined, now: number): boolean {
  if (!deadline) return false;
  const at = Date.parse(deadline);
  return Number.isFinite(at) && at > now;
}
