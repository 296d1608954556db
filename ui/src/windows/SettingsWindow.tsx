// The settings window's screen. For now a minimal frame with the application's version, read from the
// back end, so a settings window can be seen to boot.

import { useEffect, useState } from "react";
import { TavikMark } from "../components/TavikMark";
import { Banner, Field, Section } from "../components/ui";
import { appInfo } from "../lib/ipc";
import { toTavikError, type AppInfo, type TavikError } from "../lib/types";

export function SettingsWindow() {
  const [info, setInfo] = useState<AppInfo | null>(null);
  const [failure, setFailure] = useState<TavikError | null>(null);

  useEffect(() => {
    let live = true;
    appInfo().then(
      (answer) => {
        if (live) setInfo(answer);
      },
      (error: unknown) => {
        if (live) setFailure(toTavikError(error));
      },
    );
    return () => {
      live = false;
    };
  }, []);

  return (
    <div className="flex h-full">
      <nav className="w-48 shrink-0 border-r border-line-soft bg-surface px-4 py-5">
        <div className="flex items-center gap-2 text-[13px] font-semibold text-ink">
          <TavikMark size={14} className="text-accent" />
          <span>Tavik</span>
        </div>
      </nav>
      <main className="min-w-0 flex-1 overflow-auto px-8 py-6">
        <Section title="About">
          <Field label="Version">
            <span className="selectable font-mono text-[12px] text-ink-muted">{info ? info.version : "—"}</span>
          </Field>
          <Field label="Platform">
            <span className="selectable font-mono text-[12px] text-ink-muted">
              {info ? info.capabilities.platform : "—"}
            </span>
          </Field>
        </Section>
        {failure && <Banner tone="danger">{failure.message}</Banner>}
      </main>
    </div>
  );
}
