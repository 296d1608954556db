// A file of its own: the Markdown code must not have loaded yet when the answer first renders.
import { render, waitFor } from "@testing-library/react";
import { expect, it } from "vitest";
import { Answer } from "../../src/components/overlay/Answer";
import { newTurn } from "../../src/store/useConversation";

it("shows an answer's text as it is until the Markdown code has loaded, then renders it", async () => {
  const turn = { ...newTurn("t1", "Why?"), status: "done" as const, answer: "It is **bold**." };
  const { container } = render(<Answer turn={turn} />);
  expect(container.querySelector(".answer")?.textContent).toBe("It is **bold**.");
  // The Markdown code is a module of its own: on a machine busy with builds its first load takes seconds.
  await waitFor(() => expect(container.querySelector(".answer strong")?.textContent).toBe("bold"), {
    timeout: 15_000,
  });
});
