// Wraps every screen so that a render failure always produces a readable report, never an empty window.
// A class component: the framework offers no hook for the caught-error notice.

import { Component, type ErrorInfo, type ReactNode } from "react";

export interface ErrorBoundaryProps {
  /** The screen's name in the report: "Overlay" or "Settings". */
  surface: string;
  children: ReactNode;
}

interface ErrorBoundaryState {
  error: unknown;
  componentStack: string | null;
}

export class ErrorBoundary extends Component<ErrorBoundaryProps, ErrorBoundaryState> {
  override state: ErrorBoundaryState = { error: null, componentStack: null };

  static getDerivedStateFromError(error: unknown): Partial<ErrorBoundaryState> {
    return { error };
  }

  override componentDidCatch(error: unknown, info: ErrorInfo): void {
    this.setState({ componentStack: info.componentStack ?? null });
    console.error(`[tavik] ${this.props.surface} failed to render`, error, info);
  }

  private readonly retry = () => this.setState({ error: null, componentStack: null });

  override render() {
    const { error, componentStack } = this.state;
    if (error === null) return this.props.children;
    return (
      <ErrorReport surface={this.props.surface} error={error} componentStack={componentStack} onRetry={this.retry} />
    );
  }
}

function describeError(error: unknown): string {
  if (error instanceof Error) return `${error.name}: ${error.message}`;
  return `Error: ${String(error)}`;
}

export interface ErrorReportProps {
  surface: string;
  error: unknown;
  componentStack: string | null;
  onRetry: () => void;
}

export function ErrorReport({ surface, error, componentStack, onRetry }: ErrorReportProps) {
  return (
    <div className="h-full overflow-auto p-6">
      <div className="mx-auto max-w-2xl rounded-lg border border-danger/40 bg-danger/10 p-4">
        <h1 className="text-[14px] font-semibold text-danger">{surface} failed to render</h1>
        <p className="mt-1 text-[12.5px] text-ink-muted">
          This is a bug in Tavik, not something you did. The details below say where.
        </p>
        <pre className="selectable mt-3 max-h-40 overflow-auto rounded-md border border-line-soft bg-void p-3 font-mono text-[11.5px] whitespace-pre-wrap break-words text-ink">
          {describeError(error)}
        </pre>
        {componentStack !== null && (
          <details className="mt-3">
            <summary className="cursor-pointer text-[12px] text-ink-muted">Component stack</summary>
            <pre className="selectable mt-2 max-h-56 overflow-auto rounded-md border border-line-soft bg-void p-3 font-mono text-[11px] text-ink-muted">
              {componentStack}
            </pre>
          </details>
        )}
        <button
          type="button"
          onClick={onRetry}
          className="no-drag mt-4 rounded-md border border-line bg-surface-raised px-3 py-1.5 text-[13px] text-ink"
        >
          Try again
        </button>
      </div>
    </div>
  );
}
