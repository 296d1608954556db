// The tail of what the overlay hears during a call. A silent overlay cannot be told from a broken one, so
// the panel says whether it listens and hears; questions are marked, since those are what get answered.

import { useLayoutEffect, useRef } from "react";
import type { TranscriptLine } from "../../lib/types";
import { StatusDot } from "../ui";

/** The transcript lines on view. */
export const VISIBLE_LINES = 6;

export interface TranscriptPanelProps {
  lines: TranscriptLine[];
  listening: boolean;
  /** At least one source is mid-utterance. */
  speaking: boolean;
  warning: string | null;
}

function Line({ line }: { line: TranscriptLine }) {
  const them = line.source === "systemAudio";
  return (
    <div className="selectable flex gap-2 text-[0.75em] leading-snug">
      <span
        className={`w-9 shrink-0 text-right text-[10px] leading-normal font-medium ${them ? "text-accent" : "text-ink-faint"}`}
      >
        {line.speaker}
      </span>
      <span className={`min-w-0 break-words ${them ? "text-ink" : "text-ink-muted"}`}>
        {line.text}
        {line.isQuestion && (
          <span
            className="ml-1 text-[10px] text-accent"
            title="Recognised as a question — Tavik answers these automatically"
          >
            ●
          </span>
        )}
      </span>
    </div>
  );
}

export function TranscriptPanel({ lines, listening, speaking, warning }: TranscriptPanelProps) {
  const box = useRef<HTMLDivElement>(null);
  const newest = lines[lines.length - 1];

  // Keyed on the newest line rather than the count, which stops changing once the store is full.
  useLayoutEffect(() => {
    if (box.current) box.current.scrollTop = box.current.scrollHeight;
  }, [newest]);

  if (!listening && lines.length === 0) return null;
  let state = "STOPPED";
  if (speaking) state = "HEARING…";
  else if (listening) state = "LISTENING";

  return (
    <section aria-label="Live transcript" className="border-t border-line-soft px-4 py-2">
      <div className="mb-1.5 flex items-center gap-2 text-[10px] tracking-wide text-ink-faint">
        <StatusDot tone={listening ? "live" : "idle"} pulsing={speaking} />
        <span className="font-medium">{state}</span>
        {warning !== null && <span className="min-w-0 truncate text-warn">· {warning}</span>}
      </div>
      {lines.length === 0 ? (
        <p className="text-[12px] text-ink-faint italic">
          Waiting for someone to speak. Play some audio to check it is working.
        </p>
      ) : (
        <div ref={box} className="flex max-h-28 flex-col gap-1 overflow-y-auto">
          {lines.slice(-VISIBLE_LINES).map((line) => (
            <Line key={line.id} line={line} />
          ))}
        </div>
      )}
    </section>
  );
}
