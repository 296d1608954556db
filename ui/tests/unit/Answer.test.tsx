import { render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeAll, describe, expect, it } from "vitest";
import { Answer } from "../../src/components/overlay/Answer";
import { loadMarkdown } from "../../src/components/overlay/markdownChunk";
import type { TavikError } from "../../src/lib/types";
import { newTurn, type Turn, type TurnMeta } from "../../src/store/useConversation";
import { installStandIn } from "../support/standin.mjs";

const META: TurnMeta = {
  provider: "groq",
  model: "openai/gpt-oss-120b",
  contextSources: ["question", "conversation"],
  redactions: [],
  droppedMessages: 0,
  questionTruncated: false,
  estimatedPromptTokens: 1234,
};

const turn = (change: Partial<Turn> = {}): Turn => ({ ...newTurn("t1", "What is the plan?"), startedAt: 1_000, ...change });
const failure = (change: Partial<TavikError> = {}): TavikError => ({
  kind: "network",
  message: "Network problem: connection reset",
  retryable: false,
  hint: null,
  ...change,
});

const answerBlock = (container: HTMLElement) => container.querySelector(".answer");

describe("the answer view's states", () => {
  it("shows a pending turn's question and the thinking row, with no answer and no provenance", () => {
    const { container } = render(<Answer turn={turn()} />);
    expect(screen.getByText("What is the plan?")).toBeTruthy();
    expect(screen.getByText("Thinking…")).toBeTruthy();
    expect(answerBlock(container)).toBeNull();
    expect(screen.queryByText("openai/gpt-oss-120b")).toBeNull();
  });

  it("keeps thinking through reasoning alone, shows the provenance with a pulsing dot and never the reasoning", () => {
    const { container } = render(
      <Answer turn={turn({ status: "streaming", meta: META, reasoning: "private chain of thought" })} />,
    );
    expect(screen.getByText("Thinking…")).toBeTruthy();
    expect(screen.getByText("openai/gpt-oss-120b")).toBeTruthy();
    expect(container.querySelector("button .animate-pulse-dot")).not.toBeNull();
    expect(container.textContent).not.toContain("private chain of thought");
  });

  it("draws the caret from the first piece until the turn ends", () => {
    const streaming = turn({ status: "streaming", meta: META, answer: "Step one" });
    const { container, rerender } = render(<Answer turn={streaming} />);
    expect(answerBlock(container)?.className).toBe("answer selectable stream-caret");
    expect(screen.queryByText("Thinking…")).toBeNull();
    for (const status of ["done", "failed", "cancelled"] as const) {
      rerender(<Answer turn={{ ...streaming, status, completedAt: 3_000 }} />);
      expect(answerBlock(container)?.className).toBe("answer selectable");
    }
  });

  it("shows a cancelled turn's question and Stopped.", () => {
    render(<Answer turn={turn({ status: "cancelled", completedAt: 2_000 })} />);
    expect(screen.getByText("Stopped.")).toBeTruthy();
    expect(screen.queryByText("Thinking…")).toBeNull();
  });

  it.each<[string, TavikError, string, string, boolean]>([
    ["an error without a hint", failure(), "kit-banner-danger", "Try again, or check Settings.", false],
    [
      "a retryable error",
      failure({ retryable: true, hint: "Check your connection." }),
      "kit-banner-danger",
      "Check your connection.",
      true,
    ],
    [
      "a privacy block",
      failure({ kind: "privacy_blocked", message: "Tavik is paused. Resume to ask again.", hint: "Adjust this in Settings → Privacy." }),
      "kit-banner-warn",
      "Adjust this in Settings → Privacy.",
      false,
    ],
  ])("shows %s in its banner", (_name, error, tone, body, retry) => {
    const { container } = render(<Answer turn={turn({ status: "failed", error, completedAt: 2_000 })} />);
    const banner = container.querySelector(".kit-banner") as HTMLElement;
    expect(banner.className).toContain(tone);
    expect(within(banner).getByText(error.message)).toBeTruthy();
    expect(banner.textContent).toContain(body);
    expect(banner.textContent?.includes("Press ↵ to retry.")).toBe(retry);
    // Failed before it started: no provenance, so no "What was sent".
    expect(screen.queryByRole("button")).toBeNull();
  });

  it("shows a question of several lines with its line breaks and indentation kept", () => {
    const question = "Why does this fail?\n\nfn main() {\n    let x = 1;\n}";
    render(<Answer turn={turn({ question })} />);
    const paragraph = screen.getByText((_, element) => element?.tagName === "P" && element.textContent === question);
    expect(paragraph.className.split(" ")).toContain("whitespace-pre-wrap");
  });

  it("tells a truncated question, and shows the glyph alone for a turn the events made", () => {
    const { container } = render(
      <Answer turn={turn({ question: "", status: "streaming", meta: { ...META, questionTruncated: true } })} />,
    );
    expect(screen.getByText("Your question was longer than the context budget and was shortened before sending.")).toBeTruthy();
    const row = container.querySelector("article > div") as HTMLElement;
    expect(row.textContent).toBe("›");
  });
});

describe("the provenance line", () => {
  it("says model, sources, time to first token, total time and tokens once done", () => {
    const done = turn({
      status: "done",
      meta: { ...META, redactions: ["aws-access-key-id", "email"] },
      answer: "Done.",
      firstTokenMs: 420,
      completedAt: 3_500,
      usage: { promptTokens: 1000, completionTokens: 234, totalTokens: 1234 },
    });
    const { container } = render(<Answer turn={done} />);
    const line = (container.querySelector("button") as HTMLElement).parentElement as HTMLElement;
    expect(line.textContent).toBe(
      "openai/gpt-oss-120b·question + conversation·420ms to first token·2.5s total·1.2K tokens· 2 redacted",
    );
    expect(screen.getByTitle("Time to first token")).toBeTruthy();
    expect(screen.getByTitle("Secrets were masked before sending").className).toContain("text-warn");
  });

  it("leaves out the total time while running and the tokens when no total was reported", () => {
    const { rerender } = render(<Answer turn={turn({ status: "streaming", meta: META, answer: "a" })} />);
    expect(screen.queryByText(/ total$/)).toBeNull();
    rerender(
      <Answer
        turn={turn({
          status: "done",
          meta: META,
          answer: "a",
          completedAt: 2_000,
          usage: { promptTokens: null, completionTokens: null, totalTokens: null },
        })}
      />,
    );
    expect(screen.queryByText(/ tokens$/)).toBeNull();
  });

  it.each([
    [0, null],
    [1, "1 older message dropped to fit"],
    [3, "3 older messages dropped to fit"],
  ])("opens What was sent with %i dropped messages", async (droppedMessages, trimmed) => {
    render(
      <Answer
        turn={turn({ status: "done", answer: "a", meta: { ...META, droppedMessages, redactions: ["github-token"] } })}
      />,
    );
    const toggle = screen.getByRole("button", { name: /openai\/gpt-oss-120b/ });
    expect(toggle.getAttribute("aria-expanded")).toBe("false");
    await userEvent.click(toggle);
    expect(toggle.getAttribute("aria-expanded")).toBe("true");
    const box = screen.getByText("What was sent").parentElement as HTMLElement;
    const rows = [...box.children].slice(1).map((row) => [...row.children].map((cell) => cell.textContent));
    const expected = [
      ["Provider", "Groq"],
      ["Model", "openai/gpt-oss-120b"],
      ["Context", "question, conversation"],
      ["Prompt size", "~1.2K tokens"],
    ];
    if (trimmed) expected.push(["Trimmed", trimmed]);
    expected.push(["Masked", "Github Token"]);
    expect(rows).toEqual(expected);
    await userEvent.click(toggle);
    expect(screen.queryByText("What was sent")).toBeNull();
  });

  it.each([
    ["openai_compatible", "OpenAI-compatible"],
    ["xai", "xAI"],
    ["mock", "Mock"],
    ["a-provider-of-a-later-version", "a-provider-of-a-later-version"],
  ])("names the provider %s in What was sent as %s", async (provider, label) => {
    render(<Answer turn={turn({ status: "done", answer: "a", meta: { ...META, provider } })} />);
    await userEvent.click(screen.getByRole("button", { name: /openai\/gpt-oss-120b/ }));
    expect(screen.getByText("Provider").nextElementSibling?.textContent).toBe(label);
  });
});

describe("the rendered answer", () => {
  // The overlay loads the Markdown code right after its first paint.
  beforeAll(() => loadMarkdown());
  const rendered = (answer: string) => render(<Answer turn={turn({ status: "done", answer })} />).container;

  it("shows raw HTML as text", () => {
    const container = rendered('Press <b onclick="alert(1)">here</b> now');
    expect(container.querySelector("b")).toBeNull();
    expect(container.querySelector(".answer")?.textContent).toContain('<b onclick="alert(1)">');
  });

  it.each([
    ["[x](https://example.com/a)", "https://example.com/a"],
    ["[x](mailto:team@example.com)", "mailto:team@example.com"],
    ["[x](tel:+15551234)", "tel:+15551234"],
    ["[x](irc://irc.example.net/chan)", "irc://irc.example.net/chan"],
    ["[x](javascript:alert(1))", ""],
    ["[x](JAVASCRIPT:alert(1))", ""],
    ["[x](data:text/html,hi)", ""],
    ["[x](file:///etc/passwd)", ""],
    ["[x](vbscript:run)", ""],
    ["[x](/relative/path)", "/relative/path"],
  ])("gives %s the address %j", (markdown, href) => {
    const link = rendered(markdown).querySelector("a") as HTMLAnchorElement;
    expect(link.getAttribute("href")).toBe(href);
  });

  it("keeps only the address of a link, opening in a new browsing context", () => {
    const link = rendered('[docs](https://example.com "Docs title")').querySelector("a") as HTMLAnchorElement;
    expect(link.getAttribute("title")).toBeNull();
    expect(link.getAttribute("target")).toBe("_blank");
    expect(link.getAttribute("rel")).toBe("noreferrer noopener");
  });

  it("sends web addresses to the system's opener and follows nothing else", async () => {
    const standIn = installStandIn(window);
    const container = rendered("[web](https://example.com/a) [bad](javascript:alert(1)) and www.example.org");
    const [web, bad, auto] = [...container.querySelectorAll("a")] as HTMLAnchorElement[];
    await userEvent.click(web as HTMLAnchorElement);
    await userEvent.click(bad as HTMLAnchorElement);
    await userEvent.click(auto as HTMLAnchorElement);
    expect(standIn.shellCalls).toEqual([
      { op: "openUrl", arg: "https://example.com/a" },
      { op: "openUrl", arg: "http://www.example.org" },
    ]);
    expect(window.location.href).toBe("http://localhost:3000/");
  });

  it("renders GFM: tables, task lists, strikethrough and footnotes, with footnote ids kept apart per turn", () => {
    const markdown = "| a | b |\n|---|---|\n| 1 | 2 |\n\n- [x] done\n- [ ] open\n\n~~old~~ new[^1]\n\n[^1]: The source.";
    const { container } = render(
      <>
        <Answer turn={turn({ id: "t1", status: "done", answer: markdown })} />
        <Answer turn={turn({ id: "t2", status: "done", answer: markdown })} />
      </>,
    );
    expect(container.querySelectorAll("table td")).toHaveLength(4);
    expect(container.querySelectorAll('input[type="checkbox"]')).toHaveLength(4);
    expect(container.querySelectorAll("del")).toHaveLength(2);
    const refs = [...container.querySelectorAll("a[data-footnote-ref]")].map((a) => a.getAttribute("href"));
    expect(refs).toEqual(["#t1-fn-1", "#t2-fn-1"]);
    expect(container.querySelector('[id="t1-fn-1"]')).not.toBeNull();
    expect(container.querySelector('[id="t2-fnref-1"]')).not.toBeNull();
  });
});
