// Shown when the page is opened in an ordinary browser: there is no back end there, and every call would
// fail with an obscure message, so the page explains itself and calls nothing.

import { TavikMark } from "./TavikMark";

export function NotInDesktopShell() {
  return (
    <div className="flex h-full items-center justify-center p-8">
      <div className="w-full max-w-md rounded-xl border border-line bg-surface p-6">
        <div className="flex items-center gap-1.5 text-[11px] font-medium tracking-wide text-accent">
          <TavikMark size={12} />
          <span>TAVIK</span>
        </div>
        <h1 className="mt-3 text-[15px] font-semibold text-ink">This is the dev server, not the app</h1>
        <p className="mt-2 text-[13px] leading-relaxed text-ink-muted">
          Tavik runs inside a desktop window. Loaded in a browser it has no backend, so nothing here will work.
        </p>
        <p className="mt-3 text-[13px] leading-relaxed text-ink-muted">Close this tab and run:</p>
        <pre className="selectable mt-2 rounded-md border border-line-soft bg-void px-3 py-2 font-mono text-[12px] text-ink">
          make run
        </pre>
        <p className="mt-3 text-[12px] text-ink-faint">
          Then press <span className="font-mono">Ctrl+Space</span> from any application.
        </p>
      </div>
    </div>
  );
}
