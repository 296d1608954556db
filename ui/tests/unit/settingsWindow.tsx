// Mounts the settings window against the stand-in back end, as a page in the settings window would be.

import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import type { TavikBridge } from "../../src/lib/bridge";
import { resetListen } from "../../src/store/useListen";
import { usePrivacy } from "../../src/store/usePrivacy";
import { resetSettingsStore } from "../../src/store/useSettings";
import { SettingsWindow } from "../../src/windows/SettingsWindow";
import { installStandIn, type StandInOptions } from "../support/standin.mjs";

export const settle = () => act(async () => {});

export function freshStores() {
  resetSettingsStore();
  resetListen();
  usePrivacy.setState({ status: null });
}

type StandIn = ReturnType<typeof installStandIn>;

/** `prepare` sets the stand-in up before the window's first call. */
export async function mountSettings(options: StandInOptions = {}, tab?: string, prepare?: (standIn: StandIn) => void) {
  const standIn = installStandIn(window, { label: "settings", ...options });
  prepare?.(standIn);
  const view = render(<SettingsWindow />);
  await settle();
  if (tab) await chooseTab(tab);
  const sent = (cmd: string) => standIn.calls.filter((call) => call.cmd === cmd).map((call) => call.args);
  return { standIn, view, sent };
}

export async function chooseTab(name: string) {
  await userEvent.click(screen.getByRole("button", { name }));
  await settle();
}

/** Makes every call of `cmd` wait until the test settles it, each call on its own. */
export function deferCommand(cmd: string) {
  const real = window.__TAVIK__ as TavikBridge;
  const pending: { resolve: (value: unknown) => void; reject: (reason: unknown) => void }[] = [];
  const invoke: TavikBridge["invoke"] = (name, args) =>
    name === cmd ? new Promise((resolve, reject) => pending.push({ resolve, reject })) : real.invoke(name, args);
  Object.defineProperty(window, "__TAVIK__", { configurable: true, value: { ...real, invoke } });
  return pending;
}
