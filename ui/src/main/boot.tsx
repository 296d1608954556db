// What the page does from the moment a window loads it until a screen is on view. Both windows load this
// one page; the window's label picks the screen. The settings screen's code is a chunk of its own, so that
// the overlay, which the program waits for at start, parses only what it shows.

import { lazy, StrictMode, Suspense } from "react";
import { createRoot, type Root } from "react-dom/client";
import { ErrorBoundary } from "../components/ErrorBoundary";
import { NotInDesktopShell } from "../components/NotInDesktopShell";
import { currentWindowLabel } from "../lib/bridge";
import { isShellRuntime } from "../lib/environment";
import { Overlay } from "../windows/Overlay";

const SettingsWindow = lazy(() =>
  import("../windows/SettingsWindow").then((module) => ({ default: module.SettingsWindow })),
);

/** The label of the window showing this page; "overlay" where it cannot be read (outside the shell). */
export function resolveWindowLabel(): string {
  try {
    return currentWindowLabel();
  } catch {
    return "overlay";
  }
}

export function PageRoot({ label, inShell }: { label: string; inShell: boolean }) {
  const isSettings = label === "settings";
  let screen = <Overlay />;
  if (!inShell) screen = <NotInDesktopShell />;
  else if (isSettings) {
    screen = (
      <Suspense fallback={null}>
        <SettingsWindow />
      </Suspense>
    );
  }
  return <ErrorBoundary surface={isSettings ? "Settings" : "Overlay"}>{screen}</ErrorBoundary>;
}

/** Runs once per page load. Nothing renders before the boot marker is removed, so a marker still on
 *  screen means the script never got that far. */
export function startPage(doc: Document = document): Root {
  const label = resolveWindowLabel();
  doc.body.dataset.window = label;
  doc.getElementById("boot")?.remove();
  const mount = doc.getElementById("root");
  if (!mount) throw new Error("root element is missing from index.html");
  const root = createRoot(mount);
  root.render(
    <StrictMode>
      <PageRoot label={label} inShell={isShellRuntime()} />
    </StrictMode>,
  );
  return root;
}
