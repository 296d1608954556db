// The settings window: a sidebar of tabs and one screen at a time. It keeps this page's settings and
// privacy stores current from the back end's events, so a change made in the overlay shows here at once
// and is not overwritten by this window's next save. The window is only ever hidden, so the chosen tab
// and the mounted screen's state survive until the page reloads.

import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { ModelsSection } from "../components/settings/ModelsSection";
import { PrivacySection } from "../components/settings/PrivacySection";
import {
  AppearanceSection,
  DataSection,
  GeneralSection,
  KeyboardSection,
  ListenSection,
} from "../components/settings/sections";
import { TavikMark } from "../components/TavikMark";
import { Banner, Button, Spinner } from "../components/ui";
import { closeCurrentWindow } from "../lib/bridge";
import { cx } from "../lib/cx";
import { DASH } from "../lib/format";
import { onCapabilitiesChanged, onListenUpdate, onPrivacyChanged, onSettingsChanged } from "../lib/events";
import type { PatchSettings } from "../lib/types";
import { useListen } from "../store/useListen";
import { usePrivacy } from "../store/usePrivacy";
import { useSettings } from "../store/useSettings";

export const TABS = ["General", "AI Models", "Listen", "Privacy", "Keyboard", "Appearance", "Data"] as const;
export type Tab = (typeof TABS)[number];

function NotLoaded() {
  const loading = useSettings((s) => s.loading);
  const error = useSettings((s) => s.error);
  const load = useSettings((s) => s.load);
  return (
    <div className="flex h-full items-center justify-center p-8">
      {loading ? (
        <Spinner />
      ) : (
        <div className="w-full max-w-md">
          <Banner tone="danger" title={error?.message ?? "Settings could not be loaded"}>
            {error?.hint ?? "Tavik could not read its settings from the local database."}
            <div className="mt-3">
              <Button variant="subtle" onClick={() => void load()}>
                Try again
              </Button>
            </div>
          </Banner>
        </div>
      )}
    </div>
  );
}

export function SettingsWindow() {
  const settings = useSettings((s) => s.settings);
  const hotkeys = useSettings((s) => s.hotkeys);
  const info = useSettings((s) => s.info);
  const saving = useSettings((s) => s.saving);
  const error = useSettings((s) => s.error);
  const load = useSettings((s) => s.load);
  const patch = useSettings((s) => s.patch);
  const reset = useSettings((s) => s.reset);
  const receiveSettings = useSettings((s) => s.receive);
  const receiveCapabilities = useSettings((s) => s.receiveCapabilities);
  const privacy = usePrivacy((s) => s.status);
  const refreshPrivacy = usePrivacy((s) => s.refresh);
  const receivePrivacy = usePrivacy((s) => s.receive);
  const capturing = useListen((s) => s.capturing);
  const refreshListen = useListen((s) => s.refresh);
  const applyListen = useListen((s) => s.apply);
  const [tab, setTab] = useState<Tab>("General");
  const main = useRef<HTMLElement>(null);

  // Every screen scrolls in the same container: a newly chosen one starts at its top, not where the last
  // one was left. Hiding and showing the window keeps the tab and its place.
  useLayoutEffect(() => {
    if (main.current) main.current.scrollTop = 0;
  }, [tab]);

  // Started before the first paint, so the not-loaded view never flashes its failure text at start.
  useLayoutEffect(() => {
    void load();
    void refreshPrivacy();
    void refreshListen();
  }, [load, refreshPrivacy, refreshListen]);

  useEffect(() => {
    const unsubscribe = [
      onPrivacyChanged(receivePrivacy),
      onSettingsChanged((document) => {
        receiveSettings(document);
        // A saved switch changes what is in force, and saving sends no privacy event of its own.
        void refreshPrivacy();
      }),
      // A compositing manager that starts or stops turns the overlay's see-through on or off.
      onCapabilitiesChanged(receiveCapabilities),
      // Which sources a listening run captures, for "Right now"; what it hears is the overlay's.
      onListenUpdate((update) => {
        if (update.type === "started" || update.type === "stopped") applyListen(update);
      }),
    ];
    return () => {
      for (const stop of unsubscribe) stop();
    };
  }, [receivePrivacy, receiveSettings, refreshPrivacy, receiveCapabilities, applyListen]);

  // Escape dismisses the window from anywhere, so one that rendered badly can still be closed by keyboard.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") closeCurrentWindow().catch(() => {});
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  if (settings === null) return <NotLoaded />;

  const onPatch: PatchSettings = (section, values) => void patch(section, values);
  const capabilities = info?.capabilities ?? null;

  return (
    <div className="flex h-full">
      <nav className="flex w-48 shrink-0 flex-col border-r border-line-soft bg-surface px-2 py-4">
        <div className="mb-4 flex items-center gap-2 px-2">
          <TavikMark size={14} className="text-accent" />
          <span className="text-[13px] font-semibold tracking-tight text-ink">Tavik</span>
          {saving && <Spinner className="ml-auto" />}
        </div>
        {TABS.map((name) => (
          <button
            key={name}
            type="button"
            aria-current={name === tab ? "page" : undefined}
            className={cx(
              "rounded-md px-2.5 py-1.5 text-left text-[13px] transition-colors",
              name === tab ? "bg-surface-raised text-ink" : "text-ink-muted hover:bg-surface-hover hover:text-ink",
            )}
            onClick={() => setTab(name)}
          >
            {name}
          </button>
        ))}
        <div className="mt-auto px-2.5 text-[11px] text-ink-faint">v{info?.version ?? DASH}</div>
      </nav>
      <main ref={main} className="min-w-0 flex-1 overflow-y-auto px-8 py-6">
        <div className="mx-auto max-w-2xl">
          {error && (
            <div className="mb-4">
              <Banner tone="danger" title={error.message}>
                {error.hint ?? "The change was not saved."}
              </Banner>
            </div>
          )}
          {tab === "General" && <GeneralSection settings={settings} onPatch={onPatch} />}
          {tab === "AI Models" && <ModelsSection settings={settings} onPatch={onPatch} />}
          {tab === "Listen" && <ListenSection settings={settings} onPatch={onPatch} />}
          {tab === "Privacy" && (
            <PrivacySection
              settings={settings}
              privacy={privacy}
              capturing={capturing}
              capabilities={capabilities}
              onPatch={onPatch}
            />
          )}
          {tab === "Keyboard" && (
            <KeyboardSection
              settings={settings}
              hotkeys={hotkeys}
              platform={capabilities?.platform ?? "windows"}
              onPatch={onPatch}
            />
          )}
          {tab === "Appearance" && (
            <AppearanceSection
              settings={settings}
              seeThrough={capabilities?.transparency ?? true}
              onPatch={onPatch}
            />
          )}
          {tab === "Data" && <DataSection info={info} onReset={() => void reset()} />}
        </div>
      </main>
    </div>
  );

}
