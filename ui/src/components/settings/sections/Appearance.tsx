import { Slider } from "./shared";
import { Field, Section, Toggle } from "../../ui";
import type { PatchSettings, Settings } from "../../../lib/types";

export interface AppearanceSectionProps {
  settings: Settings;
  onPatch: PatchSettings;
}

const percent = (value: number) => `${Math.round(value * 100)}%`;

export function AppearanceSection({ settings, onPatch }: AppearanceSectionProps) {
  const appearance = settings.appearance;
  return (
    <Section title="Appearance">
      <Field label="Overlay opacity" hint="Lower values let more of what is behind show through.">
        <Slider
          label="Overlay opacity"
          min={0.35}
          max={1}
          step={0.01}
          value={appearance.opacity}
          display={percent(appearance.opacity)}
          className="w-48"
          displayClassName="w-10"
          onChange={(opacity) => onPatch("appearance", { opacity })}
        />
      </Field>
      <Field label="Text size">
        <Slider
          label="Text size"
          min={0.85}
          max={1.4}
          step={0.05}
          value={appearance.font_scale}
          display={percent(appearance.font_scale)}
          className="w-48"
          displayClassName="w-10"
          onChange={(font_scale) => onPatch("appearance", { font_scale })}
        />
      </Field>
      <Field
        label="Remember position"
        hint="Off by default: the overlay appears on whichever display your cursor is on, which is usually where you are looking."
      >
        <Toggle
          label="Remember position"
          checked={appearance.remember_position}
          onChange={(remember_position) => onPatch("appearance", { remember_position })}
        />
      </Field>
    </Section>
  );
}
