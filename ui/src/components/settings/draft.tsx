// Inputs for settings that save as they are committed. While a field has the focus and holds typing of
// the user's, it shows that draft whatever value arrives; the stored value replaces it when the field
// loses the focus or Enter is pressed, so the echo of a save never rewrites what is being typed.

import { useState, type JSX, type KeyboardEvent } from "react";
import { TextInput } from "../ui";

export interface DraftTextProps {
  value: string;
  onCommit: (value: string) => void;
  id?: string;
  placeholder?: string;
  disabled?: boolean;
  type?: "text" | "password" | "url";
  "aria-label"?: string;
  className?: string;
}

export interface DraftNumberProps {
  value: number;
  onCommit: (value: number) => void;
  min?: number;
  max?: number;
  step?: number;
  id?: string;
  disabled?: boolean;
  "aria-label"?: string;
  className?: string;
}

/** The text being typed, or null while the field shows the stored value. `take` ends the edit and hands
 *  back what was typed, or null when nothing was. */
function useDraft(stored: string) {
  const [draft, setDraft] = useState<string | null>(null);
  const take = (): string | null => {
    setDraft(null);
    return draft;
  };
  return { shown: draft ?? stored, setDraft, take };
}

const onEnter = (commit: () => void) => (event: KeyboardEvent<HTMLInputElement>) => {
  if (event.key === "Enter" && !event.nativeEvent.isComposing) commit();
};

export function DraftText({ value, onCommit, type = "text", ...rest }: DraftTextProps): JSX.Element {
  const { shown, setDraft, take } = useDraft(value);
  const commit = () => {
    const typed = take();
    if (typed !== null && typed !== value) onCommit(typed);
  };
  return (
    <TextInput
      {...rest}
      type={type}
      spellCheck={false}
      autoComplete="off"
      value={shown}
      onChange={(event) => setDraft(event.target.value)}
      onBlur={commit}
      onKeyDown={onEnter(commit)}
    />
  );
}

/** An empty entry, or one that does not read as a number, puts the stored value back and saves nothing. */
export function DraftNumber({ value, onCommit, ...rest }: DraftNumberProps): JSX.Element {
  const { shown, setDraft, take } = useDraft(String(value));
  const commit = () => {
    const typed = take();
    if (typed === null || typed.trim() === "") return;
    const number = Number(typed);
    if (Number.isFinite(number) && number !== value) onCommit(number);
  };
  return (
    <TextInput
      {...rest}
      type="number"
      value={shown}
      onChange={(event) => setDraft(event.target.value)}
      onBlur={commit}
      onKeyDown={onEnter(commit)}
    />
  );
}
