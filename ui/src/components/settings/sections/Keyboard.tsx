import { useState } from "react";
import { useMounted } from "./shared";
import { Banner, Field, Section, TextInput } from "../../ui";
import { formatAccelerator } from "../../../lib/format";
import { validateHotkey } from "../../../lib/ipc";
import {
  toTavikError,
  type HotkeyAction,
  type HotkeyBinding,
  type HotkeySettings,
  type PatchSettings,
  type Settings,
} from "../../../lib/types";

export interface HotkeyFieldProps {
  label: string;
  hint: string;
  /** The saved accelerator text. */
  value: string;
  binding: HotkeyBinding | undefined;
  platform: string;
  onChange: (accelerator: string) => void;
}

/** Edits one global shortcut as text. Nothing is checked while typing; leaving the field or pressing Enter
 *  has the back end check the text, and only a shortcut it accepts is saved. Whenever the saved text
 *  changes, the row starts again from it, except for text being typed, which is kept until committed. */
export function HotkeyField({ label, hint, value, binding, platform, onChange }: HotkeyFieldProps) {
  const [draft, setDraft] = useState(value);
  const [error, setError] = useState<string | null>(null);
  const [typing, setTyping] = useState(false);
  const [saved, setSaved] = useState(value);
  const mounted = useMounted();
  if (saved !== value) {
    setSaved(value);
    if (!typing) setDraft(value);
    setError(null);
  }

  const commit = () => {
    setTyping(false);
    if (draft === value) return;
    const accelerator = draft;
    validateHotkey(accelerator).then(
      () => {
        if (!mounted.current) return;
        setError(null);
        onChange(accelerator);
      },
      (rejection: unknown) => {
        if (!mounted.current) return;
        setError(toTavikError(rejection).message);
        setDraft(value);
      },
    );
  };

  let problem = null;
  if (error !== null) problem = <p className="text-[11.5px] text-danger">{error}</p>;
  else if (binding && !binding.registered)
    problem = <p className="text-[11.5px] text-warn">{binding.problem ?? "Not registered."}</p>;

  return (
    <Field label={label} hint={hint}>
      <div className="flex flex-col items-end gap-1">
        <div className="flex items-center gap-2">
          <span className="font-mono text-[11.5px] text-ink-muted">{formatAccelerator(value, platform)}</span>
          <TextInput
            aria-label={label}
            className="w-56 font-mono text-[12px]"
            spellCheck={false}
            autoComplete="off"
            value={draft}
            onChange={(event) => {
              setDraft(event.target.value);
              setTyping(true);
            }}
            onBlur={commit}
            onKeyDown={(event) => {
              if (event.key === "Enter" && !event.nativeEvent.isComposing) commit();
            }}
          />
        </div>
        {problem}
      </div>
    </Field>
  );
}

export interface KeyboardSectionProps {
  settings: Settings;
  hotkeys: HotkeyBinding[];
  platform: string;
  onPatch: PatchSettings;
}

const ROWS: { label: string; hint: string; key: keyof HotkeySettings; action: HotkeyAction }[] = [
  {
    label: "Summon Tavik",
    hint: "The one shortcut that matters. Everything else is optional.",
    key: "toggle_overlay",
    action: "toggleOverlay",
  },
  {
    label: "Emergency stop",
    hint: "Stops capture and any in-flight request, and hides the overlay. Works even when the provider is down.",
    key: "kill_switch",
    action: "killSwitch",
  },
];

const OVERLAY_KEYS =
  "↵ ask · ⇧↵ newline · Ctrl+⇧+↵ ask with screen · Esc stop or dismiss · Ctrl+N new session · Ctrl+K clear · Ctrl+, settings";

export function KeyboardSection({ settings, hotkeys, platform, onPatch }: KeyboardSectionProps) {
  return (
    <Section
      title="Keyboard"
      description="Global shortcuts work from any application. If one is already taken, Tavik says so rather than failing quietly."
    >
      {ROWS.map((row) => (
        <HotkeyField
          key={row.key}
          label={row.label}
          hint={row.hint}
          value={settings.hotkeys[row.key]}
          binding={hotkeys.find((binding) => binding.action === row.action)}
          platform={platform}
          onChange={(accelerator) => onPatch("hotkeys", { [row.key]: accelerator })}
        />
      ))}
      <div className="pt-3">
        <Banner title="In the overlay">
          <span className="font-mono text-[11.5px]">{OVERLAY_KEYS}</span>
        </Banner>
      </div>
    </Section>
  );
}
