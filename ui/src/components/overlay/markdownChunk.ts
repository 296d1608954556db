// Loads the answer's Markdown code once, on the first call; a failed load is tried again on the next.

type MarkdownModule = typeof import("./AnswerMarkdown");

let loaded: MarkdownModule | null = null;
let loading: Promise<MarkdownModule> | null = null;

/** The Markdown code once it has loaded, for a synchronous first render. */
export function loadedMarkdown(): MarkdownModule | null {
  return loaded;
}

export function loadMarkdown(): Promise<MarkdownModule> {
  loading ??= import("./AnswerMarkdown").then(
    (module) => {
      loaded = module;
      return module;
    },
    (error: unknown) => {
      loading = null;
      throw error;
    },
  );
  return loading;
}
