import { Slider, ToggleField } from "./shared";
import { Field, Section } from "../../ui";
import type { PatchSettings, Settings } from "../../../lib/types";

export interface AppearanceSectionProps {
  settings: Settings;
  onPatch: PatchSettings;
}

const percent = (value: number) => `${Math.round(value * 100)}%`;

const SLIDERS = [
  {
    key: "opacity",
    label: "Overlay opacity",
    hint: "Lower values let more of what is behind show through.",
    min: 0.35,
    max: 1,
    step: 0.01,
  },
  { key: "font_scale", label: "Text size", hint: undefined, min: 0.85, max: 1.4, step: 0.05 },
] as const;

export function AppearanceSection({ settings, onPatch }: AppearanceSectionProps) {
  const appearance = settings.appearance;
  return (
    <Section title="Appearance">
      {SLIDERS.map(({ key, label, hint, min, max, step }) => (
        <Field key={key} label={label} hint={hint}>
          <Slider
            label={label}
            min={min}
            max={max}
            step={step}
            value={appearance[key]}
            display={percent(appearance[key])}
            className="w-48"
            displayClassName="w-10"
            onChange={(value) => onPatch("appearance", { [key]: value })}
          />
        </Field>
      ))}
      <ToggleField
        label="Remember position"
        hint="Off by default: the overlay appears on whichever display your cursor is on, which is usually where you are looking."
        checked={appearance.remember_position}
        onChange={(remember_position) => onPatch("appearance", { remember_position })}
      />
    </Section>
  );
}
