// The overlay's footer: the answer mode and response length, and the privacy indicator, the standing answer
// to whether anything is captured or sent right now. The indicator shows what the back end says is in
// force (a switch held by the kill switch or a pause reads as off), never the configured value, and the
// microphone as on only while a listening run captures it: allowed is not listening.

import type { MouseEvent } from "react";
import { formatAccelerator } from "../../lib/format";
import {
  MODE_LABELS,
  MODES,
  providerLabel,
  RESPONSE_STYLE_LABELS,
  RESPONSE_STYLES,
  type AudioSource,
  type HotkeyBinding,
  type Mode,
  type PrivacyStatus,
  type ResponseStyle,
} from "../../lib/types";
import { useIsPaused } from "../../store/usePrivacy";
import { StatusDot } from "../ui";

export interface StatusBarProps {
  mode: Mode;
  style: ResponseStyle;
  privacy: PrivacyStatus | null;
  /** The sources a listening run captures right now. */
  capturing: AudioSource[];
  hotkeys: HotkeyBinding[];
  /** The platform name, for writing accelerators. */
  platform: string;
  onModeChange: (mode: Mode) => void;
  onStyleChange: (style: ResponseStyle) => void;
  onOpenSettings: () => void;
}

/** The value `step` places from `current`, wrapping; a current value outside the list counts as position −1. */
export function cycle<T>(values: readonly T[], current: T, step: 1 | -1): T {
  const n = values.length;
  const at = values.indexOf(current);
  return values[(at + step + n) % n] as T;
}

interface CyclerProps<T extends string> {
  label: string;
  values: readonly T[];
  labels: Record<T, string>;
  value: T;
  onChange: (value: T) => void;
}

// A handful of options in a keyboard-first overlay: a click steps through them, which is less chrome inside
// a translucent panel than a pop-up menu.
function Cycler<T extends string>({ label, values, labels, value, onChange }: CyclerProps<T>) {
  const shown = labels[value] ?? value;
  const back = (event: MouseEvent) => {
    event.preventDefault();
    onChange(cycle(values, value, -1));
  };
  return (
    <button
      type="button"
      aria-label={`${label}: ${shown}. Click to change.`}
      className="no-drag transition-colors hover:text-ink-muted"
      onClick={() => onChange(cycle(values, value, 1))}
      onContextMenu={back}
    >
      {shown}
    </button>
  );
}

function Signal({ label, on }: { label: string; on: boolean }) {
  return (
    <span className={on ? "flex items-center gap-1" : "flex items-center gap-1 opacity-45"}>
      <StatusDot tone={on ? "live" : "idle"} />
      <span className="font-mono tracking-tight">{label}</span>
    </span>
  );
}

export function PrivacyIndicator({
  privacy,
  capturing,
}: {
  privacy: PrivacyStatus | null;
  capturing: AudioSource[];
}) {
  const paused = useIsPaused(privacy);
  if (privacy === null) return null;
  if (privacy.killSwitchEngaged)
    return (
      <span role="status" data-testid="privacy-state" className="flex items-center gap-1 text-danger">
        <StatusDot tone="danger" />
        Stopped
      </span>
    );
  if (paused)
    return (
      <span role="status" data-testid="privacy-state" className="flex items-center gap-1 text-warn">
        <StatusDot tone="warn" />
        Paused
      </span>
    );
  const provider = privacy.providerIsLocal ? "LOCAL" : "CLOUD";
  const onOff = (on: boolean) => (on ? "on" : "off");
  const microphone = privacy.microphone && capturing.includes("microphone");
  return (
    <span
      role="status"
      data-testid="privacy-state"
      aria-label={`Microphone ${onOff(microphone)}, screen capture ${onOff(privacy.screenCapture)}, provider ${providerLabel(privacy.activeProvider)}`}
      className="flex items-center gap-2"
    >
      <Signal label="MIC" on={microphone} />
      <Signal label="SCREEN" on={privacy.screenCapture} />
      <Signal label={provider} on={privacy.cloudAi || privacy.providerIsLocal} />
    </span>
  );
}

export function StatusBar({
  mode,
  style,
  privacy,
  capturing,
  hotkeys,
  platform,
  onModeChange,
  onStyleChange,
  onOpenSettings,
}: StatusBarProps) {
  const killSwitch = hotkeys.find((binding) => binding.action === "killSwitch");
  const showAccelerator = privacy?.killSwitchEngaged === true && killSwitch?.registered === true;
  return (
    <footer className="flex items-center gap-2 border-t border-line-soft px-3 py-1.5 text-[11px] text-ink-faint">
      <Cycler label="Mode" values={MODES} labels={MODE_LABELS} value={mode} onChange={onModeChange} />
      <span aria-hidden="true">·</span>
      <Cycler
        label="Response length"
        values={RESPONSE_STYLES}
        labels={RESPONSE_STYLE_LABELS}
        value={style}
        onChange={onStyleChange}
      />
      <span className="flex-1" />
      <PrivacyIndicator privacy={privacy} capturing={capturing} />
      {showAccelerator && killSwitch && (
        <span className="text-danger">{formatAccelerator(killSwitch.accelerator, platform)}</span>
      )}
      <button
        type="button"
        title="Settings"
        aria-label="Open settings"
        className="no-drag transition-colors hover:text-ink-muted"
        onClick={onOpenSettings}
      >
        ⚙
      </button>
    </footer>
  );
}
