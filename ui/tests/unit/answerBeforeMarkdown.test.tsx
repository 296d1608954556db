// A file of its own: the Markdown code must not have loaded yet when the answer first renders.
import { act, render } from "@testing-library/react";
import { expect, it } from "vitest";
import { Answer } from "../../src/components/overlay/Answer";
import { loadMarkdown } from "../../src/components/overlay/markdownChunk";
import { newTurn } from "../../src/store/useConversation";

it("shows an answer's text as it is until the Markdown code has loaded, then renders it", async () => {
  const turn = { ...newTurn("t1", "Why?"), status: "done" as const, answer: "It is **bold**." };
  const { container } = render(<Answer turn={turn} />);
  expect(container.querySelector(".answer")?.textContent).toBe("It is **bold**.");
  // Waits for the load the answer started, however long a busy machine takes over it; the answer has
  // rendered again by the time the load is done.
  await act(() => loadMarkdown());
  expect(container.querySelector(".answer strong")?.textContent).toBe("bold");
});
