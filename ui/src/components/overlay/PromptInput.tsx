// The field questions are typed into: several lines when needed, growing with its text up to a cap. Enter
// sends and Shift+Enter breaks the line. It holds no text of its own: the overlay decides what submit,
// cancel and dismiss do.

import { useEffect, useLayoutEffect, useRef, type KeyboardEvent } from "react";
import { Kbd, Spinner } from "../ui";

/** The tallest the text box grows before it scrolls, in CSS px. */
export const MAX_INPUT_HEIGHT = 140;

/** Measures the text at its natural height. The box's row keeps its height meanwhile: at a text size whose
 *  line height falls between pixels (120 %: 25.19 px, set back as 25 px), the measurement would otherwise
 *  move the thread and the status bar under it by that fraction and back, and WebKit repaints the whole
 *  window for what moved, on every key. */
function fitHeight(element: HTMLTextAreaElement): void {
  const row = element.parentElement;
  if (row) row.style.height = `${row.getBoundingClientRect().height}px`;
  element.style.height = "auto";
  element.style.height = `${Math.min(element.scrollHeight, MAX_INPUT_HEIGHT)}px`;
  if (row) row.style.height = "";
}

export interface PromptInputProps {
  value: string;
  onChange: (value: string) => void;
  onSubmit: () => void;
  /** Stop the answer that is running. */
  onCancel: () => void;
  /** Put the overlay away. */
  onDismiss: () => void;
  busy: boolean;
  disabled?: boolean;
  placeholder?: string;
}

export function PromptInput({
  value,
  onChange,
  onSubmit,
  onCancel,
  onDismiss,
  busy,
  disabled = false,
  placeholder = "Ask Tavik…",
}: PromptInputProps) {
  const box = useRef<HTMLTextAreaElement>(null);

  // From automatic each time, so that deleting lines shrinks the box again; before paint, so that it never
  // shows at the wrong height for a frame.
  useLayoutEffect(() => {
    if (box.current) fitHeight(box.current);
  }, [value]);

  // The page lays out before its window has its width, and a box measured narrower than it ends up wraps its
  // placeholder into many lines: fitted again whenever its width changes, the first summon fits one line.
  useEffect(() => {
    const element = box.current;
    if (!element || typeof ResizeObserver === "undefined") return;
    let width = element.clientWidth;
    const observer = new ResizeObserver(() => {
      if (element.clientWidth === width) return;
      width = element.clientWidth;
      fitHeight(element);
    });
    observer.observe(element);
    return () => observer.disconnect();
  }, []);

  // Typed into the instant the overlay shows, without a click.
  useEffect(() => {
    box.current?.focus();
  }, []);

  // A disabled box loses the focus; when it takes input again (Resume), typing goes to it, unless the user
  // has put the focus somewhere else meanwhile.
  useEffect(() => {
    const active = document.activeElement;
    if (!disabled && (active === null || active === document.body)) box.current?.focus();
  }, [disabled]);

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key === "Enter" && !event.shiftKey && !event.nativeEvent.isComposing) {
      event.preventDefault();
      onSubmit();
    } else if (event.key === "Escape") {
      // Esc first stops what is happening, and only when nothing is puts the overlay away.
      event.preventDefault();
      if (busy) onCancel();
      else onDismiss();
    }
  };

  return (
    <div className="no-drag flex items-start gap-2.5 px-4 py-3">
      <span aria-hidden="true" className="mt-[3px] font-mono text-[13px] leading-none text-accent select-none">
        ▸
      </span>
      <textarea
        ref={box}
        rows={1}
        value={value}
        disabled={disabled}
        placeholder={placeholder}
        aria-label="Ask Tavik"
        spellCheck={false}
        autoComplete="off"
        autoCorrect="off"
        autoCapitalize="off"
        className="min-w-0 flex-1 resize-none bg-transparent text-[0.875em] leading-normal text-ink outline-none placeholder:text-ink-faint disabled:opacity-50"
        onChange={(event) => onChange(event.target.value)}
        onKeyDown={onKeyDown}
      />
      <div className="mt-px flex items-center gap-1.5">
        {busy ? (
          <button
            type="button"
            className="no-drag flex items-center gap-1.5 text-[11px] text-ink-faint transition-colors hover:text-ink"
            onClick={onCancel}
          >
            <Spinner />
            <Kbd>Esc</Kbd>
          </button>
        ) : (
          value.trim() !== "" && <Kbd>↵</Kbd>
        )}
      </div>
    </div>
  );
}
