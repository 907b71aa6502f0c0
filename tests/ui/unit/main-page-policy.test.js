'use strict';
// The policy the browser tests serve pages with is the application's own, with only
// connect-src moved to the test origin, plus the script hashes the shell adds.

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { describe, it } = require('node:test');

const { APP_POLICY, pagePolicy } = require('../lib/main-page.js');

const REPO_ROOT = path.resolve(__dirname, '..', '..', '..');

describe('browser-test page policy', () => {
  it('lists the directives of the application context in its order', () => {
    const source = fs.readFileSync(path.join(REPO_ROOT, 'src', 'context', 'app_context.cpp'), 'utf8');
    const table = /kPolicy\{\{([\s\S]*?)\}\};/.exec(source);
    assert.ok(table, 'the policy table of the application context');
    const directives = Array.from(table[1].matchAll(/\{"([a-z-]+)",\s*"([^"]*)"\}/g), (m) => [m[1], m[2]]);
    assert.deepEqual(directives, APP_POLICY.map((entry) => [...entry]));
  });

  it('moves connect-src to the page origin and adds one hash per script, in key order', () => {
    const root = fs.mkdtempSync(path.join(os.tmpdir(), 'selka-policy-'));
    try {
      fs.mkdirSync(path.join(root, 'locales'));
      const files = { 'b.js': 'window.B = 1;\n', 'a.js': 'window.A = 1;\n', 'locales/x.js': 'x();\n', 'c.css': 'a{}', 'm.mjs': 'export {};\n' };
      for (const [name, text] of Object.entries(files)) fs.writeFileSync(path.join(root, name), text);
      const hash = (text) => `'sha256-${crypto.createHash('sha256').update(text).digest('base64')}'`;
      assert.equal(
        pagePolicy(root),
        [
          "default-src 'self'",
          `script-src 'self' ${hash(files['a.js'])} ${hash(files['b.js'])} ${hash(files['locales/x.js'])} ${hash(files['m.mjs'])}`,
          "style-src 'self' 'unsafe-inline'",
          "img-src 'self' data:",
          "font-src 'self'",
          "connect-src 'self'",
          "media-src 'self' blob:",
        ].join('; '),
      );
    } finally {
      fs.rmSync(root, { recursive: true, force: true });
    }
  });
});
