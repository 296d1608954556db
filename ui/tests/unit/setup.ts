import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";

afterEach(() => {
  cleanup();
  delete window.__TAVIK__;
  delete (window as { __TAVIK_STANDIN__?: unknown }).__TAVIK_STANDIN__;
});
