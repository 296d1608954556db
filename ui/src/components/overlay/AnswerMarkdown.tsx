// An answer's Markdown: the renderer with GitHub's extensions, and links that never navigate the overlay.
// Its own chunk of the page script, so that the page starts without parsing the Markdown code.

import { memo, type ComponentProps, type MouseEvent } from "react";
import Markdown, { defaultUrlTransform, type Components, type UrlTransform } from "react-markdown";
import remarkGfm from "remark-gfm";
import { openExternalUrl } from "../../lib/bridge";

const OUTGOING = /^(https?|mailto|tel):/i;

/** The renderer's own scheme filter, which also lets telephone links through. */
const answerUrlTransform: UrlTransform = (url, key) =>
  key === "href" && /^tel:/i.test(url) ? url : defaultUrlTransform(url);

function scrollParent(element: HTMLElement): HTMLElement | null {
  for (let parent = element.parentElement; parent; parent = parent.parentElement) {
    const overflow = getComputedStyle(parent).overflowY;
    if ((overflow === "auto" || overflow === "scroll") && parent.scrollHeight > parent.clientHeight) return parent;
  }
  return null;
}

// A link must never navigate the overlay, which has no way back. Web, mail and telephone addresses open in
// the system's default application; an anchor in the answer (a footnote) scrolls there in place; anything
// else does nothing.
function followLink(event: MouseEvent<HTMLAnchorElement>): void {
  event.preventDefault();
  const href = event.currentTarget.getAttribute("href") ?? "";
  if (href.startsWith("#")) {
    let target: HTMLElement | null = null;
    try {
      target = document.getElementById(decodeURIComponent(href.slice(1)));
    } catch {
      return;
    }
    if (!target) return;
    const area = scrollParent(target);
    if (area) area.scrollTop += target.getBoundingClientRect().top - area.getBoundingClientRect().top;
    return;
  }
  if (event.button === 0 && OUTGOING.test(href)) openExternalUrl(href).catch(() => {});
}

type AnswerLinkProps = ComponentProps<"a"> & { node?: unknown };

function AnswerLink({ href, id, children, node: _node, title: _title, ...rest }: AnswerLinkProps) {
  // Footnote anchors keep their id and labels so that their targets and back-references work.
  const labels = Object.fromEntries(
    Object.entries(rest).filter(([key]) => key.startsWith("aria-") || key.startsWith("data-")),
  );
  return (
    <a
      {...labels}
      href={href}
      id={id}
      target="_blank"
      rel="noreferrer noopener"
      onClick={followLink}
      onAuxClick={(event) => event.preventDefault()}
    >
      {children}
    </a>
  );
}

const COMPONENTS: Components = { a: AnswerLink };

/** `scope` keeps footnote ids of different answers apart. */
export const AnswerMarkdown = memo(function AnswerMarkdown({ text, scope }: { text: string; scope: string }) {
  return (
    <Markdown
      remarkPlugins={[remarkGfm]}
      remarkRehypeOptions={{ clobberPrefix: `${scope}-` }}
      urlTransform={answerUrlTransform}
      components={COMPONENTS}
    >
      {text}
    </Markdown>
  );
});
