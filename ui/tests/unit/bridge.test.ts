import { describe, expect, it } from "vitest";
import { closeCurrentWindow, openExternalUrl, startWindowDrag } from "../../src/lib/bridge";
import { isShellRuntime } from "../../src/lib/environment";
import { installStandIn } from "../support/standin.mjs";

describe("the shell's window operations", () => {
  it("reach the page library inside the shell", async () => {
    const standIn = installStandIn(window);
    expect(isShellRuntime()).toBe(true);
    await startWindowDrag();
    await closeCurrentWindow();
    await openExternalUrl("https://example.org/docs");
    await expect(openExternalUrl("file:///etc/passwd")).rejects.toMatch(/Not allowed/);
    expect(standIn.shellCalls.map(({ op }) => op)).toEqual(["startDragging", "closeWindow", "openUrl", "openUrl"]);
  });

  it("reject rather than throw outside the shell", async () => {
    expect(isShellRuntime()).toBe(false);
    for (const operation of [startWindowDrag, closeCurrentWindow, () => openExternalUrl("https://example.org")]) {
      await expect(operation()).rejects.toThrow(/not running inside a Tavik window/);
    }
  });
});
