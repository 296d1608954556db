// The page's only way to hear the back end's events. Subscribe inside an effect and return the
// `Unsubscribe` as its clean-up: it is safe to call before the registration has finished.

import { listenEvent } from "./bridge";
import type { KeyringDialog, ListenUpdate, PlatformCapabilities, PrivacyStatus, Settings, TurnUpdate } from "./types";

export const TURN_EVENT = "tavik:turn";
export const LISTEN_EVENT = "tavik:listen";
export const PRIVACY_EVENT = "privacy:changed";
export const SETTINGS_EVENT = "settings:changed";
export const PROTECTION_MARKER_EVENT = "protection:marker";
export const OVERLAY_SHOWN_EVENT = "overlay:shown";
export const OVERLAY_HIDDEN_EVENT = "overlay:hidden";
export const CAPABILITIES_EVENT = "capabilities:changed";
export const KEYRING_DIALOG_EVENT = "keyring:dialog";
export const HISTORY_CLEARED_EVENT = "history:cleared";

/** Stops one subscription; may be called at any time, and more than once. */
export type Unsubscribe = () => void;

function subscribe<T>(event: string, handler: (payload: T) => void): Unsubscribe {
  let unlisten: (() => void) | undefined;
  let cancelled = false;
  // An event can arrive while the registration is still settling. Once unsubscribed, such an event must
  // not reach the handler: under strict mode's mount-unmount-mount, both registrations are in flight at
  // once and would otherwise deliver the same update twice.
  void listenEvent(event, (payload) => {
    if (!cancelled) handler(payload as T);
  }).then((stop) => {
    if (cancelled) {
      stop();
      return;
    }
    unlisten = stop;
  });
  return () => {
    cancelled = true;
    unlisten?.();
  };
}

export const onTurnUpdate = (handler: (update: TurnUpdate) => void) => subscribe(TURN_EVENT, handler);
export const onListenUpdate = (handler: (update: ListenUpdate) => void) => subscribe(LISTEN_EVENT, handler);
export const onPrivacyChanged = (handler: (status: PrivacyStatus) => void) => subscribe(PRIVACY_EVENT, handler);
export const onSettingsChanged = (handler: (settings: Settings) => void) => subscribe(SETTINGS_EVENT, handler);
/** The handler gets true while the marker colour is to be shown. */
export const onProtectionMarker = (handler: (visible: boolean) => void) =>
  subscribe(PROTECTION_MARKER_EVENT, handler);
export const onOverlayShown = (handler: () => void) => subscribe(OVERLAY_SHOWN_EVENT, () => handler());
export const onOverlayHidden = (handler: () => void) => subscribe(OVERLAY_HIDDEN_EVENT, () => handler());
/** What the desktop can do changed while the program runs: a compositing manager started or stopped. */
export const onCapabilitiesChanged = (handler: (capabilities: PlatformCapabilities) => void) =>
  subscribe(CAPABILITIES_EVENT, handler);
/** The handler gets the keyring dialog a key command now waits on, and null once the wait is over. */
export const onKeyringDialog = (handler: (dialog: KeyringDialog | null) => void) =>
  subscribe<{ dialog: KeyringDialog | null }>(KEYRING_DIALOG_EVENT, (payload) => handler(payload.dialog));
/** All history was deleted: what a window shows of it is gone from the back end. */
export const onHistoryCleared = (handler: () => void) => subscribe(HISTORY_CLEARED_EVENT, () => handler());
