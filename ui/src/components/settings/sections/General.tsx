import { DraftNumber } from "../draft";
import { Field, Section, Select } from "../../ui";
import { ToggleField } from "./shared";
import {
  MODE_LABELS,
  MODES,
  RESPONSE_STYLE_LABELS,
  RESPONSE_STYLES,
  type PatchSettings,
  type Settings,
} from "../../../lib/types";

export interface GeneralSectionProps {
  settings: Settings;
  onPatch: PatchSettings;
}

export const MODE_OPTIONS = MODES.map((mode) => ({ value: mode, label: MODE_LABELS[mode] }));
const STYLE_OPTIONS = RESPONSE_STYLES.map((style) => ({ value: style, label: RESPONSE_STYLE_LABELS[style] }));

export function GeneralSection({ settings, onPatch }: GeneralSectionProps) {
  const general = settings.general;
  return (
    <Section title="General">
      <Field label="Default mode" hint="Which prompt Tavik starts with each session.">
        <Select
          label="Default mode"
          value={general.default_mode}
          options={MODE_OPTIONS}
          onChange={(default_mode) => onPatch("general", { default_mode })}
        />
      </Field>
      <Field
        label="Response length"
        hint="Instant answers in a sentence and routes to the fast model. Detailed is for research, not for the middle of a meeting."
      >
        <Select
          label="Response length"
          value={general.response_style}
          options={STYLE_OPTIONS}
          onChange={(response_style) => onPatch("general", { response_style })}
        />
      </Field>
      <ToggleField
        label="Hide when it loses focus"
        hint="Treats the overlay as a summoned surface rather than a window you have to manage."
        checked={general.hide_on_blur}
        onChange={(hide_on_blur) => onPatch("general", { hide_on_blur })}
      />
      <Field
        label="Start a new session after"
        hint="Minutes of inactivity before the next question starts a fresh conversation."
      >
        <DraftNumber
          aria-label="Start a new session after"
          className="w-20 font-mono text-[12px]"
          min={1}
          max={1440}
          value={general.session_idle_timeout_minutes}
          onCommit={(session_idle_timeout_minutes) => onPatch("general", { session_idle_timeout_minutes })}
        />
      </Field>
      <ToggleField
        label="Show the tray icon"
        hint="Takes effect on the next launch."
        checked={general.show_tray_icon}
        onChange={(show_tray_icon) => onPatch("general", { show_tray_icon })}
      />
    </Section>
  );
}
