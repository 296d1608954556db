// One turn of the conversation: the question, the answer as Markdown while it streams and after, the
// waiting, stopped and failed states, and the provenance line with what exactly was sent.

import { memo, useEffect, useState, type ReactNode } from "react";
import { cx } from "../../lib/cx";
import { formatDuration, formatTokens, redactionLabel } from "../../lib/format";
import { providerLabel, type TavikError } from "../../lib/types";
import { isRunning, type Turn, type TurnMeta } from "../../store/useConversation";
import { Banner, Kbd, StatusDot } from "../ui";
import { loadedMarkdown, loadMarkdown } from "./markdownChunk";

/** Parsed again only when its text changes: other turns, and this turn's status or usage, cost nothing.
 *  `scope` keeps footnote ids of different answers apart. Until the Markdown code has loaded (the overlay
 *  loads it right after its first paint) the text shows as it is. */
export const AnswerBody = memo(function AnswerBody({ text, scope }: { text: string; scope: string }) {
  const [markdown, setMarkdown] = useState(loadedMarkdown);
  useEffect(() => {
    if (markdown) return;
    let current = true;
    loadMarkdown().then(
      (module) => current && setMarkdown(module),
      () => {},
    );
    return () => {
      current = false;
    };
  }, [markdown]);
  if (!markdown) return <div className="whitespace-pre-wrap">{text}</div>;
  return <markdown.AnswerMarkdown text={text} scope={scope} />;
});

function ErrorBanner({ error }: { error: TavikError }) {
  return (
    <div className="mt-2">
      <Banner tone={error.kind === "privacy_blocked" ? "warn" : "danger"} title={error.message}>
        {error.hint ?? "Try again, or check Settings."}
        {error.retryable && (
          <span className="mt-1 block">
            Press <Kbd>↵</Kbd> to retry.
          </span>
        )}
      </Banner>
    </div>
  );
}

function Detail({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="selectable flex gap-2">
      <span className="w-20 shrink-0 text-ink-faint">{label}</span>
      <span className="min-w-0 break-words">{children}</span>
    </div>
  );
}

function Separator() {
  return <span aria-hidden="true">·</span>;
}

export function ContextChips({ turn, meta }: { turn: Turn; meta: TurnMeta }) {
  const [open, setOpen] = useState(false);
  const streaming = isRunning(turn.status);
  const total = turn.usage?.totalTokens;
  const items: ReactNode[] = [
    <button
      key="model"
      type="button"
      aria-expanded={open}
      className="no-drag flex items-center gap-1.5 transition-colors hover:text-ink-muted"
      onClick={() => setOpen((was) => !was)}
    >
      <StatusDot tone={streaming ? "live" : "idle"} pulsing={streaming} />
      <span className="font-mono">{meta.model}</span>
    </button>,
    <span key="sources">{meta.contextSources.join(" + ")}</span>,
  ];
  if (turn.firstTokenMs !== null)
    items.push(
      <span key="first" title="Time to first token">
        {formatDuration(turn.firstTokenMs)} to first token
      </span>,
    );
  if (turn.completedAt !== null)
    items.push(<span key="total">{formatDuration(turn.completedAt - turn.startedAt)} total</span>);
  if (typeof total === "number") items.push(<span key="tokens">{formatTokens(total)} tokens</span>);

  const dropped = meta.droppedMessages;
  return (
    <div className="mt-2 text-[11px] text-ink-faint">
      <div className="flex flex-wrap items-center gap-x-2.5 gap-y-1">
        {items.flatMap((item, index) => (index === 0 ? [item] : [<Separator key={`sep-${index}`} />, item]))}
        {meta.redactions.length > 0 && (
          <span className="text-warn" title="Secrets were masked before sending">
            · {meta.redactions.length} redacted
          </span>
        )}
      </div>
      {open && (
        <div className="mt-1.5 flex flex-col gap-1 rounded-md border border-line-soft bg-void p-2.5 text-ink-muted">
          <div className="text-[11px] font-medium text-ink">What was sent</div>
          <Detail label="Provider">{providerLabel(meta.provider)}</Detail>
          <Detail label="Model">{meta.model}</Detail>
          <Detail label="Context">{meta.contextSources.join(", ")}</Detail>
          <Detail label="Prompt size">~{formatTokens(meta.estimatedPromptTokens)} tokens</Detail>
          {dropped > 0 && (
            <Detail label="Trimmed">
              {dropped} older message{dropped === 1 ? "" : "s"} dropped to fit
            </Detail>
          )}
          {meta.redactions.length > 0 && (
            <Detail label="Masked">{meta.redactions.map(redactionLabel).join(", ")}</Detail>
          )}
        </div>
      )}
    </div>
  );
}

/** Drawn again only when its turn changes: the store keeps every other turn's object as it is, so typing in
 *  the prompt, a new question or the pieces of the newest answer leave earlier answers alone. */
export const Answer = memo(function Answer({ turn }: { turn: Turn }) {
  const streaming = isRunning(turn.status);
  const waiting = turn.status === "pending" || (turn.status === "streaming" && turn.answer === "");
  return (
    <article className="animate-rise px-4 py-3">
      <div className="selectable mb-2 flex gap-2 text-[0.78125em] text-ink-muted">
        <span aria-hidden="true" className="text-ink-faint select-none">
          ›
        </span>
        {/* The lines as typed: pasted code stays readable. */}
        {turn.question !== "" && <p className="min-w-0 whitespace-pre-wrap break-words">{turn.question}</p>}
      </div>
      {turn.meta?.questionTruncated && (
        <div className="mb-2">
          <Banner tone="warn">
            Your question was longer than the context budget and was shortened before sending.
          </Banner>
        </div>
      )}
      {waiting && (
        <div className="flex items-center gap-2 text-[0.78125em] text-ink-faint">
          <StatusDot tone="live" pulsing />
          <span>Thinking…</span>
        </div>
      )}
      {turn.answer !== "" && (
        <div className={cx("answer selectable", streaming && "stream-caret")}>
          <AnswerBody text={turn.answer} scope={turn.id} />
        </div>
      )}
      {turn.status === "cancelled" && <p className="text-[0.78125em] text-ink-faint italic">Stopped.</p>}
      {turn.error && <ErrorBanner error={turn.error} />}
      {turn.meta && <ContextChips turn={turn} meta={turn.meta} />}
    </article>
  );
});
