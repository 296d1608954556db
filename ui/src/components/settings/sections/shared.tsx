// Pieces the settings screens share: reading a list when a screen is mounted, a switch row and a slider.

import { useEffect, useRef, type RefObject } from "react";
import { Field, Toggle } from "../../ui";
import { cx } from "../../../lib/cx";

/** True while the calling view is mounted: an answer that arrives later must not touch its state. */
export function useMounted(): RefObject<boolean> {
  const mounted = useRef(false);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  return mounted;
}

/** Runs `read` each time the view is mounted and hands its answer to `apply`, unless the view has gone
 *  by then. A failure is ignored: the view keeps what it showed. Both functions are taken as they are at
 *  the mount. */
export function useReadOnMount<T>(read: () => Promise<T>, apply: (value: T) => void): void {
  useEffect(() => {
    let live = true;
    read().then(
      (value) => {
        if (live) apply(value);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);
}

export interface SliderProps {
  label: string;
  min: number;
  max: number;
  step: number;
  value: number;
  onChange: (value: number) => void;
  /** The value as shown beside the slider. */
  display: string;
  disabled?: boolean;
  className: string;
  displayClassName: string;
}

/** A native range input; it reports every position it passes through. */
export function Slider({
  label,
  min,
  max,
  step,
  value,
  onChange,
  display,
  disabled = false,
  className,
  displayClassName,
}: SliderProps) {
  return (
    <>
      <input
        type="range"
        aria-label={label}
        min={min}
        max={max}
        step={step}
        value={value}
        disabled={disabled}
        className={cx("accent-accent disabled:opacity-40", className)}
        onChange={(event) => onChange(Number(event.target.value))}
      />
      <span className={cx("text-right font-mono text-[12px] text-ink-muted", disabled && "opacity-40", displayClassName)}>
        {display}
      </span>
    </>
  );
}

export interface ToggleFieldProps {
  /** Names the row and, for assistive technology, its switch. */
  label: string;
  hint?: string;
  checked: boolean;
  disabled?: boolean;
  onChange: (checked: boolean) => void;
}

export function ToggleField({ label, hint, checked, disabled = false, onChange }: ToggleFieldProps) {
  return (
    <Field label={label} hint={hint}>
      <Toggle label={label} checked={checked} disabled={disabled} onChange={onChange} />
    </Field>
  );
}
