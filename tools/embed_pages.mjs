#!/usr/bin/env node
// Compresses a built front end (a dist folder) with Brotli and writes a C++ source that holds every file,
// its served size and content type, the hash sources of the page scripts and the content-security policy.
// The binary serves the pages from these bytes alone: nothing is read from disk at run time.
//
// node tools/embed_pages.mjs --dist <folder> --out <file.cpp> --function <name>
// <name> is the function, in namespace tavik::shell, that answers the PageAssets.
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { dirname, extname, join, relative, sep } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';

function fail(message) {
  console.error(`embed_pages: ${message}`);
  process.exit(1);
}

function readArguments(argv) {
  const args = {};
  for (let i = 0; i < argv.length; i += 2) {
    const name = argv[i];
    const value = argv[i + 1];
    if (!name.startsWith('--') || value === undefined) fail(`unexpected argument ${name}`);
    args[name.slice(2)] = value;
  }
  for (const required of ['dist', 'out', 'function']) {
    if (!args[required]) fail(`--${required} is required`);
  }
  if (!/^[A-Za-z_][A-Za-z0-9_]*$/.test(args.function)) fail(`--function ${args.function} is not a C++ name`);
  return args;
}

const contentTypes = new Map([
  ['.html', 'text/html'],
  ['.htm', 'text/html'],
  ['.js', 'text/javascript'],
  ['.mjs', 'text/javascript'],
  ['.css', 'text/css'],
  ['.json', 'application/json'],
  ['.map', 'application/json'],
  ['.svg', 'image/svg+xml'],
  ['.png', 'image/png'],
  ['.jpg', 'image/jpeg'],
  ['.jpeg', 'image/jpeg'],
  ['.gif', 'image/gif'],
  ['.webp', 'image/webp'],
  ['.ico', 'image/x-icon'],
  ['.woff', 'font/woff'],
  ['.woff2', 'font/woff2'],
  ['.ttf', 'font/ttf'],
  ['.otf', 'font/otf'],
  ['.txt', 'text/plain'],
  ['.wasm', 'application/wasm'],
]);

function contentTypeOf(key) {
  return contentTypes.get(extname(key).toLowerCase()) ?? 'application/octet-stream';
}

function listFiles(folder) {
  const files = [];
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name);
      if (entry.isDirectory()) walk(path);
      else if (entry.isFile()) files.push(path);
    }
  };
  walk(folder);
  return files;
}

// The key a request finds a file by: its path below the dist folder with a leading "/".
function keyOf(dist, path) {
  return '/' + relative(dist, path).split(sep).join('/');
}

// Byte order, so that the C++ side can search the table with std::lower_bound on string_view.
function compareBytes(a, b) {
  return Buffer.compare(Buffer.from(a, 'utf8'), Buffer.from(b, 'utf8'));
}

// The scripts that index.html loads by address; each gets a hash source in script-src.
function pageScriptKeys(indexHtml) {
  const keys = [];
  const tag = /<script\b[^>]*\bsrc\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>]+))[^>]*>/gi;
  for (const match of indexHtml.matchAll(tag)) {
    const src = match[1] ?? match[2] ?? match[3];
    if (/^[a-z][a-z0-9+.-]*:/i.test(src) || src.startsWith('//')) fail(`index.html loads a script from ${src}`);
    const path = src.replace(/^\.\//, '/').replace(/^(?!\/)/, '/').split(/[?#]/)[0];
    keys.push(decodeURIComponent(path));
  }
  return keys;
}

function hashSource(bytes) {
  return `'sha256-${createHash('sha256').update(bytes).digest('base64')}'`;
}

function contentSecurityPolicy(scriptHashes) {
  const directives = [
    ['default-src', ["'self'"]],
    ['script-src', ["'self'", ...scriptHashes]],
    ['style-src', ["'self'", "'unsafe-inline'"]],
    ['img-src', ["'self'", 'data:']],
    ['font-src', ["'self'", 'data:']],
    ['connect-src', ["'self'"]],
    ['object-src', ["'none'"]],
    ['base-uri', ["'self'"]],
    ['frame-ancestors', ["'none'"]],
  ];
  return directives.map(([name, sources]) => `${name} ${sources.join(' ')}`).join('; ');
}

// A C++ string literal; every byte outside [A-Za-z0-9 ] is an octal escape, so no trigraph or
// hexadecimal escape can swallow the next character.
function cxxBytes(bytes) {
  const lines = [];
  const perLine = 48;
  for (let start = 0; start < bytes.length; start += perLine) {
    let line = '';
    for (const byte of bytes.subarray(start, start + perLine)) {
      const isPlain = (byte >= 0x30 && byte <= 0x39) || (byte >= 0x41 && byte <= 0x5a) ||
        (byte >= 0x61 && byte <= 0x7a) || byte === 0x20;
      line += isPlain ? String.fromCharCode(byte) : '\\' + byte.toString(8).padStart(3, '0');
    }
    lines.push(`    "${line}"`);
  }
  return lines.length ? lines.join('\n') : '    ""';
}

function cxxString(text) {
  return JSON.stringify(text);
}

function generate({ dist, function: functionName }) {
  if (!existsSync(dist) || !statSync(dist).isDirectory()) fail(`${dist} is not a folder`);
  const files = listFiles(dist)
    .map((path) => ({ key: keyOf(dist, path), path }))
    .sort((a, b) => compareBytes(a.key, b.key));
  const index = files.find((file) => file.key === '/index.html');
  if (!index) fail(`${dist} has no index.html`);

  const served = new Map(files.map((file) => [file.key, readFileSync(file.path)]));
  const scriptHashes = pageScriptKeys(served.get('/index.html').toString('utf8')).map((key) => {
    if (!served.has(key)) fail(`index.html loads ${key}, which is not in ${dist}`);
    return hashSource(served.get(key));
  });

  const out = [];
  out.push(`// Generated by tools/embed_pages.mjs from ${files.length} files; do not edit.`);
  out.push('#include <span>');
  out.push('#include <string_view>');
  out.push('');
  out.push('#include "shell/page_assets.hpp"');
  out.push('');
  out.push('namespace {');
  out.push('');
  files.forEach((file, i) => {
    const bytes = served.get(file.key);
    const text = contentTypeOf(file.key).startsWith('text/') || file.key.endsWith('.json') ||
      file.key.endsWith('.map') || file.key.endsWith('.svg');
    const compressed = brotliCompressSync(bytes, {
      params: {
        [constants.BROTLI_PARAM_QUALITY]: constants.BROTLI_MAX_QUALITY,
        [constants.BROTLI_PARAM_MODE]: text ? constants.BROTLI_MODE_TEXT : constants.BROTLI_MODE_GENERIC,
        [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length,
      },
    });
    out.push(`// ${file.key}: ${bytes.length} bytes`);
    out.push(`constexpr char kAsset${i}[] =\n${cxxBytes(compressed)};`);
    out.push('');
  });
  out.push('constexpr tavik::shell::EmbeddedAsset kAssets[] = {');
  files.forEach((file, i) => {
    const size = served.get(file.key).length;
    out.push(`    {${cxxString(file.key)}, std::string_view(kAsset${i}, sizeof(kAsset${i}) - 1), ${size}, ` +
      `${cxxString(contentTypeOf(file.key))}},`);
  });
  out.push('};');
  out.push('');
  if (scriptHashes.length) {
    out.push('constexpr std::string_view kScriptHashes[] = {');
    for (const hash of scriptHashes) out.push(`    ${cxxString(hash)},`);
    out.push('};');
  }
  out.push('');
  out.push('}  // namespace');
  out.push('');
  out.push('namespace tavik::shell {');
  out.push('');
  out.push(`const PageAssets& ${functionName}() {`);
  out.push('  static constexpr PageAssets pages{');
  out.push('      .assets = kAssets,');
  out.push(`      .script_hashes = ${scriptHashes.length ? 'kScriptHashes' : 'std::span<const std::string_view>{}'},`);
  out.push(`      .content_security_policy = ${cxxString(contentSecurityPolicy(scriptHashes))},`);
  out.push('  };');
  out.push('  return pages;');
  out.push('}');
  out.push('');
  out.push('}  // namespace tavik::shell');
  out.push('');
  return out.join('\n');
}

const args = readArguments(process.argv.slice(2));
const source = generate(args);
// Left untouched when nothing changed, so an unchanged front end does not rebuild the binary.
if (!existsSync(args.out) || readFileSync(args.out, 'utf8') !== source) {
  mkdirSync(dirname(args.out), { recursive: true });
  writeFileSync(args.out, source);
}
