export type ClassPart = string | false | null | undefined;

/** Joins class names in order, dropping false, null, undefined and empty parts. Trims nothing, dedupes nothing. */
export function cx(...parts: ClassPart[]): string {
  return parts.filter((part): part is string => typeof part === "string" && part !== "").join(" ");
}
