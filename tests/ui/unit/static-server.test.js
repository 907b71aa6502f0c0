'use strict';
// The static server the browser tests load pages from: right bytes with the right
// type, nothing from outside its root, and extra routes ahead of the files.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');

const { readBody, startStaticServer } = require('../lib/static-server.js');

// Sends the path exactly as written: a client library would normalise the very
// sequences the server has to refuse.
function rawRequest(port, method, rawPath, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: rawPath, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

describe('startStaticServer', () => {
  let scratch;
  let root;
  let server;
  const files = {
    'index.html': '<!doctype html><title>t</title>',
    'app.js': 'window.App = 1;',
    'sheet.css': 'body{}',
    'icon.svg': '<svg xmlns="http://www.w3.org/2000/svg"/>',
    'strings.json': '{"a":1}',
    'font.woff2': 'wOF2',
    'logo.png': '\x89PNG',
    'face.ttf': '\x00\x01\x00\x00',
    'favicon.ico': '\x00\x00\x01\x00',
    'site.webmanifest': '{"name":"m"}',
    'notes.bin': 'raw',
    '.hidden': 'secret',
    'sub/index.html': '<p>sub</p>',
    'sub/page.js': 'window.Sub = 1;',
  };

  before(async () => {
    scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'selka-static-'));
    root = path.join(scratch, 'root');
    for (const [name, text] of Object.entries(files)) {
      fs.mkdirSync(path.dirname(path.join(root, name)), { recursive: true });
      fs.writeFileSync(path.join(root, name), Buffer.from(text, 'latin1'));
    }
    fs.writeFileSync(path.join(scratch, 'outside.txt'), 'outside');
    fs.symlinkSync(path.join(scratch, 'outside.txt'), path.join(root, 'link-out.txt'));
    fs.symlinkSync(path.join(root, 'app.js'), path.join(root, 'link-in.js'));
    server = await startStaticServer({
      root,
      routes: {
        'POST /ipc/*': async (req, res, { rest }) => {
          const body = await readBody(req);
          res.writeHead(200, { 'Content-Type': 'application/json' });
          res.end(JSON.stringify({ command: rest, args: JSON.parse(body.toString('utf8')) }));
        },
        'GET /exact': (req, res) => res.end('exact'),
        'GET /broken': () => {
          throw new Error('route failure');
        },
      },
    });
  });

  after(async () => {
    await server?.close();
    fs.rmSync(scratch, { recursive: true, force: true });
  });

  it('listens on loopback and names its origin', () => {
    assert.equal(server.origin, `http://127.0.0.1:${server.port}`);
    assert.equal(server.url('/a.js'), `${server.origin}/a.js`);
  });

  it('serves files with their content types', async () => {
    const cases = [
      { path: '/index.html', type: 'text/html; charset=utf-8', file: 'index.html' },
      { path: '/', type: 'text/html; charset=utf-8', file: 'index.html' },
      { path: '/sub/', type: 'text/html; charset=utf-8', file: 'sub/index.html' },
      { path: '/app.js', type: 'text/javascript; charset=utf-8', file: 'app.js' },
      { path: '/app.js?v=2', type: 'text/javascript; charset=utf-8', file: 'app.js' },
      { path: '/sheet.css', type: 'text/css; charset=utf-8', file: 'sheet.css' },
      { path: '/icon.svg', type: 'image/svg+xml', file: 'icon.svg' },
      { path: '/strings.json', type: 'application/json; charset=utf-8', file: 'strings.json' },
      { path: '/font.woff2', type: 'font/woff2', file: 'font.woff2' },
      { path: '/logo.png', type: 'image/png', file: 'logo.png' },
      { path: '/face.ttf', type: 'font/ttf', file: 'face.ttf' },
      { path: '/favicon.ico', type: 'image/x-icon', file: 'favicon.ico' },
      { path: '/site.webmanifest', type: 'application/manifest+json', file: 'site.webmanifest' },
      { path: '/notes.bin', type: 'application/octet-stream', file: 'notes.bin' },
      { path: '/sub/page%2Ejs', type: 'text/javascript; charset=utf-8', file: 'sub/page.js' },
      { path: '/link-in.js', type: 'text/javascript; charset=utf-8', file: 'app.js' },
    ];
    for (const c of cases) {
      const reply = await rawRequest(server.port, 'GET', c.path);
      assert.equal(reply.status, 200, c.path);
      assert.equal(reply.headers['content-type'], c.type, c.path);
      assert.equal(reply.headers['x-content-type-options'], 'nosniff', c.path);
      assert.equal(reply.body.toString('latin1'), files[c.file], c.path);
    }
  });

  it('refuses paths that lead out of the root or to hidden files', async () => {
    const cases = [
      '/../outside.txt',
      '/%2e%2e/outside.txt',
      '/..%2foutside.txt',
      '/sub/..%2F..%2Foutside.txt',
      '/sub/../index.html',
      '/./index.html',
      '/..%5coutside.txt',
      '/index.html%00.js',
      '/link-out.txt',
      '/.hidden',
      '/%2ehidden',
    ];
    for (const rawPath of cases) {
      const reply = await rawRequest(server.port, 'GET', rawPath);
      assert.equal(reply.status, 403, rawPath);
      assert.ok(!reply.body.toString().includes('outside'), rawPath);
      assert.ok(!reply.body.toString().includes('secret'), rawPath);
    }
  });

  it('answers missing files, bad encodings and other methods with errors', async () => {
    const cases = [
      { method: 'GET', path: '/missing.js', status: 404 },
      { method: 'GET', path: '/%E0%A4%A', status: 400 },
      { method: 'PUT', path: '/index.html', status: 405 },
      { method: 'POST', path: '/index.html', status: 405 },
    ];
    for (const c of cases) {
      const reply = await rawRequest(server.port, c.method, c.path);
      assert.equal(reply.status, c.status, `${c.method} ${c.path}`);
    }
    const head = await rawRequest(server.port, 'HEAD', '/app.js');
    assert.equal(head.status, 200);
    assert.equal(head.headers['content-length'], String(files['app.js'].length));
    assert.equal(head.body.length, 0);
  });

  it('answers registered routes before files', async () => {
    const ipc = await rawRequest(server.port, 'POST', '/ipc/echo_args', JSON.stringify({ n: 1 }));
    assert.equal(ipc.status, 200);
    assert.deepEqual(JSON.parse(ipc.body), { command: 'echo_args', args: { n: 1 } });

    const exact = await rawRequest(server.port, 'GET', '/exact');
    assert.equal(exact.body.toString(), 'exact');

    // Only the registered method is routed; anything else falls through to files.
    const wrongMethod = await rawRequest(server.port, 'GET', '/ipc/echo_args');
    assert.equal(wrongMethod.status, 404);

    const broken = await rawRequest(server.port, 'GET', '/broken');
    assert.equal(broken.status, 500);
  });

  it('answers replaced paths with their given bodies and the files elsewhere', async () => {
    const replacing = await startStaticServer({ root, replace: { '/app.js': '', '/sub/page.js': 'window.Sub = 2;', '/added.css': 'p{}' } });
    try {
      const cases = [
        { method: 'GET', path: '/app.js', status: 200, type: 'text/javascript; charset=utf-8', body: '' },
        { method: 'GET', path: '/app.js?v=2', status: 200, type: 'text/javascript; charset=utf-8', body: '' },
        { method: 'GET', path: '/sub/page.js', status: 200, type: 'text/javascript; charset=utf-8', body: 'window.Sub = 2;' },
        { method: 'GET', path: '/added.css', status: 200, type: 'text/css; charset=utf-8', body: 'p{}' },
        { method: 'HEAD', path: '/sub/page.js', status: 200, type: 'text/javascript; charset=utf-8', body: '' },
        { method: 'GET', path: '/sheet.css', status: 200, type: 'text/css; charset=utf-8', body: files['sheet.css'] },
        { method: 'GET', path: '/link-in.js', status: 200, type: 'text/javascript; charset=utf-8', body: files['app.js'] },
        { method: 'POST', path: '/app.js', status: 405 },
      ];
      for (const c of cases) {
        const reply = await rawRequest(replacing.port, c.method, c.path);
        assert.equal(reply.status, c.status, `${c.method} ${c.path}`);
        if (c.type) assert.equal(reply.headers['content-type'], c.type, c.path);
        if (c.body !== undefined) assert.equal(reply.body.toString('latin1'), c.body, c.path);
      }
      assert.equal((await rawRequest(replacing.port, 'HEAD', '/sub/page.js')).headers['content-length'], '15');
      assert.deepEqual(replacing.served().map((entry) => entry.path), ['/app.js', '/app.js', '/sub/page.js', '/added.css', '/sub/page.js', '/sheet.css', '/link-in.js', '/sub/page.js']);
    } finally {
      await replacing.close();
    }
  });

  it('lets files and replaced bodies be cached only when asked, never a route', async () => {
    const cases = [
      { cache: false, path: '/app.js', control: 'no-store' },
      { cache: false, path: '/replaced.js', control: 'no-store' },
      { cache: false, path: '/missing.js', control: 'no-store' },
      { cache: true, path: '/app.js', control: 'max-age=3600' },
      { cache: true, path: '/index.html', control: 'max-age=3600' },
      { cache: true, path: '/replaced.js', control: 'max-age=3600' },
      { cache: true, path: '/missing.js', control: 'no-store' },
      { cache: true, path: '/exact', control: undefined },
    ];
    for (const cache of [false, true]) {
      const serving = await startStaticServer({ root, cache, replace: { '/replaced.js': '' }, routes: { 'GET /exact': (req, res) => res.end('exact') } });
      try {
        for (const c of cases.filter((entry) => entry.cache === cache)) {
          const reply = await rawRequest(serving.port, 'GET', c.path);
          assert.equal(reply.headers['cache-control'], c.control, `${cache} ${c.path}`);
        }
      } finally {
        await serving.close();
      }
    }
  });

  it('ends every open connection when asked', async () => {
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    try {
      const socket = await new Promise((resolve, reject) => {
        http.get(`${server.origin}/app.js`, { agent }, (res) => {
          const { socket } = res;
          res.resume();
          res.on('end', () => resolve(socket));
        }).on('error', reject);
      });
      const ended = new Promise((resolve) => socket.once('close', resolve));
      server.dropConnections();
      await ended;
      assert.equal((await rawRequest(server.port, 'GET', '/app.js')).status, 200);
    } finally {
      agent.destroy();
    }
  });

  it('adds the headers the caller asks for to each served file, and logs what it served', async () => {
    const withHeaders = await startStaticServer({
      root,
      headers: (file) => (file.endsWith('.html') ? { 'Content-Security-Policy': "default-src 'self'" } : {}),
    });
    try {
      const page = await rawRequest(withHeaders.port, 'GET', '/index.html');
      assert.equal(page.headers['content-security-policy'], "default-src 'self'");
      const script = await rawRequest(withHeaders.port, 'GET', '/app.js');
      assert.equal(script.headers['content-security-policy'], undefined);
      const missing = await rawRequest(withHeaders.port, 'GET', '/missing.html');
      assert.equal(missing.status, 404);
      assert.equal(missing.headers['content-security-policy'], undefined);
      assert.deepEqual(withHeaders.served(), [
        { method: 'GET', path: '/index.html', status: 200 },
        { method: 'GET', path: '/app.js', status: 200 },
        { method: 'GET', path: '/missing.html', status: 404 },
      ]);
    } finally {
      await withHeaders.close();
    }
  });
});
