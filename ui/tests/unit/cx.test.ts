import { describe, expect, it } from "vitest";
import { cx } from "../../src/lib/cx";

describe("cx", () => {
  it.each([
    [[], ""],
    [[false, null, undefined, ""], ""],
    [["a", false, "", null, undefined, "b"], "a b"],
    [["a", "a"], "a a"],
    [[" a ", "b"], " a  b"],
  ] as const)("joins %j as %j", (parts, expected) => {
    expect(cx(...parts)).toBe(expected);
  });
});
