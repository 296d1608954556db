// The overlay window's screen. For now a minimal panel that shows the page is wired to the back end:
// the privacy state, read once and then followed through its event.

import { useEffect, useState } from "react";
import { TavikMark } from "../components/TavikMark";
import { StatusDot } from "../components/ui";
import { isFuture, useNow } from "../lib/clock";
import { onPrivacyChanged } from "../lib/events";
import { privacyStatus } from "../lib/ipc";
import { PROVIDER_LABELS, type PrivacyStatus } from "../lib/types";

export function Overlay() {
  const [privacy, setPrivacy] = useState<PrivacyStatus | null>(null);

  useEffect(() => {
    let live = true;
    privacyStatus().then(
      (status) => {
        if (live) setPrivacy(status);
      },
      () => {},
    );
    const unsubscribe = onPrivacyChanged(setPrivacy);
    return () => {
      live = false;
      unsubscribe();
    };
  }, []);

  return (
    <div className="h-full p-1">
      <div className="flex h-full flex-col rounded-[14px] border border-line/70 bg-surface">
        <header className="drag-region flex items-center gap-2 px-3 py-2 text-[12px] text-ink-muted">
          <TavikMark size={13} className="text-accent" />
          <span className="font-medium tracking-wide text-ink">Tavik</span>
          <span className="flex-1" />
          <PrivacyState privacy={privacy} />
        </header>
      </div>
    </div>
  );
}

function PrivacyState({ privacy }: { privacy: PrivacyStatus | null }) {
  const now = useNow();
  if (privacy === null) return null;
  if (privacy.killSwitchEngaged) return <StateLabel tone="danger" text="Stopped" />;
  if (isFuture(privacy.pausedUntil, now)) return <StateLabel tone="warn" text="Paused" />;
  return <StateLabel tone="live" text={PROVIDER_LABELS[privacy.activeProvider]} />;
}

function StateLabel({ tone, text }: { tone: "danger" | "warn" | "live"; text: string }) {
  return (
    <span className="flex items-center gap-1.5" data-testid="privacy-state">
      <StatusDot tone={tone} />
      <span className="font-mono tracking-tight">{text}</span>
    </span>
  );
}
