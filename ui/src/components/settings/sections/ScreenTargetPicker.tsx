import { useState } from "react";
import { useMounted, useReadOnMount } from "./shared";
import { DraftText } from "../draft";
import { Button, Select } from "../../ui";
import { truncate } from "../../../lib/format";
import { listReadableWindows } from "../../../lib/ipc";
import { toTavikError, type CaptureTarget, type WindowSummary } from "../../../lib/types";

export interface ScreenTargetPickerProps {
  value: CaptureTarget;
  onChange: (target: CaptureTarget) => void;
}

const FIXED_OPTIONS = [
  { value: "lastActive", label: "Last active window" },
  { value: "fullScreen", label: "Whole screen" },
];

/** A window is offered under its application's name, or its title when the name is empty: the name is
 *  what the back end matches later, so it survives the title changing. */
export function windowOptions(windows: readonly WindowSummary[]) {
  return [
    ...FIXED_OPTIONS,
    ...windows.map((window) => ({
      value: window.appName !== "" ? window.appName : window.title,
      label: `${window.appName !== "" ? window.appName : "Window"} — ${truncate(window.title, 40)}`,
    })),
  ];
}

function toTarget(option: string): CaptureTarget {
  if (option === "lastActive") return { kind: "lastActive" };
  if (option === "fullScreen") return { kind: "fullScreen" };
  return { kind: "named", pattern: option };
}

export function ScreenTargetPicker({ value, onChange }: ScreenTargetPickerProps) {
  const [windows, setWindows] = useState<WindowSummary[]>([]);
  const [error, setError] = useState<string | null>(null);
  const mounted = useMounted();
  useReadOnMount(listReadableWindows, setWindows);

  const refresh = () => {
    listReadableWindows().then(
      (answer) => {
        if (!mounted.current) return;
        setWindows(answer);
        setError(null);
      },
      (rejection: unknown) => {
        if (mounted.current) setError(toTavikError(rejection).message);
      },
    );
  };

  const options = windowOptions(windows);
  const wanted = value.kind === "named" ? value.pattern : value.kind;
  // A pinned name no window offers right now is still the saved target; the list just cannot show it.
  const shown = options.some((option) => option.value === wanted) ? wanted : FIXED_OPTIONS[0]!.value;

  return (
    <div className="flex flex-col items-end gap-1.5">
      <div className="flex items-center gap-2">
        <Select label="Window to read" value={shown} options={options} onChange={(option) => onChange(toTarget(option))} />
        <Button variant="quiet" onClick={refresh}>
          Refresh
        </Button>
      </div>
      {value.kind === "named" && (
        <DraftText
          aria-label="Window name to match"
          className="w-64 font-mono text-[12px]"
          value={value.pattern}
          onCommit={(pattern) => onChange({ kind: "named", pattern })}
        />
      )}
      {error !== null && <p className="text-[11.5px] text-danger">{error}</p>}
    </div>
  );
}
