/** True when the page runs inside a Tavik window: the shell's page library is present. Nothing is called. */
export function isShellRuntime(): boolean {
  if (typeof window === "undefined") return false;
  return window.__TAVIK__ != null;
}
