import { Section } from "../ui";
import type { PatchSettings, Settings } from "../../lib/types";

export function ModelsSection(_props: { settings: Settings; onPatch: PatchSettings }) {
  return <Section title="AI Models">{null}</Section>;
}
