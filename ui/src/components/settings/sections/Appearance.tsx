import { Slider, ToggleField } from "./shared";
import { Field, Section } from "../../ui";
import type { PatchSettings, Settings } from "../../../lib/types";

export interface AppearanceSectionProps {
  settings: Settings;
  /** Whether the desktop can show the overlay see-through: a compositing manager runs. */
  seeThrough: boolean;
  onPatch: PatchSettings;
}

const percent = (value: number) => `${Math.round(value * 100)}%`;

export const OPACITY_HINT = "Lower values let more of what is behind show through.";
export const NO_COMPOSITING_HINT =
  "See-through needs a compositing desktop. None is running, so the overlay is shown opaque.";

const SLIDERS = [
  { key: "opacity", label: "Overlay opacity", hint: OPACITY_HINT, min: 0.35, max: 1, step: 0.01 },
  { key: "font_scale", label: "Text size", hint: undefined, min: 0.85, max: 1.4, step: 0.05 },
] as const;

export function AppearanceSection({ settings, seeThrough, onPatch }: AppearanceSectionProps) {
  const appearance = settings.appearance;
  return (
    <Section title="Appearance">
      {SLIDERS.map(({ key, label, hint, min, max, step }) => {
        // The desktop, not the page, makes the overlay see-through: without it the slider would change nothing.
        const unavailable = key === "opacity" && !seeThrough;
        return (
          <Field key={key} label={label} hint={unavailable ? NO_COMPOSITING_HINT : hint}>
            <Slider
              label={label}
              min={min}
              max={max}
              step={step}
              value={appearance[key]}
              display={percent(appearance[key])}
              disabled={unavailable}
              className="w-48"
              displayClassName="w-10"
              onChange={(value) => onPatch("appearance", { [key]: value })}
            />
          </Field>
        );
      })}
      <ToggleField
        label="Remember position"
        hint="Off by default: the overlay appears on whichever display your cursor is on, which is usually where you are looking."
        checked={appearance.remember_position}
        onChange={(remember_position) => onPatch("appearance", { remember_position })}
      />
    </Section>
  );
}
