// The "AI Models" tab: which provider answers, its endpoint, its key and its live model list. Everything
// that belongs to one provider lives in a panel keyed on the active provider, so a switch throws away the
// previous provider's test result, model list and half-typed key, and any answer still on its way to them.

import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { openExternalUrl } from "../../lib/bridge";
import { onKeyringDialog } from "../../lib/events";
import { formatDuration } from "../../lib/format";
import { clearApiKey, listModels, setApiKey, testProvider, unlockKeyring } from "../../lib/ipc";
import {
  PROVIDER_IDS,
  PROVIDER_KEY_URLS,
  PROVIDER_LABELS,
  toTavikError,
  type AvailableModel,
  type EndpointSettings,
  type KeyringDialog,
  type KeyStatus,
  type PatchSettings,
  type ProviderHealth,
  type ProviderId,
  type ProviderSettings,
  type Settings,
} from "../../lib/types";
import { useSettings } from "../../store/useSettings";
import { Banner, Button, Field, Section, Select, StatusDot, TextInput, Toggle } from "../ui";
import { useMounted } from "./sections/shared";
import { DraftNumber, DraftText } from "./draft";

type EndpointProvider = Exclude<ProviderId, "mock">;

/** The key of the providers group that holds each provider's endpoint; the mock provider has none. */
const ENDPOINT_KEY = {
  groq: "groq",
  xai: "xai",
  openai_compatible: "openai_compatible",
} as const satisfies Record<EndpointProvider, keyof ProviderSettings>;

const PROVIDER_OPTIONS = PROVIDER_IDS.map((id) => ({ value: id, label: PROVIDER_LABELS[id] }));

const PROVIDER_HINTS: Partial<Record<ProviderId, string>> = {
  mock: "Offline placeholder answers. Nothing leaves this machine.",
  openai_compatible: "Any OpenAI-compatible endpoint, including local servers such as Ollama or LM Studio.",
};

/** The key row's status: the back end's, or "checking" until its first answer, which a silent keyring can hold
 *  for a few seconds and which must not read as a missing key meanwhile. */
type KeyRowStatus = KeyStatus | "checking";

const KEY_HINTS: Record<KeyRowStatus, string> = {
  keystore: "Stored in your OS credential manager. Tavik cannot read it back into this window.",
  environment: "Currently supplied by an environment variable. Saving a key here takes precedence.",
  missing: "Required. Stored in your OS credential manager, never in a settings file.",
  locked: "Stored in your keyring, which is locked. Unlock it here to use the key.",
  unavailable: "The keyring did not answer. Try again in a moment.",
  checking: "Checking the keyring…",
};

/** An OpenAI-compatible server asked without a key: a key there is sent only for listening, which always needs
 *  one, so the row must not call it required nor let a stored one look as if questions carried it. */
const OPTIONAL_KEY_HINTS: Partial<Record<KeyRowStatus, string>> = {
  keystore:
    'Stored in your OS credential manager. Sent only for listening while "Requires an API key" is off.',
  environment:
    'Supplied by an environment variable. Sent only for listening while "Requires an API key" is off.',
  missing:
    'Optional while "Requires an API key" is off: questions go without one. Listening needs one all the same.',
};

/** What the key row says about the key: an optional key (see above) says so instead. */
function keyHint(status: KeyRowStatus, keyOptional: boolean): string {
  return (keyOptional ? OPTIONAL_KEY_HINTS[status] : undefined) ?? KEY_HINTS[status];
}

const KEY_PLACEHOLDERS: Record<KeyRowStatus, string> = {
  keystore: "•••••••• stored",
  locked: "•••••••• locked",
  environment: "Paste your key",
  missing: "Paste your key",
  unavailable: "Paste your key",
  checking: "Paste your key",
};

/** What the key row says while the keyring's own dialog is open, so the user knows where to answer. */
const DIALOG_WAITS: Record<KeyringDialog, string> = {
  unlock: "Waiting for the keyring: enter your keyring password in its unlock dialog.",
  create: "Waiting for the keyring: choose a password for the new keyring in its dialog.",
};

/** A dismissed keyring dialog is the user's choice, not a failure. */
const DIALOG_CLOSED = "The keyring's dialog was closed, so nothing changed.";
/** A cancel's message when nobody said why; any other message says what ended the wait (the keyring went away). */
const PLAIN_CANCEL = "Request cancelled";

const MACHINE_TEXT = "font-mono text-[12px]";

export interface ModelsSectionProps {
  settings: Settings;
  onPatch: PatchSettings;
}

export function ModelsSection({ settings, onPatch }: ModelsSectionProps) {
  const active = settings.providers.active;
  return <ProviderPanel key={active} provider={active} settings={settings} onPatch={onPatch} />;
}

interface PanelProps extends ModelsSectionProps {
  provider: ProviderId;
}

function ProviderPanel({ provider, settings, onPatch }: PanelProps) {
  const mounted = useMounted();
  const keys = useSettings((state) => state.keyStatuses);
  const refreshKeys = useSettings((state) => state.readKeyStatuses);
  const [health, setHealth] = useState<ProviderHealth | null>(null);
  const [testing, setTesting] = useState(false);
  const [models, setModels] = useState<AvailableModel[]>([]);
  const [modelsError, setModelsError] = useState<string | null>(null);
  const [loadingModels, setLoadingModels] = useState(false);

  // Asked anew each time the panel is made: the last statuses show meanwhile.
  useEffect(() => void refreshKeys(), [refreshKeys]);

  // The back end says the keyring's dialog is over once the save, removal or unlock that waited on it has
  // returned, so the statuses read then show its change. This panel may have been made anew meanwhile (the user
  // went to another tab), which is why the panel listens rather than the key row.
  useEffect(() => onKeyringDialog((dialog) => dialog === null && void refreshKeys()), [refreshKeys]);

  const test = async () => {
    setTesting(true);
    let outcome: ProviderHealth;
    try {
      outcome = await testProvider(provider);
    } catch (rejection) {
      outcome = { provider, reachable: false, latencyMs: null, detail: toTavikError(rejection).message, model: "" };
    }
    if (!mounted.current) return;
    setHealth(outcome);
    setTesting(false);
  };

  const loadModels = async () => {
    setLoadingModels(true);
    setModelsError(null);
    try {
      const answer = await listModels(provider);
      if (mounted.current) setModels(answer);
    } catch (rejection) {
      if (mounted.current) setModelsError(toTavikError(rejection).message);
    }
    if (mounted.current) setLoadingModels(false);
  };

  const keyStatus: KeyRowStatus =
    keys === null ? "checking" : (keys.find((entry) => entry.provider === provider)?.status ?? "missing");
  const label = PROVIDER_LABELS[provider];
  const keyUrl = PROVIDER_KEY_URLS[provider];
  const providers = settings.providers;

  return (
    <>
      <Section
        title="Provider"
        description="Which model answers your questions. Tavik is provider-agnostic — switching is one setting, not a reinstall."
      >
        <Field label="Active provider" hint={PROVIDER_HINTS[provider]}>
          <Select
            label="Active provider"
            value={provider}
            options={PROVIDER_OPTIONS}
            onChange={(chosen) => onPatch("providers", { active: chosen })}
          />
        </Field>
        {provider !== "mock" && (
          <Field
            label="API key"
            hint={keyHint(keyStatus, provider === "openai_compatible" && !providers.openai_compatible.requires_api_key)}
          >
            <ApiKeyField provider={provider} status={keyStatus} onChanged={refreshKeys} />
          </Field>
        )}
        {provider !== "mock" && keyUrl !== null && keyStatus === "missing" && (
          <div className="py-2.5">
            <Banner
              tone="info"
              action={
                <Button variant="subtle" onClick={() => openExternalUrl(keyUrl).catch(() => {})}>
                  Get a key
                </Button>
              }
            >
              {provider === "groq"
                ? "Groq's free tier covers everyday use and is fast enough that the overlay feels local."
                : `A ${label} API key is needed before Tavik can answer.`}
            </Banner>
          </div>
        )}
        <Field label="Connection" hint="Checks credentials and reachability. Uses no tokens.">
          <Button variant="subtle" disabled={testing} onClick={test}>
            {testing ? "Testing…" : "Test connection"}
          </Button>
        </Field>
        {health && (
          <div className="py-2.5">
            <Banner tone={health.reachable ? "success" : "danger"}>
              <span className="flex items-center gap-2">
                <StatusDot tone={health.reachable ? "live" : "danger"} />
                <span>{health.detail}</span>
                {health.latencyMs !== null && <span className="opacity-70">· {formatDuration(health.latencyMs)}</span>}
              </span>
            </Banner>
          </div>
        )}
      </Section>

      {provider !== "mock" && (
        <EndpointFields
          provider={provider}
          endpoint={providers[ENDPOINT_KEY[provider]]}
          models={models}
          modelsError={modelsError}
          loadingModels={loadingModels}
          onRefresh={loadModels}
          onPatch={onPatch}
        />
      )}

      {provider === "openai_compatible" && (
        <Section title="Endpoint authentication">
          <Field
            label="Requires an API key"
            hint="Turn off for local servers such as Ollama, which accept unauthenticated requests."
          >
            <Toggle
              label="Requires an API key"
              checked={providers.openai_compatible.requires_api_key}
              onChange={(requires) =>
                onPatch("providers", { openai_compatible: { ...providers.openai_compatible, requires_api_key: requires } })
              }
            />
          </Field>
        </Section>
      )}

      <Section title="Fallback">
        <Field
          label="Use the mock provider when offline"
          hint="Off by default. A silent downgrade to placeholder answers is worse than an honest failure."
        >
          <Toggle
            label="Use the mock provider when offline"
            checked={providers.fallback_to_mock_when_offline}
            onChange={(fallback) => onPatch("providers", { fallback_to_mock_when_offline: fallback })}
          />
        </Field>
      </Section>
    </>
  );
}

interface ApiKeyFieldProps {
  provider: EndpointProvider;
  status: KeyRowStatus;
  /** Re-reads the key statuses; awaited, so the row follows the new status when it settles. Not called after
   *  a change that waited on a keyring dialog: the panel re-reads them when the dialog's wait is over. */
  onChanged: () => Promise<void>;
}

/** Write-only: the typed key goes to the credential store and the field never shows a stored one. */
function ApiKeyField({ provider, status, onChanged }: ApiKeyFieldProps) {
  const mounted = useMounted();
  const [value, setValue] = useState("");
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [dialog, setDialog] = useState<KeyringDialog | null>(null);
  // Whether the change under way has waited on a keyring dialog.
  const waitedOnDialog = useRef(false);
  const blank = value.trim() === "";

  // A save, a removal or an unlock may wait on one of the keyring's own dialogs; the back end says which.
  useEffect(
    () =>
      onKeyringDialog((shown) => {
        if (shown !== null) waitedOnDialog.current = true;
        setDialog(shown);
      }),
    [],
  );

  const run = async (change: () => Promise<unknown>, clearsField: boolean) => {
    setSaving(true);
    setError(null);
    setNote(null);
    waitedOnDialog.current = false;
    try {
      await change();
      if (!mounted.current) return;
      if (clearsField) setValue("");
      if (!waitedOnDialog.current) await onChanged();
    } catch (rejection) {
      const failure = toTavikError(rejection);
      if (mounted.current && failure.kind === "cancelled")
        setNote(failure.message === PLAIN_CANCEL ? DIALOG_CLOSED : failure.message);
      else if (mounted.current) setError(failure.message);
    }
    if (!mounted.current) return;
    setSaving(false);
    setDialog(null);
  };

  // After the keyring did not answer: ask it again, the buttons held until it answers or runs out of time.
  const retry = async () => {
    setSaving(true);
    setError(null);
    setNote(null);
    await onChanged();
    if (mounted.current) setSaving(false);
  };

  const save = () => {
    if (blank || saving) return;
    // Sent as typed: the back end trims it.
    void run(() => setApiKey(provider, value), true);
  };

  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Enter") save();
  };

  const stored = status === "keystore" || status === "locked";
  return (
    <div className="flex flex-col items-end gap-1.5">
      <div className="flex items-center gap-2">
        <TextInput
          type="password"
          className={`w-64 ${MACHINE_TEXT}`}
          autoComplete="off"
          spellCheck={false}
          aria-label={`${PROVIDER_LABELS[provider]} API key`}
          placeholder={KEY_PLACEHOLDERS[status]}
          value={value}
          onChange={(event) => setValue(event.target.value)}
          onKeyDown={onKeyDown}
        />
        <Button variant="primary" disabled={blank || saving} onClick={save}>
          Save
        </Button>
        {status === "locked" && (
          <Button variant="subtle" disabled={saving} onClick={() => void run(unlockKeyring, false)}>
            Unlock
          </Button>
        )}
        {status === "unavailable" && (
          <Button variant="subtle" disabled={saving} onClick={() => void retry()}>
            Try again
          </Button>
        )}
        {stored && (
          <Button variant="quiet" disabled={saving} onClick={() => void run(() => clearApiKey(provider), true)}>
            Remove
          </Button>
        )}
      </div>
      {saving && dialog !== null && (
        <p role="status" className="flex items-center gap-2 text-[11.5px] text-ink-muted">
          <StatusDot tone="warn" pulsing />
          {DIALOG_WAITS[dialog]}
        </p>
      )}
      {note !== null && <p className="text-[11.5px] text-ink-muted">{note}</p>}
      {error !== null && <p className="selectable text-[11.5px] text-danger">{error}</p>}
    </div>
  );
}

interface EndpointFieldsProps {
  provider: EndpointProvider;
  endpoint: EndpointSettings;
  models: AvailableModel[];
  modelsError: string | null;
  loadingModels: boolean;
  onRefresh: () => void;
  onPatch: PatchSettings;
}

function EndpointFields({
  provider,
  endpoint,
  models,
  modelsError,
  loadingModels,
  onRefresh,
  onPatch,
}: EndpointFieldsProps) {
  // The whole endpoint travels with each change, so an OpenAI-compatible endpoint keeps `requires_api_key`.
  const change = (values: Partial<EndpointSettings>) =>
    onPatch("providers", { [ENDPOINT_KEY[provider]]: { ...endpoint, ...values } });

  const shownModel = models.some((model) => model.id === endpoint.model) ? endpoint.model : models[0]?.id;
  const modelOptions = models.map((model) => ({ value: model.id, label: model.id }));

  return (
    <Section title="Model" description="Model IDs change often. Refresh to read the current list straight from the provider.">
      <Field label="Model" hint="Used for every response length except Instant.">
        {shownModel !== undefined && (
          <Select
            label="Discovered models"
            value={shownModel}
            options={modelOptions}
            onChange={(model) => change({ model })}
          />
        )}
        <Button variant="subtle" disabled={loadingModels} onClick={onRefresh}>
          {loadingModels ? "Loading…" : "Refresh"}
        </Button>
      </Field>
      <Field label="Model ID" hint="Free text, so a newly released model works without an update.">
        <DraftText
          aria-label="Model ID"
          className={`w-72 ${MACHINE_TEXT}`}
          value={endpoint.model}
          onCommit={(model) => change({ model })}
        />
      </Field>
      <Field
        label="Fast model"
        hint="Used for the Instant response length, where latency matters more than depth. Leave empty to always use the model above."
      >
        <DraftText
          aria-label="Fast model"
          className={`w-72 ${MACHINE_TEXT}`}
          placeholder="none"
          value={endpoint.fast_model ?? ""}
          onCommit={(text) => change({ fast_model: text === "" ? null : text })}
        />
      </Field>
      {modelsError !== null && (
        <div className="py-2.5">
          <Banner tone="warn">{modelsError}</Banner>
        </div>
      )}
      <Field
        label="Base URL"
        hint={provider === "openai_compatible" ? "Must end in the API version path, e.g. /v1." : undefined}
      >
        <DraftText
          aria-label="Base URL"
          type="url"
          className={`w-72 ${MACHINE_TEXT}`}
          value={endpoint.base_url}
          onCommit={(base_url) => change({ base_url })}
        />
      </Field>
      <Field label="Temperature" hint="Lower is more deterministic. 0.4 suits factual and coding work.">
        <TemperatureSlider value={endpoint.temperature} onCommit={(temperature) => change({ temperature })} />
      </Field>
      <Field label="Max output tokens" hint="Leave empty to let the response length setting decide.">
        <DraftText
          aria-label="Max output tokens"
          className={`w-24 ${MACHINE_TEXT}`}
          placeholder="auto"
          value={endpoint.max_output_tokens === null ? "" : String(endpoint.max_output_tokens)}
          onCommit={(text) => {
            if (text.trim() === "") return change({ max_output_tokens: null });
            const limit = Number(text);
            if (Number.isFinite(limit)) change({ max_output_tokens: limit });
          }}
        />
      </Field>
      <Field label="Request timeout" hint="Seconds before a request is abandoned.">
        <DraftNumber
          aria-label="Request timeout"
          className={`w-24 ${MACHINE_TEXT}`}
          min={5}
          max={600}
          value={endpoint.request_timeout_seconds}
          onCommit={(request_timeout_seconds) => change({ request_timeout_seconds })}
        />
      </Field>
    </Section>
  );
}

/** Follows the pointer locally and saves when the drag or key press ends, so a save's echo never pulls the
 *  knob back mid-drag. */
function TemperatureSlider({ value, onCommit }: { value: number; onCommit: (value: number) => void }) {
  const [draft, setDraft] = useState<number | null>(null);
  const shown = draft ?? value;
  const finish = () => {
    if (draft !== null && draft !== value) onCommit(draft);
    setDraft(null);
  };
  return (
    <div className="flex items-center gap-2">
      <input
        type="range"
        aria-label="Temperature"
        min={0}
        max={2}
        step={0.1}
        className="no-drag w-40 accent-accent"
        value={shown}
        onChange={(event) => setDraft(Number(event.target.value))}
        onPointerUp={finish}
        onKeyUp={finish}
        onBlur={finish}
      />
      <span className="w-8 text-right font-mono text-[12px] text-ink-muted">{shown.toFixed(1)}</span>
    </div>
  );
}
