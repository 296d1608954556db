import { Section } from "../ui";
import type { PatchSettings, PlatformCapabilities, PrivacyStatus, Settings } from "../../lib/types";

export function PrivacySection(_props: {
  settings: Settings;
  privacy: PrivacyStatus | null;
  capabilities: PlatformCapabilities | null;
  onPatch: PatchSettings;
}) {
  return <Section title="Privacy">{null}</Section>;
}
