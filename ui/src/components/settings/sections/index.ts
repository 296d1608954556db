// The settings screens built from the kit's rows: one per tab, except AI Models and Privacy, which have
// modules of their own.

export { AppearanceSection } from "./Appearance";
export { DataSection, Stat } from "./Data";
export { GeneralSection } from "./General";
export { HotkeyField, KeyboardSection } from "./Keyboard";
export { ListenSection } from "./Listen";
export { ScreenTargetPicker } from "./ScreenTargetPicker";
