// Display texts for raw values. Every function is defined for every input it can meet: a missing,
// non-finite, negative or unparseable value shows as DASH, never as "NaN", "Invalid Date" or a negative age.

export const DASH = "—";

function isUsableNumber(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value) && value >= 0;
}

/** One decimal from the double's exact value, ties up: 1.25 gives "1.3", 1.15 (just below) "1.1". */
function oneDecimal(value: number): string {
  return value.toFixed(1);
}

const ACCELERATOR_PARTS: Record<string, { other: string; linux?: string; macos: string }> = {
  commandorcontrol: { other: "Ctrl", macos: "⌘" },
  cmdorctrl: { other: "Ctrl", macos: "⌘" },
  command: { other: "Win", linux: "Super", macos: "⌘" },
  cmd: { other: "Win", linux: "Super", macos: "⌘" },
  super: { other: "Win", linux: "Super", macos: "⌘" },
  meta: { other: "Win", linux: "Super", macos: "⌘" },
  control: { other: "Ctrl", macos: "⌃" },
  ctrl: { other: "Ctrl", macos: "⌃" },
  alt: { other: "Alt", macos: "⌥" },
  option: { other: "Alt", macos: "⌥" },
  shift: { other: "Shift", macos: "⇧" },
  space: { other: "Space", macos: "Space" },
  escape: { other: "Esc", macos: "Esc" },
  enter: { other: "↵", macos: "↵" },
  return: { other: "↵", macos: "↵" },
};

/** A shortcut such as "CommandOrControl+Alt+K" as the platform writes it: "Ctrl + Alt + K", or "⌘⌥K" on macOS.
 *  `platform` is the platform name of the application information. */
export function formatAccelerator(accelerator: string, platform: string): string {
  const parts = accelerator.split("+").map((part) => {
    const known = ACCELERATOR_PARTS[part.toLowerCase()];
    if (known) {
      if (platform === "macos") return known.macos;
      if (platform === "linux" && known.linux) return known.linux;
      return known.other;
    }
    return part.length === 1 ? part.toUpperCase() : part;
  });
  return parts.join(platform === "macos" ? "" : " + ");
}

/** 940 -> "940", 1200 -> "1.2K", 123456 -> "123K"; no unit above K. */
export function formatTokens(count: number | null | undefined): string {
  if (!isUsableNumber(count)) return DASH;
  if (count < 1000) return String(Math.round(count));
  if (count < 100_000) return `${oneDecimal(count / 1000).replace(/\.0$/, "")}K`;
  return `${Math.round(count / 1000)}K`;
}

/** 940 -> "940ms", 1234 -> "1.2s", 65400 -> "1m 5s"; no unit above minutes. */
export function formatDuration(ms: number | null | undefined): string {
  if (!isUsableNumber(ms)) return DASH;
  if (ms < 1000) return `${Math.round(ms)}ms`;
  if (ms < 60_000) return `${oneDecimal(ms / 1000)}s`;
  let minutes = Math.floor(ms / 60_000);
  let seconds = Math.round((ms - minutes * 60_000) / 1000);
  // A remainder of 59.5 s or more rounds to a whole minute: carry it rather than show "60s".
  if (seconds === 60) {
    minutes += 1;
    seconds = 0;
  }
  return `${minutes}m ${seconds}s`;
}

/** 512 -> "512 B", 1536 -> "1.5 KB", then MB; no unit above MB. */
export function formatBytes(bytes: number | null | undefined): string {
  if (!isUsableNumber(bytes)) return DASH;
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${oneDecimal(bytes / 1024)} KB`;
  return `${oneDecimal(bytes / (1024 * 1024))} MB`;
}

/** An age such as "just now", "5m ago", "yesterday", or a short date in the user's locale. A time in the
 *  future reads "just now". */
export function formatRelativeTime(iso: string | null | undefined, now: Date = new Date()): string {
  const then = typeof iso === "string" ? Date.parse(iso) : Number.NaN;
  const seconds = Math.round((now.getTime() - then) / 1000);
  if (!Number.isFinite(seconds)) return DASH;
  if (seconds < 45) return "just now";
  if (seconds < 3600) return `${Math.round(seconds / 60)}m ago`;
  if (seconds < 86_400) return `${Math.round(seconds / 3600)}h ago`;
  if (seconds < 172_800) return "yesterday";
  if (seconds < 2_592_000) return `${Math.round(seconds / 86_400)}d ago`;
  return new Date(then).toLocaleDateString(undefined, { month: "short", day: "numeric" });
}

function isHighSurrogate(code: number): boolean {
  return code >= 0xd800 && code <= 0xdbff;
}

/** Shortens `text` to about `limit` UTF-16 code units, at a word break when one lies in the last 40 %,
 *  and appends "…". A cut never falls between the two halves of a surrogate pair. */
export function truncate(text: string, limit: number): string {
  if (text.length <= limit) return text;
  let piece = text.slice(0, limit);
  if (piece.length > 0 && isHighSurrogate(piece.charCodeAt(piece.length - 1))) piece = piece.slice(0, -1);
  const lastSpace = piece.lastIndexOf(" ");
  if (lastSpace > limit * 0.6) piece = piece.slice(0, lastSpace);
  return `${piece.trimEnd()}…`;
}

/** A masking rule's identifier for people: "aws-access-key-id" -> "Aws Access Key Id". */
export function redactionLabel(rule: string): string {
  return rule.replaceAll("-", " ").replace(/(?<![\p{L}\p{Nd}_])[\p{L}\p{Nd}_]/gu, (first) => first.toUpperCase());
}
