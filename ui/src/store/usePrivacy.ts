// The privacy state in force right now, as the back end computes it: what is effectively allowed, not what
// the settings say. Pushed by "privacy:changed"; only the end of a pause, which no event announces, is
// decided here against the shared clock.

import { create } from "zustand";
import { isFuture, useNow } from "../lib/clock";
import { pauseTavik, privacyStatus, releaseKillSwitch, resumeTavik, engageKillSwitch } from "../lib/ipc";
import type { PrivacyStatus } from "../lib/types";

export interface PrivacyState {
  /** Null until the first status arrives; afterwards always the last one received, replaced whole. */
  status: PrivacyStatus | null;
  refresh: () => Promise<void>;
  receive: (status: PrivacyStatus) => void;
  /** The command actions hand a rejection to their caller and leave `status` as it was. */
  engageKillSwitch: () => Promise<void>;
  release: () => Promise<void>;
  pause: (minutes: number) => Promise<void>;
  resume: () => Promise<void>;
}

export const usePrivacy = create<PrivacyState>()((set) => ({
  status: null,

  async refresh() {
    try {
      set({ status: await privacyStatus() });
    } catch {
      // Keep the last known status: a blank indicator would read as "nothing is captured".
    }
  },

  receive: (status) => set({ status }),

  async engageKillSwitch() {
    set({ status: await engageKillSwitch() });
  },
  async release() {
    set({ status: await releaseKillSwitch() });
  },
  async pause(minutes) {
    set({ status: await pauseTavik(minutes) });
  },
  async resume() {
    set({ status: await resumeTavik() });
  },
}));

/** Whether the page is held: the kill switch, or a pause whose end lies after `now` (epoch milliseconds). */
export function isSuspended(status: PrivacyStatus | null, now: number): boolean {
  if (status === null) return false;
  if (status.killSwitchEngaged) return true;
  return isFuture(status.pausedUntil, now);
}

// Only a pause's end makes the answer depend on the time: without one, the caller needs no ticking clock
// (the overlay, which asks, would otherwise render again every second it is on screen).
const hasPauseEnd = (status: PrivacyStatus | null) => Boolean(status?.pausedUntil);

/** Whether a pause is running by the shared clock; re-renders the caller about once a second while the
 *  status names a pause's end. */
export function useIsPaused(status: PrivacyStatus | null): boolean {
  const now = useNow(hasPauseEnd(status));
  return status !== null && isFuture(status.pausedUntil, now);
}

/** `isSuspended` by the shared clock; re-renders the caller about once a second while the status names a
 *  pause's end and the kill switch is off. */
export function useIsSuspended(status: PrivacyStatus | null): boolean {
  const now = useNow(hasPauseEnd(status) && !status?.killSwitchEngaged);
  return isSuspended(status, now);
}
