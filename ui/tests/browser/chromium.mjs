// Debian's Chromium, driven by playwright-core. Never a downloaded browser. Playwright gives every launch
// a fresh, empty profile directory of its own and removes it on close.

import { chromium } from "playwright-core";

const CHROMIUM = "/usr/bin/chromium";

// Without the background-networking flags the browser keeps trying to reach outside hosts.
const ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export function launchChromium() {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: ARGS, timeout: 30_000 });
}
