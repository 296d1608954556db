import { Fragment, useState } from "react";
import { useMounted, useReadOnMount } from "./shared";
import { Button, Field, Section } from "../../ui";
import { DASH, formatTokens } from "../../../lib/format";
import { clearAllHistory, usageSummary } from "../../../lib/ipc";
import { toTavikError, type AppInfo, type UsageSummary } from "../../../lib/types";

export interface DataSectionProps {
  info: AppInfo | null;
  onReset: () => void;
}

const USAGE_DAYS = 30;

export function Stat({ label, value }: { label: string; value: string }) {
  return (
    <div className="rounded-lg border border-line-soft bg-surface px-3 py-2.5">
      <div className="text-[11.5px] text-ink-faint">{label}</div>
      <div className="mt-0.5 font-mono text-[18px] tracking-tight text-ink">{value}</div>
    </div>
  );
}

const readUsage = () => usageSummary(USAGE_DAYS);

/** What became of the last "Delete everything": under way, done (with what did not finish after the rows
 *  were gone, if anything), or failed with the back end's message, when nothing was deleted. */
type Deletion =
  | { state: "deleting" }
  | { state: "deleted"; unfinished: string | null }
  | { state: "failed"; message: string };

export function DataSection({ info, onReset }: DataSectionProps) {
  const mounted = useMounted();
  const [usage, setUsage] = useState<UsageSummary | null>(null);
  const [confirmingClear, setConfirmingClear] = useState(false);
  const [deletion, setDeletion] = useState<Deletion | null>(null);
  // The button that had the keyboard focus goes away with each step of the question, so the focus moves
  // with it: to Cancel when it is asked, back to "Delete all history" once it is answered.
  const [answered, setAnswered] = useState(false);
  useReadOnMount(readUsage, setUsage);

  const answer = () => {
    setConfirmingClear(false);
    setAnswered(true);
  };

  const deleteEverything = async () => {
    answer();
    setDeletion({ state: "deleting" });
    let unfinished: string | null;
    try {
      unfinished = (await clearAllHistory())?.unfinished ?? null;
    } catch (rejection) {
      if (mounted.current) setDeletion({ state: "failed", message: toTavikError(rejection).message });
      return;
    }
    if (!mounted.current) return;
    setDeletion({ state: "deleted", unfinished });
    // The figures follow at once: the usage they counted is gone.
    readUsage().then(
      (summary) => mounted.current && setUsage(summary),
      () => {},
    );
  };

  return (
    <>
      <Section title="Usage" description="Last 30 days. Counted locally from provider responses.">
        <div className="my-3 grid grid-cols-3 gap-4">
          <Stat label="Requests" value={usage ? String(usage.requests) : DASH} />
          <Stat label="Prompt tokens" value={formatTokens(usage?.promptTokens)} />
          <Stat label="Completion tokens" value={formatTokens(usage?.completionTokens)} />
        </div>
      </Section>
      <Section title="Where your data lives" description="On this machine only. There is no Tavik server.">
        <Field label="Database">
          <PathText path={info?.databasePath} />
        </Field>
        <Field label="Logs">
          <PathText path={info?.logDirectory} />
        </Field>
        <Field label="API keys" hint="Held in your operating system's credential manager, not in the database.">
          <span className="text-[12.5px] text-ink-muted">OS credential store</span>
        </Field>
      </Section>
      <Section title="Danger zone">
        <Field
          label="Delete all history"
          hint="Removes every conversation, usage record, and transmission log entry. Settings and API keys are kept."
        >
          <div className="flex flex-col items-end gap-1">
            <div className="flex gap-2">
              {confirmingClear ? (
                <>
                  <Button key="confirm" variant="danger" onClick={() => void deleteEverything()}>
                    Delete everything
                  </Button>
                  <Button key="cancel" variant="quiet" autoFocus onClick={answer}>
                    Cancel
                  </Button>
                </>
              ) : (
                // Keyed apart from the answers, so that it is mounted anew and takes the focus.
                <Button
                  key="ask"
                  variant="danger"
                  autoFocus={answered}
                  disabled={deletion?.state === "deleting"}
                  onClick={() => setConfirmingClear(true)}
                >
                  Delete all history
                </Button>
              )}
            </div>
            <DeletionOutcome deletion={deletion} />
          </div>
        </Field>
        <Field label="Reset settings" hint="Restores defaults. Your history and API keys are untouched.">
          <Button variant="quiet" onClick={onReset}>
            Reset to defaults
          </Button>
        </Field>
      </Section>
      <Section title="About">
        <Field label="Version">
          <span className="font-mono text-[12px] text-ink-muted">{info?.version ?? DASH}</span>
        </Field>
        <Field label="Platform">
          <span className="font-mono text-[12px] text-ink-muted">{info?.capabilities.platform ?? DASH}</span>
        </Field>
        <Field label="Telemetry" hint="Tavik collects nothing and phones home to nothing.">
          <span className="text-[12.5px] text-live">None</span>
        </Field>
      </Section>
    </>
  );
}

// The characters of a path part that surely fit on one line of the path's box (26rem of 11.5 px monospace
// text holds some 60); a longer name may break where the browser finds room.
const WHOLE_PART = 48;

/** A path that wraps after a folder separator, so that no folder or file name is cut in two (not even at a
 *  hyphen); only a name too long for a line of its own is. */
function PathText({ path }: { path: string | undefined }) {
  const parts = path === undefined ? [DASH] : path.split("/").map((part, index, all) => (index < all.length - 1 ? part + "/" : part));
  return (
    <code className="selectable max-w-[26rem] text-right font-mono text-[11.5px] break-words text-ink-muted">
      {parts.map((part, index) => (
        <Fragment key={index}>
          {index > 0 && <wbr />}
          <span className={part.length <= WHOLE_PART ? "whitespace-nowrap" : undefined}>{part}</span>
        </Fragment>
      ))}
    </code>
  );
}

function DeletionOutcome({ deletion }: { deletion: Deletion | null }) {
  if (deletion === null) return null;
  if (deletion.state === "deleting") return <p className="text-[11.5px] text-ink-faint">Deleting…</p>;
  if (deletion.state === "deleted" && deletion.unfinished !== null)
    return (
      <p role="status" className="selectable max-w-xs text-right text-[11.5px] text-warn">
        {deletion.unfinished}
      </p>
    );
  if (deletion.state === "deleted")
    return (
      <p role="status" className="text-[11.5px] text-live">
        History deleted.
      </p>
    );
  return (
    <p role="alert" className="selectable max-w-xs text-right text-[11.5px] text-danger">
      Could not delete the history: {deletion.message}
    </p>
  );
}
