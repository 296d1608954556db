// Settings fields that keep what the user is typing. While a field is being edited its text is a draft of
// its own: the stored value, which every save echoes back, replaces it only on blur or Enter, so a save's
// answer never rewrites text under the cursor.

import { useState, type KeyboardEvent } from "react";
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

/** The draft (null while the field shows the stored text) and the handlers that end it. */
function useDraft(stored: string, commit: (text: string) => void) {
  const [draft, setDraft] = useState<string | null>(null);
  const finish = () => {
    if (draft !== null && draft !== stored) commit(draft);
    setDraft(null);
  };
  return {
    value: draft ?? stored,
    onChange: (event: { target: { value: string } }) => setDraft(event.target.value),
    onBlur: finish,
    onKeyDown: (event: KeyboardEvent<HTMLInputElement>) => {
      if (event.key === "Enter") finish();
    },
  };
}

export function DraftText({ value, onCommit, type = "text", ...rest }: DraftTextProps) {
  const draft = useDraft(value, onCommit);
  return <TextInput {...rest} {...draft} type={type} spellCheck={false} autoComplete="off" />;
}

/** An emptied field, or text that is not a number, saves nothing: the stored number comes back. */
export function DraftNumber({ value, onCommit, ...rest }: DraftNumberProps) {
  const draft = useDraft(String(value), (text) => {
    if (text.trim() === "") return;
    const number = Number(text);
    if (Number.isFinite(number)) onCommit(number);
  });
  return <TextInput {...rest} {...draft} type="number" />;
}
