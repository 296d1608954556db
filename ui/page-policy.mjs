// The content-security policy that every HTML page of the app is served with, and the script hash that
// the build adds to it. Kept beside the front end so the page tests and the step that embeds dist/ in the
// binary send the same text.

import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { join } from "node:path";

/** The page may run only its own scripts, reach nothing on the network, submit no form anywhere and never
 *  be framed. The desktop shell's command channel is a script-message handler, not a network origin, so
 *  connect-src needs none. */
export const PAGE_POLICY = [
  "default-src 'self'",
  "script-src 'self'",
  "style-src 'self' 'unsafe-inline'",
  "img-src 'self' data: asset:",
  "font-src 'self' data:",
  "connect-src 'self' ipc:",
  "object-src 'none'",
  "base-uri 'self'",
  "form-action 'none'",
  "frame-ancestors 'none'",
].join("; ");

/** A CSP hash source for a script's served bytes: 'sha256-' and the Base64 digest.
 *  @param {Uint8Array} bytes */
export function scriptHashSource(bytes) {
  return `'sha256-${createHash("sha256").update(bytes).digest("base64")}'`;
}

/** The module script that a built page document loads, as a path below the front-end folder.
 *  @param {string} html
 *  @returns {string} */
export function pageScriptPath(html) {
  const match = /<script type="module"[^>]*\ssrc="([^"]+)"/.exec(html);
  if (!match) throw new Error("the page document names no module script");
  return /** @type {string} */ (match[1]);
}

/** The policy for the built page in `distDir`: script-src gains the page script's hash source.
 *  @param {string} distDir */
export function policyForBuiltPage(distDir) {
  const html = readFileSync(join(distDir, "index.html"), "utf8");
  const script = readFileSync(join(distDir, pageScriptPath(html)));
  const hash = scriptHashSource(script);
  return PAGE_POLICY.replace("script-src 'self'", `script-src 'self' ${hash}`);
}
