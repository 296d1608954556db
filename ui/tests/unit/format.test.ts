import { describe, expect, it } from "vitest";
import {
  formatAccelerator,
  formatBytes,
  formatDuration,
  formatRelativeTime,
  formatTokens,
  redactionLabel,
  truncate,
} from "../../src/lib/format";

describe("formatAccelerator", () => {
  it.each([
    ["CommandOrControl+Alt+K", "windows", "Ctrl + Alt + K"],
    ["CommandOrControl+Alt+K", "macos", "⌘⌥K"],
    ["CommandOrControl+Space", "windows", "Ctrl + Space"],
    ["CommandOrControl+Space", "macos", "⌘Space"],
    ["CmdOrCtrl+Shift+a", "windows", "Ctrl + Shift + A"],
    ["Alt+F12", "windows", "Alt + F12"],
    ["control+option+shift+escape", "macos", "⌃⌥⇧Esc"],
    ["Super+Return", "windows", "Win + ↵"],
    ["Meta+enter", "macos", "⌘↵"],
    // The Super key is not a Windows key on Linux.
    ["Super+Space", "linux", "Super + Space"],
    ["cmd+k", "linux", "Super + K"],
    ["CommandOrControl+Alt+K", "linux", "Ctrl + Alt + K"],
    ["CommandOrControl+Space", "MacOS", "Ctrl + Space"],
  ])("%s on %s reads %s", (accelerator, platform, expected) => {
    expect(formatAccelerator(accelerator, platform)).toBe(expected);
  });
});

describe("formatTokens", () => {
  it.each([
    [undefined, "—"],
    [null, "—"],
    [Number.NaN, "—"],
    [Number.POSITIVE_INFINITY, "—"],
    [-5, "—"],
    [0, "0"],
    [940, "940"],
    [999.4, "999"],
    [1000, "1K"],
    [1050, "1.1K"],
    [1150, "1.1K"],
    [1200, "1.2K"],
    [1250, "1.3K"],
    [34_000, "34K"],
    [99_949, "99.9K"],
    [99_950, "100K"],
    [123_456, "123K"],
    [1_234_567, "1235K"],
  ])("%s gives %s", (count, expected) => {
    expect(formatTokens(count)).toBe(expected);
  });
});

describe("formatDuration", () => {
  it.each([
    [undefined, "—"],
    [Number.NaN, "—"],
    [-1, "—"],
    [0, "0ms"],
    [940, "940ms"],
    [1000, "1.0s"],
    [1234, "1.2s"],
    [59_949, "59.9s"],
    [59_950, "60.0s"],
    [60_000, "1m 0s"],
    [65_400, "1m 5s"],
    [119_400, "1m 59s"],
    [119_600, "2m 0s"],
    [3_600_000, "60m 0s"],
  ])("%s ms gives %s", (ms, expected) => {
    expect(formatDuration(ms)).toBe(expected);
  });
});

describe("formatBytes", () => {
  it.each([
    [Number.NaN, "—"],
    [-1, "—"],
    [0, "0 B"],
    [512, "512 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1_048_575, "1024.0 KB"],
    [1_048_576, "1.0 MB"],
    [5 * 1024 * 1024 * 1024, "5120.0 MB"],
  ])("%s gives %s", (bytes, expected) => {
    expect(formatBytes(bytes)).toBe(expected);
  });
});

describe("formatRelativeTime", () => {
  const now = new Date("2024-05-20T12:00:00.000Z");
  const ago = (seconds: number) => new Date(now.getTime() - seconds * 1000).toISOString();

  it.each([
    ["an unparseable text", "yesterday-ish", "—"],
    ["an empty text", "", "—"],
    ["10 s in the future", ago(-10), "just now"],
    ["44 s ago", ago(44), "just now"],
    ["45 s ago", ago(45), "1m ago"],
    ["89 s ago", ago(89), "1m ago"],
    ["90 s ago", ago(90), "2m ago"],
    ["3599 s ago", ago(3599), "60m ago"],
    ["one hour ago", ago(3600), "1h ago"],
    ["86,399 s ago", ago(86_399), "24h ago"],
    ["exactly 24 hours ago", ago(86_400), "yesterday"],
    ["exactly 48 hours ago", ago(172_800), "2d ago"],
    ["2,591,999 s ago", ago(2_591_999), "30d ago"],
  ])("%s gives %s", (_case, iso, expected) => {
    expect(formatRelativeTime(iso, now)).toBe(expected);
  });

  it("gives a short date without the year from 30 days on", () => {
    const text = formatRelativeTime("2024-03-04T12:00:00Z", now);
    expect(text).toBe(new Date("2024-03-04T12:00:00Z").toLocaleDateString(undefined, { month: "short", day: "numeric" }));
    expect(text).toMatch(/4/);
    expect(text).not.toMatch(/2024/);
  });

  it("gives a dash for an absent timestamp", () => {
    expect(formatRelativeTime(undefined, now)).toBe("—");
    expect(formatRelativeTime(null, now)).toBe("—");
  });
});

describe("truncate", () => {
  const word50 = "x".repeat(50);
  it.each([
    ["a text no longer than the limit", "short text", 40, "short text"],
    ["a text exactly at the limit", "y".repeat(40), 40, "y".repeat(40)],
    ["one long word", word50, 40, `${"x".repeat(40)}…`],
    // Last space at index 24, not past 60 % of 40: cut at the limit.
    ["a space at index 24", `${"a".repeat(24)} ${"b".repeat(30)}`, 40, `${"a".repeat(24)} ${"b".repeat(15)}…`],
    // Last space at index 30: cut at the word break, trailing white space removed.
    ["a space at index 30", `${"a".repeat(29)}  ${"b".repeat(20)}`, 40, `${"a".repeat(29)}…`],
    ["trailing blanks at the limit", `${"a".repeat(20)}${" ".repeat(25)}`, 40, `${"a".repeat(20)}…`],
  ])("%s", (_case, text, limit, expected) => {
    expect(truncate(text, limit)).toBe(expected);
    expect(truncate(text, limit).length).toBeLessThanOrEqual(limit + 1);
  });

  it("never splits a surrogate pair", () => {
    // The 10th code unit is the first half of the emoji.
    const text = `${"a".repeat(9)}😀${"b".repeat(10)}`;
    const cut = truncate(text, 10);
    expect(cut).toBe(`${"a".repeat(9)}…`);
    expect(truncate(`${"a".repeat(8)}😀${"b".repeat(10)}`, 10)).toBe(`${"a".repeat(8)}😀…`);
  });
});

describe("redactionLabel", () => {
  it.each([
    ["private-key-block", "Private Key Block"],
    ["groq-key", "Groq Key"],
    ["xai-key", "Xai Key"],
    ["anthropic-key", "Anthropic Key"],
    ["openai-key", "Openai Key"],
    ["github-token", "Github Token"],
    ["aws-access-key-id", "Aws Access Key Id"],
    ["google-api-key", "Google Api Key"],
    ["slack-token", "Slack Token"],
    ["jwt", "Jwt"],
    ["bearer-token", "Bearer Token"],
    ["credentialed-url", "Credentialed Url"],
    ["secret-assignment", "Secret Assignment"],
    ["my_rule.v2", "My_rule.V2"],
  ])("%s reads %s", (rule, label) => {
    expect(redactionLabel(rule)).toBe(label);
  });
});
