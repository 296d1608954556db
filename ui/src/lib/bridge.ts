// The page library that the desktop shell injects into every page before any page script runs.
// Only the modules of src/lib touch it; views and stores go through ipc and events.

export type Unlisten = () => void;

export interface TavikBridge {
  /** The label of the window showing this page. */
  readonly label: string;
  /** Arguments travel as JSON: keys whose value is undefined are dropped. Rejects with the command's
   *  `TavikError` object, or with a string when the call is refused before any command runs. */
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  /** The handler receives the event's payload only. */
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
  startDragging(): void | Promise<void>;
  /** Goes through the window's close request, which hides the window. */
  closeWindow(): void | Promise<void>;
  /** Refused outside http, https, mailto and tel, and unless the user has just clicked or pressed a key in
   *  this window. */
  openUrl(url: string): Promise<void>;
}

declare global {
  interface Window {
    __TAVIK__?: TavikBridge;
  }
}

const NOT_IN_SHELL = "The Tavik desktop shell is not available: this page is not running inside a Tavik window.";

function bridge(): TavikBridge {
  const injected = typeof window === "undefined" ? undefined : window.__TAVIK__;
  if (!injected) throw new Error(NOT_IN_SHELL);
  return injected;
}

/** Throws outside the desktop shell. */
export function currentWindowLabel(): string {
  return bridge().label;
}

/** Always answers with a promise, also outside the shell, so callers handle one failure path. */
export function invokeCommand<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  try {
    return bridge().invoke(cmd, args) as Promise<T>;
  } catch (error) {
    return Promise.reject(error);
  }
}

export function listenEvent(event: string, handler: (payload: unknown) => void): Promise<Unlisten> {
  try {
    return bridge().listen(event, handler);
  } catch (error) {
    return Promise.reject(error);
  }
}

/** The shell's window operations may answer synchronously or with a promise; callers always get a promise. */
function settle(operation: () => void | Promise<void>): Promise<void> {
  try {
    return Promise.resolve(operation());
  } catch (error) {
    return Promise.reject(error);
  }
}

export const startWindowDrag = (): Promise<void> => settle(() => bridge().startDragging());

export const closeCurrentWindow = (): Promise<void> => settle(() => bridge().closeWindow());

/** Refused by the shell outside http, https, mailto and tel, and without the user's click or key press. */
export const openExternalUrl = (url: string): Promise<void> => settle(() => bridge().openUrl(url));
