import { useRef, useState } from "react";
import { ScreenTargetPicker } from "./ScreenTargetPicker";
import { Slider, ToggleField, useMounted, useReadOnMount } from "./shared";
import { MODE_OPTIONS } from "./General";
import { DraftNumber, DraftText } from "../draft";
import { Banner, Button, Field, Section, Select } from "../../ui";
import { audioDevices } from "../../../lib/ipc";
import { isTavikError, type AudioDevice, type Mode, type PatchSettings, type Settings } from "../../../lib/types";

export interface ListenSectionProps {
  settings: Settings;
  onPatch: PatchSettings;
}

const AUTOMATIC = "auto";
const ANSWER_MODE_OPTIONS = [{ value: AUTOMATIC, label: "Automatic" }, ...MODE_OPTIONS];

export function ListenSection({ settings, onPatch }: ListenSectionProps) {
  const listen = settings.listen;
  const noSource = !settings.privacy.system_audio_enabled && !settings.privacy.microphone_enabled;

  return (
    <>
      <Section
        title="Listening"
        description="Tavik transcribes the conversation and can answer questions as they are asked."
      >
        {noSource && (
          <div className="py-2.5">
            <Banner tone="warn" title="No audio source is turned on">
              Enable <strong>System audio</strong> under Privacy so Tavik can hear the other person. Nothing is
              captured until you do.
            </Banner>
          </div>
        )}
        <ToggleField
          label="Answer automatically"
          hint="When the other person asks something, answer without being prompted."
          checked={listen.auto_answer}
          onChange={(auto_answer) => onPatch("listen", { auto_answer })}
        />
        <ToggleField
          label="Only answer questions"
          hint="On, Tavik answers only what parses as a question. Off, it answers everything the other person says — noisy, and it spends a request per utterance."
          checked={listen.only_answer_questions}
          disabled={!listen.auto_answer}
          onChange={(only_answer_questions) => onPatch("listen", { only_answer_questions })}
        />
        <Field
          label="Ignore utterances shorter than"
          hint="Words. Stops 'mm-hmm' and 'okay' from triggering an answer."
        >
          <DraftNumber
            aria-label="Ignore utterances shorter than"
            className="w-20 font-mono text-[12px]"
            min={1}
            max={50}
            value={listen.min_words_to_answer}
            onCommit={(min_words_to_answer) => onPatch("listen", { min_words_to_answer })}
          />
        </Field>
        <Field
          label="Window to read"
          hint="Pin the window Tavik should read — your editor, usually. Leaving it on the last active window is fine outside a call, but during one the focused window is the meeting client, which shows the other person's shared screen rather than yours."
        >
          <ScreenTargetPicker
            value={listen.screen_target}
            onChange={(screen_target) => onPatch("listen", { screen_target })}
          />
        </Field>
        <ToggleField
          label="Read the screen when answering"
          hint="'Walk me through this function' cannot be answered from audio alone. Adds under a second per answer, and does nothing unless screen reading is enabled under Privacy."
          checked={listen.read_screen_on_answer}
          onChange={(read_screen_on_answer) => onPatch("listen", { read_screen_on_answer })}
        />
        <Field
          label="Answer mode"
          hint="Automatic routes each question by content: technical ones get the Coding prompt, everything else gets Meeting. Pick a fixed mode to override."
        >
          <Select
            label="Answer mode"
            value={listen.answer_mode ?? AUTOMATIC}
            options={ANSWER_MODE_OPTIONS}
            onChange={(option) =>
              onPatch("listen", { answer_mode: option === AUTOMATIC ? null : (option as Mode) })
            }
          />
        </Field>
        <Field
          label="Spoken language"
          hint="Pinning the language is the single biggest accuracy win. Each utterance is transcribed separately, so with auto-detect one noisy clip can flip the whole transcript into another language. Use an ISO code like en, es, fr — or leave empty to auto-detect."
        >
          <DraftText
            aria-label="Spoken language"
            className="w-20 font-mono text-[12px]"
            placeholder="auto"
            value={listen.language}
            onCommit={(language) => onPatch("listen", { language })}
          />
        </Field>
        <ToggleField
          label="Clean up audio"
          hint="Removes low-frequency rumble and lifts quiet speech to a consistent level before transcribing. Quiet audio is the most common cause of poor accuracy."
          checked={listen.noise_reduction}
          onChange={(noise_reduction) => onPatch("listen", { noise_reduction })}
        />
        <Field
          label="Speech sensitivity"
          hint="How far above the room's noise floor a sound must be to count as speech. Raise it in a noisy room; lower it if a quiet or distant speaker is being missed."
        >
          <Slider
            label="Speech sensitivity"
            min={1.5}
            max={6}
            step={0.1}
            value={listen.speech_sensitivity}
            display={listen.speech_sensitivity.toFixed(1)}
            className="w-40"
            displayClassName="w-8"
            onChange={(speech_sensitivity) => onPatch("listen", { speech_sensitivity })}
          />
        </Field>
        <Field
          label="Vocabulary hint"
          hint="Names, products, and jargon that keep coming back misspelled. A short comma-separated list is enough — it biases the transcriber without constraining it."
        >
          <DraftText
            aria-label="Vocabulary hint"
            className="w-64 text-[12px]"
            placeholder="e.g. Kubernetes, Postgres, Kafka"
            value={listen.context_prompt}
            onCommit={(context_prompt) => onPatch("listen", { context_prompt })}
          />
        </Field>
        <Field
          label="Transcription model"
          hint="Runs on your active provider with the same API key. Groq's whisper-large-v3-turbo is fast enough to keep up with conversation."
        >
          <DraftText
            aria-label="Transcription model"
            className="w-64 font-mono text-[12px]"
            value={listen.transcription_model}
            onCommit={(transcription_model) => onPatch("listen", { transcription_model })}
          />
        </Field>
      </Section>
      <DevicesSection />
    </>
  );
}

type DeviceList =
  | { state: "looking" }
  | { state: "listed"; devices: AudioDevice[] }
  | { state: "failed"; message: string };

/** The sound server may take seconds to answer, or not answer at all; that is not the same as no device. A
 *  back end that does not offer the command has no devices to show. */
function listDevices(): Promise<DeviceList> {
  return audioDevices().then(
    (devices): DeviceList => ({ state: "listed", devices }),
    (rejection: unknown): DeviceList =>
      isTavikError(rejection) ? { state: "failed", message: rejection.message } : { state: "listed", devices: [] },
  );
}

function DevicesSection() {
  const [list, setList] = useState<DeviceList>({ state: "looking" });
  const mounted = useMounted();
  // Only the answer to the latest look is shown.
  const looks = useRef(0);
  useReadOnMount(listDevices, setList);

  const lookAgain = () => {
    const look = ++looks.current;
    setList({ state: "looking" });
    void listDevices().then((answer) => {
      if (mounted.current && look === looks.current) setList(answer);
    });
  };

  const lookAgainButton = (
    <Button variant="quiet" onClick={lookAgain}>
      Look again
    </Button>
  );

  return (
    <Section title="Devices" description="What Tavik would capture from.">
      {list.state === "looking" && <p className="py-2.5 text-[12.5px] text-ink-faint">Looking for audio devices…</p>}
      {list.state === "failed" && (
        <div className="py-2.5">
          <Banner tone="warn" title="Could not list the audio devices" action={lookAgainButton}>
            {list.message}
          </Banner>
        </div>
      )}
      {list.state === "listed" &&
        (list.devices.length === 0 ? (
          // A sound server that was away may be back, or a device plugged in, since the page looked.
          <div className="flex items-center justify-between gap-3 py-2.5">
            <p className="text-[12.5px] text-ink-faint">No audio devices were found.</p>
            {lookAgainButton}
          </div>
        ) : (
          list.devices.map((device, index) => <DeviceRow key={index} device={device} />)
        ))}
    </Section>
  );
}

function DeviceRow({ device }: { device: AudioDevice }) {
  const system = device.source === "systemAudio";
  return (
    <Field
      label={system ? "System audio" : "Microphone"}
      hint={
        system
          ? "Captured as loopback from your output device — this is the other people on the call."
          : "Your own voice."
      }
    >
      <div className="text-right">
        <div className="max-w-[320px] truncate text-[12px] text-ink-muted" title={device.name}>
          {device.name}
        </div>
        <div className="text-[11px] text-ink-faint">
          {device.sampleRate} Hz · {device.channels}ch
        </div>
      </div>
    </Field>
  );
}
