// A loopback server for the built pages that behaves as the desktop shell's page service does: the bare
// origin and unknown paths get the page document, HTML carries the content-security policy.

import { readFile, realpath } from "node:fs/promises";
import { createServer } from "node:http";
import { extname, join, sep } from "node:path";
import { policyForBuiltPage } from "../../page-policy.mjs";

/** @type {Record<string, string>} */
const CONTENT_TYPES = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".map": "application/json",
};

/**
 * Serves `distDir` on 127.0.0.1 at a free port.
 * @param {string} distDir
 * @returns {Promise<{ url: string, policy: string, requests: string[], close: () => Promise<void> }>}
 */
export async function startPageServer(distDir) {
  const root = await realpath(distDir);
  const policy = policyForBuiltPage(root);
  /** @type {string[]} */
  const requests = [];

  /** @param {string} urlPath */
  const resolveFile = async (urlPath) => {
    let key;
    try {
      key = decodeURIComponent(urlPath);
    } catch {
      return join(root, "index.html");
    }
    if (key === "/" || key === "") return join(root, "index.html");
    try {
      const file = await realpath(join(root, key));
      if (file.startsWith(root + sep)) return file;
    } catch {
      // Not a stored file: the page document, as the shell answers.
    }
    return join(root, "index.html");
  };

  const server = createServer(async (request, response) => {
    const path = new URL(request.url ?? "/", "http://127.0.0.1").pathname;
    requests.push(path);
    try {
      const file = await resolveFile(path);
      const body = await readFile(file);
      const type = extname(file);
      /** @type {Record<string, string>} */
      const headers = { "Content-Type": CONTENT_TYPES[type] ?? "application/octet-stream", "Cache-Control": "no-store" };
      if (type === ".html") headers["Content-Security-Policy"] = policy;
      response.writeHead(200, headers).end(body);
    } catch (error) {
      response.writeHead(500, { "Content-Type": "text/plain" }).end(String(error));
    }
  });

  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => resolve(undefined));
  });
  const address = server.address();
  if (address === null || typeof address === "string") throw new Error("the page server has no port");

  return {
    url: `http://127.0.0.1:${address.port}`,
    policy,
    requests,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}
