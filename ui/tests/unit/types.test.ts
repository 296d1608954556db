import { describe, expect, expectTypeOf, it } from "vitest";
import {
  MODES,
  MODE_LABELS,
  PROVIDER_IDS,
  PROVIDER_KEY_URLS,
  PROVIDER_LABELS,
  RESPONSE_STYLES,
  RESPONSE_STYLE_LABELS,
  isTavikError,
  toTavikError,
  type PatchSettings,
  type SettingsSection,
  type TavikError,
} from "../../src/lib/types";

describe("toTavikError", () => {
  it("returns a TavikError itself, uncopied", () => {
    const error: TavikError = { kind: "network", message: "Network problem: refused", retryable: true, hint: null };
    expect(toTavikError(error)).toBe(error);
  });

  it("returns an object with kind and a string message unchanged, even without retryable and hint", () => {
    const partial = { kind: "database", message: "Local database error: locked" };
    expect(isTavikError(partial)).toBe(true);
    expect(toTavikError(partial)).toBe(partial);
  });

  it.each([
    ["the refusal of an unknown command", "Command nope not found", "Command nope not found"],
    ["an error thrown on the page", new TypeError("bridge is gone"), "bridge is gone"],
    ["an absent value", undefined, "undefined"],
    ["null", null, "null"],
    ["an object whose message is a number", { kind: "internal", message: 42 }, "[object Object]"],
    ["an object without kind", { message: "no kind" }, "[object Object]"],
  ])("turns %s into an internal error", (_case, value, message) => {
    expect(toTavikError(value)).toEqual({ kind: "internal", message, retryable: false, hint: null });
  });
});

describe("display labels", () => {
  it("label every mode, response style and provider", () => {
    const tables: [readonly string[], Record<string, string>][] = [
      [MODES, MODE_LABELS],
      [RESPONSE_STYLES, RESPONSE_STYLE_LABELS],
      [PROVIDER_IDS, PROVIDER_LABELS],
    ];
    for (const [values, labels] of tables) {
      expect(Object.keys(labels).sort()).toEqual([...values].sort());
      for (const value of values) expect(labels[value]?.trim()).not.toBe("");
    }
  });

  it("keep the lists in their display order", () => {
    expect(MODES).toEqual(["general", "meeting", "coding", "research", "writing", "browser", "study"]);
    expect(RESPONSE_STYLES).toEqual(["instant", "concise", "normal", "detailed"]);
    expect(PROVIDER_IDS).toEqual(["groq", "xai", "openai_compatible", "mock"]);
  });

  it("give a key address for the cloud providers only", () => {
    expect(PROVIDER_KEY_URLS.groq).toMatch(/^https:\/\//);
    expect(PROVIDER_KEY_URLS.xai).toMatch(/^https:\/\//);
    expect(PROVIDER_KEY_URLS.openai_compatible).toBeNull();
    expect(PROVIDER_KEY_URLS.mock).toBeNull();
  });
});

describe("settings patch types", () => {
  it("name the six object groups and never version", () => {
    expectTypeOf<SettingsSection>().toEqualTypeOf<
      "general" | "providers" | "privacy" | "listen" | "hotkeys" | "appearance"
    >();
  });

  it("tie the patched fields to the group named", () => {
    const patch: PatchSettings = () => {};
    patch("general", { hide_on_blur: true });
    patch("privacy", { microphone_enabled: false, transmission_log_retention_days: 7 });
    // @ts-expect-error a privacy field does not belong to the general group
    patch("general", { microphone_enabled: true });
    // @ts-expect-error version is not a group
    patch("version", {});
  });
});
