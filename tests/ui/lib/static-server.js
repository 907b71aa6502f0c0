'use strict';
// Serves a directory (the UI by default) over http://127.0.0.1:<ephemeral port>/ for
// browser tests. Extra routes are answered before any file: that is where a test
// bridge for the page's commands plugs in.
//
//   const server = await startStaticServer({
//     root,                                  // default: $SELKA_UI_DIR or the repo's ui/
//     routes: { 'POST /ipc/*': async (req, res, { rest, url }) => { ... } },
//     headers: (file) => ({ ... }),          // extra response headers for a served file
//     replace: { '/realm.js': '' },          // these paths' bodies instead of their files
//     cache: true,                           // files and replaced bodies may be cached
//   });
//   await page.goto(server.url('/index.html'));
//   server.served();                         // [{method, path, status}] of every file request
//   server.dropConnections();                // ends every open connection, answered or not
//   await server.close();
//
// A route key is "<METHOD> <path>"; a path ending in "/*" matches every path under
// it and hands the remainder to the handler as `rest`.
//
// `replace` stands in for files a test holds back or rewrites, answered by the server
// itself with the type the path's extension names: a Playwright route would do the same,
// but it sends every request of its page through node, which costs a quarter or more of
// each load.
//
// Files are sent `no-store`, so a test that changes a file between loads gets the new
// bytes. With `cache` they may be kept for the server's life instead (nothing under the
// root may change meanwhile): the browser then reuses its copy and the code it compiled
// from it, a fifth of each load of the main page on one origin.

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const { uiDir } = require('./load-script.js');

const CONTENT_TYPES = new Map([
  ['.html', 'text/html; charset=utf-8'],
  ['.js', 'text/javascript; charset=utf-8'],
  ['.css', 'text/css; charset=utf-8'],
  ['.svg', 'image/svg+xml'],
  ['.json', 'application/json; charset=utf-8'],
  ['.woff2', 'font/woff2'],
  ['.png', 'image/png'],
  ['.ico', 'image/x-icon'],
  ['.ttf', 'font/ttf'],
  ['.webmanifest', 'application/manifest+json'],
]);
const FALLBACK_CONTENT_TYPE = 'application/octet-stream';
const DEFAULT_BODY_LIMIT = 16 * 1024 * 1024;
const NO_STORE = 'no-store';
const CACHED_FOR_AN_HOUR = 'max-age=3600';

function contentTypeFor(file) {
  return CONTENT_TYPES.get(path.extname(file).toLowerCase()) || FALLBACK_CONTENT_TYPE;
}

function isInside(root, candidate) {
  const relative = path.relative(root, candidate);
  return relative === '' || (!relative.startsWith('..') && !path.isAbsolute(relative));
}

function send(res, status, body, headers = {}) {
  const bytes = Buffer.isBuffer(body) ? body : Buffer.from(String(body));
  res.writeHead(status, {
    'Content-Type': 'text/plain; charset=utf-8',
    'Content-Length': bytes.length,
    'Cache-Control': NO_STORE,
    'X-Content-Type-Options': 'nosniff',
    ...headers,
  });
  res.end(res.req.method === 'HEAD' ? undefined : bytes);
}

// Reads a request body, refusing one over `limit` bytes.
function readBody(req, limit = DEFAULT_BODY_LIMIT) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > limit) {
        reject(Object.assign(new Error('request body too large'), { status: 413 }));
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

function compileRoutes(routes) {
  return Object.entries(routes).map(([key, handler]) => {
    const match = /^([A-Z]+) (\/\S*)$/.exec(key);
    if (!match) throw new Error(`route key must be "<METHOD> <path>": ${key}`);
    const [, method, pattern] = match;
    const prefix = pattern.endsWith('/*') ? pattern.slice(0, -1) : null;
    return { method, pattern, prefix, handler };
  });
}

function findRoute(compiled, method, pathname) {
  for (const route of compiled) {
    if (route.method !== method) continue;
    if (route.prefix !== null && pathname.startsWith(route.prefix)) {
      return { route, rest: pathname.slice(route.prefix.length) };
    }
    if (route.prefix === null && pathname === route.pattern) return { route, rest: '' };
  }
  return null;
}

// Maps a request path to a file under root, or says why not. The raw path is decoded
// once and checked segment by segment: "..", "." and hidden names are refused rather
// than normalised away (a browser never sends them), and the file's real path must
// stay under the root so a symlink cannot lead out.
async function resolveFile(root, realRoot, rawPath) {
  let decoded;
  try {
    decoded = decodeURIComponent(rawPath);
  } catch {
    return { status: 400 };
  }
  if (!decoded.startsWith('/') || decoded.includes('\0') || decoded.includes('\\')) return { status: 403 };
  const segments = decoded.split('/').filter((segment) => segment !== '');
  if (segments.some((segment) => segment.startsWith('.'))) return { status: 403 };
  let file = path.join(root, ...segments);
  if (!isInside(root, file)) return { status: 403 };
  let real;
  try {
    real = await fs.promises.realpath(file);
    if ((await fs.promises.stat(real)).isDirectory()) {
      file = path.join(file, 'index.html');
      real = await fs.promises.realpath(file);
    }
  } catch {
    return { status: 404 };
  }
  if (!isInside(realRoot, real)) return { status: 403 };
  const info = await fs.promises.stat(real);
  if (!info.isFile()) return { status: 404 };
  return { status: 200, file: real };
}

async function serveStatic(root, realRoot, req, res, rawPath, headersFor, served, caching) {
  if (req.method !== 'GET' && req.method !== 'HEAD') {
    send(res, 405, 'method not allowed', { Allow: 'GET, HEAD' });
    return;
  }
  const resolved = await resolveFile(root, realRoot, rawPath);
  served.push({ method: req.method, path: rawPath, status: resolved.status });
  if (resolved.status !== 200) {
    send(res, resolved.status, http.STATUS_CODES[resolved.status]);
    return;
  }
  const body = await fs.promises.readFile(resolved.file);
  send(res, 200, body, { 'Content-Type': contentTypeFor(resolved.file), ...caching, ...headersFor(resolved.file) });
}

async function startStaticServer(options = {}) {
  const root = path.resolve(options.root || uiDir());
  const realRoot = await fs.promises.realpath(root);
  const compiled = compileRoutes(options.routes || {});
  const headersFor = options.headers || (() => ({}));
  const replaced = new Map(Object.entries(options.replace || {}));
  const caching = options.cache ? { 'Cache-Control': CACHED_FOR_AN_HOUR } : {};
  const served = [];

  const server = http.createServer((req, res) => {
    const rawPath = req.url.split(/[?#]/, 1)[0];
    const url = new URL(req.url, 'http://127.0.0.1');
    const routed = findRoute(compiled, req.method, rawPath);
    // Async wrapper, so that a handler throwing before its first await is caught too.
    const work = (async () => {
      if (routed) return routed.route.handler(req, res, { rest: routed.rest, url });
      if (replaced.has(rawPath) && (req.method === 'GET' || req.method === 'HEAD')) {
        served.push({ method: req.method, path: rawPath, status: 200 });
        return send(res, 200, replaced.get(rawPath), { 'Content-Type': contentTypeFor(rawPath), ...caching });
      }
      return serveStatic(root, realRoot, req, res, rawPath, headersFor, served, caching);
    })();
    work.catch((error) => {
      process.stderr.write(`static-server: ${req.method} ${req.url}: ${error && error.stack}\n`);
      if (!res.headersSent) send(res, error && error.status ? error.status : 500, 'internal error');
      else res.destroy();
    });
  });

  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      server.off('error', reject);
      resolve();
    });
  });
  const { port } = server.address();
  const origin = `http://127.0.0.1:${port}`;
  return {
    port,
    origin,
    root,
    url: (pathname = '/') => origin + pathname,
    // What the server answered for each file request so far: a browser does not always
    // show a failed sub-resource's status, the server always knows it.
    served: () => served.slice(),
    dropConnections: () => server.closeAllConnections(),
    close: () =>
      new Promise((resolve) => {
        server.close(() => resolve());
        server.closeAllConnections();
      }),
  };
}

module.exports = { CONTENT_TYPES, contentTypeFor, readBody, startStaticServer };
