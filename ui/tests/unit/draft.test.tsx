import { fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { DraftNumber, DraftText } from "../../src/components/settings/draft";

type Step = { type: string } | { echo: string } | "blur" | "focus";

function mountText(value: string) {
  const onCommit = vi.fn();
  const view = render(<DraftText aria-label="Field" value={value} onCommit={onCommit} />);
  const rerender = (next: string) => view.rerender(<DraftText aria-label="Field" value={next} onCommit={onCommit} />);
  return { onCommit, rerender };
}

function mountNumber(value: number) {
  const onCommit = vi.fn();
  const view = render(<DraftNumber aria-label="Field" value={value} onCommit={onCommit} />);
  const rerender = (next: string) =>
    view.rerender(<DraftNumber aria-label="Field" value={Number(next)} onCommit={onCommit} />);
  return { onCommit, rerender };
}

async function play(steps: Step[], rerender: (value: string) => void) {
  const field = screen.getByLabelText("Field") as HTMLInputElement;
  for (const step of steps) {
    if (step === "focus") field.focus();
    else if (step === "blur") fireEvent.blur(field);
    else if ("echo" in step) rerender(step.echo);
    else await userEvent.type(field, step.type);
  }
  return field;
}

describe("a text field being edited", () => {
  it.each<[string, string, Step[], unknown[], string]>([
    ["keeps its draft over a value that arrives, then saves it on blur", "en", [{ type: "{Backspace}{Backspace}fr" }, { echo: "de" }, "blur"], ["fr"], "de"],
    ["commits on Enter and then shows the stored value", "en", [{ type: "{Backspace}{Backspace} es {Enter}" }, { echo: "es" }], [" es "], "es"],
    ["saves nothing when left untouched", "en", ["focus", { echo: "de" }, "blur"], [], "de"],
    ["saves nothing when the same text is typed again", "en", [{ type: "{Backspace}n" }, "blur"], [], "en"],
    ["saves an emptied text as empty", "en", [{ type: "{Backspace}{Backspace}{Enter}" }], [""], "en"],
    ["saves once for Enter followed by leaving the field", "en", [{ type: "x{Enter}" }, "blur"], ["enx"], "en"],
  ])("%s", async (_name, value, steps, commits, shown) => {
    const { onCommit, rerender } = mountText(value);
    const field = await play(steps, rerender);
    expect(onCommit.mock.calls.map(([given]) => given)).toEqual(commits);
    expect(field.value).toBe(shown);
  });
});

describe("a number field being edited", () => {
  it.each<[string, Step[], unknown[], string]>([
    ["an emptied field puts the stored value back and saves nothing", [{ type: "{Backspace}{Backspace}" }, "blur"], [], "30"],
    ["an emptied field saves nothing on Enter either", [{ type: "{Backspace}{Backspace}{Enter}" }], [], "30"],
    ["a new number is saved as a number", [{ type: "{Backspace}{Backspace}45{Enter}" }], [45], "30"],
    ["the draft survives the echo of another save while typing", [{ type: "{Backspace}{Backspace}9" }, { echo: "31" }], [], "9"],
    ["the same number typed again saves nothing", [{ type: "{Backspace}0" }, "blur"], [], "30"],
    ["a fraction goes to the back end as typed, which decides", [{ type: "{Backspace}{Backspace}2.5" }, "blur"], [2.5], "30"],
  ])("%s", async (_name, steps, commits, shown) => {
    const { onCommit, rerender } = mountNumber(30);
    const field = await play(steps, rerender);
    expect(onCommit.mock.calls.map(([given]) => given)).toEqual(commits);
    expect(field.value).toBe(shown);
  });
});
