// The "Privacy" tab: what is in force right now, what Tavik may use, the overlay's protection with a
// self-test of it, and the local log of everything that was sent.

import { useEffect, useState, type ReactNode } from "react";
import { cx } from "../../lib/cx";
import { formatBytes, formatRelativeTime } from "../../lib/format";
import { clearTransmissions, listTransmissions, testContentProtection } from "../../lib/ipc";
import {
  toTavikError,
  type AudioSource,
  type PatchSettings,
  type PlatformCapabilities,
  type PrivacySettings,
  type PrivacyStatus,
  type ProtectionReport,
  type Settings,
  type TransmissionRecord,
} from "../../lib/types";
import { Banner, Button, Field, Section, StatusDot, Toggle, type BannerTone } from "../ui";
import { useMounted } from "./sections/shared";
import { DraftNumber } from "./draft";

const LOG_LIMIT = 50;

export interface PrivacySectionProps {
  settings: Settings;
  privacy: PrivacyStatus | null;
  /** The sources a listening run captures right now. */
  capturing: AudioSource[];
  capabilities: PlatformCapabilities | null;
  onPatch: PatchSettings;
}

export function PrivacySection({ settings, privacy, capturing, capabilities, onPatch }: PrivacySectionProps) {
  const values = settings.privacy;
  const flip = (key: SwitchKey) => onPatch("privacy", { [key]: !values[key] });
  const protectable = capabilities?.contentProtection === true;

  return (
    <>
      {privacy !== null && <Dashboard status={privacy} capturing={capturing} />}

      <Section
        title="What Tavik may use"
        description="Everything is off until you turn it on. Nothing here is enabled by an update."
      >
        {SOURCES.map((source) => (
          <Field key={source.key} label={source.label} hint={source.hint}>
            <Toggle label={source.name} checked={values[source.key]} onChange={() => flip(source.key)} />
          </Field>
        ))}
      </Section>

      <Section title="Protection">
        <Field
          label="Hide the overlay from screen capture"
          hint={
            protectable
              ? "Asks the OS to exclude the overlay from screen sharing and recording. Best-effort: it depends on your OS version and how the other application captures."
              : "Not supported on this platform."
          }
        >
          {/* Off where the machine cannot hide the overlay, whatever the setting: it must not look protected. */}
          <Toggle
            label="Hide the overlay from screen capture"
            checked={protectable && values.content_protection}
            disabled={!protectable}
            onChange={() => flip("content_protection")}
          />
        </Field>
        <Field
          label="Verify it actually works"
          hint="Paints the overlay a solid colour, captures your screen the way a screen-sharing app does, and checks whether it shows up. Takes about a second."
        >
          <ProtectionTest />
        </Field>
        <Field
          label="Mask secrets before sending"
          hint="Scans outgoing text for API keys, tokens, and private keys and replaces them. A safety net, not a licence to paste credentials."
        >
          <Toggle
            label="Mask secrets before sending"
            checked={values.redact_secrets}
            onChange={() => flip("redact_secrets")}
          />
        </Field>
      </Section>

      <TransmissionLog settings={values} onPatch={onPatch} />
    </>
  );
}

type SwitchKey = {
  [K in keyof PrivacySettings]: PrivacySettings[K] extends boolean ? K : never;
}[keyof PrivacySettings];

const SOURCES: { label: string; hint: string; name: string; key: SwitchKey }[] = [
  {
    label: "Cloud AI",
    hint: "Master switch for anything that leaves this machine. Local providers keep working when this is off.",
    name: "Cloud AI",
    key: "cloud_ai_enabled",
  },
  {
    label: "Memory",
    hint: "Lets Tavik keep conversation history between questions.",
    name: "Memory",
    key: "memory_enabled",
  },
  {
    label: "Screen reading",
    hint: "Lets Tavik read the text on your screen when you ask it to. Text is extracted locally by the built-in OCR — the screenshot itself never leaves this machine, and only the text becomes context.",
    name: "Screen capture",
    key: "screen_capture_enabled",
  },
  {
    label: "System audio",
    hint: "Captures what your computer is playing — the other people on a call. This is what lets Tavik hear an interviewer's questions. It records other people's voices, so check the rules that apply where you are.",
    name: "System audio",
    key: "system_audio_enabled",
  },
  {
    label: "Microphone",
    hint: "Captures your own voice. Only needed if you want your side of the conversation in the transcript — Tavik never answers your own speech.",
    name: "Microphone",
    key: "microphone_enabled",
  },
  { label: "Clipboard", hint: "Not implemented yet.", name: "Clipboard", key: "clipboard_enabled" },
];

const LOCAL_PROVIDER = "Local provider — nothing leaves this machine";

type RowState = "on" | "idle" | "off";

interface DashboardRow {
  label: string;
  on: (status: PrivacyStatus) => boolean;
  detail: string;
  /** A capture source: allowed is not capturing, so the row is live only while a listening run takes it. */
  source?: AudioSource;
}

const DASHBOARD_ROWS: DashboardRow[] = [
  { label: "Microphone", on: (s) => s.microphone, detail: "Listening", source: "microphone" },
  { label: "System audio", on: (s) => s.systemAudio, detail: "Capturing the call", source: "systemAudio" },
  { label: "Screen capture", on: (s) => s.screenCapture, detail: "Capturing" },
  { label: "Cloud AI", on: (s) => s.cloudAi, detail: "Enabled" },
  { label: "Memory", on: (s) => s.memory, detail: "Enabled" },
  { label: "Clipboard", on: (s) => s.clipboard, detail: "Enabled" },
  { label: "Overlay hidden from capture", on: (s) => s.contentProtection, detail: "Enabled" },
];

// Reads "Allowed · not listening"; where it wraps, it wraps after the dot.
const ALLOWED_NOT_LISTENING = (
  <>
    Allowed · <span className="whitespace-nowrap">not listening</span>
  </>
);

function rowState(row: DashboardRow, status: PrivacyStatus, capturing: AudioSource[]): RowState {
  if (!row.on(status)) return "off";
  if (row.source !== undefined && !capturing.includes(row.source)) return "idle";
  return "on";
}

function rowDetail(row: DashboardRow, state: RowState, status: PrivacyStatus): ReactNode {
  // The status reports cloud AI as off for a local provider, so the row keeps its idle look.
  if (row.label === "Cloud AI" && status.providerIsLocal) return LOCAL_PROVIDER;
  if (state === "on") return row.detail;
  return state === "idle" ? ALLOWED_NOT_LISTENING : "Off";
}

function Dashboard({ status, capturing }: { status: PrivacyStatus; capturing: AudioSource[] }) {
  return (
    <Section title="Right now" description="Live state, not configured state.">
      {status.killSwitchEngaged && (
        <div className="py-2.5">
          <Banner tone="danger" title="Emergency stop is engaged">
            All capture and AI requests are blocked until you resume.
          </Banner>
        </div>
      )}
      <div className="grid grid-cols-2 gap-x-6">
        {DASHBOARD_ROWS.map((row) => {
          const state = rowState(row, status, capturing);
          return (
            <div
              key={row.label}
              data-testid="privacy-row"
              className="flex flex-wrap items-center gap-x-2.5 gap-y-0.5 border-b border-line-soft py-2 last:border-b-0"
            >
              <StatusDot tone={state === "on" ? "live" : "idle"} />
              {/* A name stays whole: the state beside it wraps first, and goes under it when even its
                  longest word has no room. */}
              <span className="text-[13px] whitespace-nowrap text-ink">{row.label}</span>
              <span
                className={cx(
                  "grow basis-0 text-right text-[12px]",
                  state === "on" && "text-live",
                  state === "idle" && "text-ink-muted",
                  state === "off" && "text-ink-faint",
                )}
              >
                {rowDetail(row, state, status)}
              </span>
            </div>
          );
        })}
      </div>
    </Section>
  );
}

const VERDICTS: Record<"inconclusive" | "hidden" | "visible", { tone: BannerTone; title: string }> = {
  inconclusive: { tone: "warn", title: "Could not test" },
  hidden: { tone: "success", title: "Hidden from screen capture" },
  visible: { tone: "danger", title: "VISIBLE to screen capture" },
};

/** The banner a report earns: a test that could not see the overlay proves nothing either way. */
function protectionVerdict(report: Pick<ProtectionReport, "conclusive" | "protected">) {
  if (!report.conclusive) return VERDICTS.inconclusive;
  return report.protected ? VERDICTS.hidden : VERDICTS.visible;
}

function ProtectionTest() {
  const mounted = useMounted();
  const [running, setRunning] = useState(false);
  const [report, setReport] = useState<ProtectionReport | null>(null);
  const [error, setError] = useState<string | null>(null);

  const run = async () => {
    setRunning(true);
    setError(null);
    setReport(null);
    try {
      const answer = await testContentProtection();
      if (mounted.current) setReport(answer);
    } catch (rejection) {
      if (mounted.current) setError(toTavikError(rejection).message);
    }
    if (mounted.current) setRunning(false);
  };

  const verdict = report && protectionVerdict(report);
  return (
    <div className="flex max-w-sm flex-col items-end gap-2">
      <Button variant="subtle" disabled={running} onClick={run}>
        {running ? "Testing…" : "Test now"}
      </Button>
      {error !== null && <p className="selectable text-right text-[11.5px] text-danger">{error}</p>}
      {report && verdict && (
        <Banner tone={verdict.tone} title={verdict.title}>
          <p>{report.detail}</p>
          {report.caveats.length > 0 && (
            <ul className="mt-2 list-disc space-y-0.5 pl-4 opacity-80">
              {report.caveats.map((caveat, index) => (
                <li key={index}>{caveat}</li>
              ))}
            </ul>
          )}
        </Banner>
      )}
    </div>
  );
}

interface TransmissionLogProps {
  settings: PrivacySettings;
  onPatch: PatchSettings;
}

function TransmissionLog({ settings, onPatch }: TransmissionLogProps) {
  const mounted = useMounted();
  const [records, setRecords] = useState<TransmissionRecord[]>([]);
  const [expanded, setExpanded] = useState<number | null>(null);

  useEffect(() => {
    listTransmissions(LOG_LIMIT).then((answer) => mounted.current && setRecords(answer), () => {});
  }, [mounted]);

  const load = async () => {
    let answer: TransmissionRecord[] = [];
    try {
      answer = await listTransmissions(LOG_LIMIT);
    } catch {
      // An unreadable log shows as empty rather than as the stale list.
    }
    if (mounted.current) setRecords(answer);
  };

  const clear = async () => {
    try {
      await clearTransmissions();
    } catch {
      return;
    }
    await load();
  };

  const keep = (on: boolean) => {
    onPatch("privacy", { keep_transmission_log: on });
    // Turning the log off empties it now, whether or not the settings save goes through.
    if (!on) void clear();
  };

  return (
    <Section
      title="What was sent"
      description="A local record of every request that left this machine. Never transmitted anywhere."
    >
      <Field label="Keep this log" hint="Turning it off clears what is already stored.">
        <Toggle label="Keep this log" checked={settings.keep_transmission_log} onChange={keep} />
      </Field>
      <Field label="Keep for" hint="Days. Older entries are removed at startup.">
        <DraftNumber
          aria-label="Keep for"
          className="w-20 font-mono text-[12px]"
          min={0}
          max={365}
          value={settings.transmission_log_retention_days}
          onCommit={(days) => onPatch("privacy", { transmission_log_retention_days: days })}
        />
      </Field>
      <div className="py-3">
        <div className="mb-2 flex gap-2">
          <Button variant="quiet" onClick={() => void load()}>
            Refresh
          </Button>
          <Button variant="quiet" disabled={records.length === 0} onClick={() => void clear()}>
            Clear log
          </Button>
        </div>
        {records.length === 0 ? (
          <p className="text-[12.5px] text-ink-faint">Nothing has been sent yet.</p>
        ) : (
          <ul className="divide-y divide-line-soft overflow-hidden rounded-lg border border-line-soft">
            {records.map((record) => (
              <TransmissionEntry
                key={record.id}
                record={record}
                open={expanded === record.id}
                onToggle={() => setExpanded((current) => (current === record.id ? null : record.id))}
              />
            ))}
          </ul>
        )}
      </div>
    </Section>
  );
}

interface TransmissionEntryProps {
  record: TransmissionRecord;
  open: boolean;
  onToggle: () => void;
}

function TransmissionEntry({ record, open, onToggle }: TransmissionEntryProps) {
  const local = record.destination.startsWith("local");
  return (
    <li>
      <button
        type="button"
        aria-expanded={open}
        onClick={onToggle}
        className="flex w-full items-center gap-3 px-3 py-2 text-left text-[12.5px] transition-colors hover:bg-surface-raised"
      >
        <StatusDot tone={local ? "idle" : "live"} />
        <span className="font-mono text-[12px] text-ink">{record.destination}</span>
        <span className="min-w-0 truncate text-ink-faint">{record.model}</span>
        <span className="ml-auto shrink-0 text-ink-faint">
          {formatBytes(record.bytesSent)} · {formatRelativeTime(record.createdAt)}
        </span>
      </button>
      {open && (
        <div className="border-t border-line-soft bg-void px-3 py-2.5">
          <p className="mb-1.5 text-[11.5px] text-ink-faint">
            Context: {record.contextSources.length > 0 ? record.contextSources.join(", ") : "none"}
          </p>
          <pre className="selectable max-h-64 overflow-auto font-mono text-[11.5px] leading-relaxed break-words whitespace-pre-wrap text-ink-muted">
            {record.payloadPreview}
          </pre>
        </div>
      )}
    </li>
  );
}
