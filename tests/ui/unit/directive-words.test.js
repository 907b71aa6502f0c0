'use strict';
// Directive words (directive-words.js): actions, targets, risks and verbs as plain
// phrases, the forms counted as machine text, and whole directives described without
// ever handing back their raw text.

const assert = require('node:assert/strict');
const path = require('node:path');
const { describe, it } = require('node:test');

const { loadScript, plain, publishedGlobals, uiDir } = require('../lib/load-script.js');

const window = loadScript('directive-words.js');
const Words = window.SelkaDirectiveWords;
const PROPOSE_HOVER = 'Waiting for your yes in the Quarry window; nothing has run.';

describe('the SelkaDirectiveWords global', () => {
  it('is the one frozen global the script adds, and the module export', () => {
    assert.deepEqual(publishedGlobals(window), ['SelkaDirectiveWords']);
    assert.ok(Object.isFrozen(Words));
    assert.ok(Object.isFrozen(Words.ACTION_PHRASES));
    const exported = require(path.join(uiDir(), 'directive-words.js'));
    assert.equal(exported.target('canon:ui'), 'ui in canon');
    assert.equal(typeof globalThis.SelkaDirectiveWords, 'undefined');
  });
});

describe('actions', () => {
  const cases = [
    { name: 'fs.list', id: 'fs.list', words: 'look through' },
    { name: 'fs.read', id: 'fs.read', words: 'read' },
    { name: 'fs.search', id: 'fs.search', words: 'search' },
    { name: 'git.log', id: 'git.log', words: 'read the history of' },
    { name: 'git.diff', id: 'git.diff', words: 'compare the changes in' },
    { name: 'git.status', id: 'git.status', words: 'check the state of' },
    { name: 'service.status', id: 'service.status', words: 'check' },
    { name: 'service.restart', id: 'service.restart', words: 'restart' },
    { name: 'service.stop', id: 'service.stop', words: 'stop' },
    { name: 'service.start', id: 'service.start', words: 'start' },
    { name: 'mail.send', id: 'mail.send', words: 'send an email to' },
    { name: 'web.search', id: 'web.search', words: 'search the web for' },
    { name: 'an unknown dotted id', id: 'ops.Deploy_Now', words: 'deploy now' },
    { name: 'an unknown id after a colon', id: 'tool:rotate-keys', words: 'rotate keys' },
    { name: 'an unknown id after a slash', id: 'tools/clean_cache', words: 'clean cache' },
    { name: 'a bare word', id: 'Reindex', words: 'reindex' },
    {
      name: 'a sentence with a time of day',
      id: 'Send a reminder to water the plants at 19:00',
      words: 'Send a reminder to water the plants at 19:00',
    },
    { name: 'a sentence with its blanks collapsed', id: ' Water  the\tplants ', words: 'Water the plants' },
    { name: 'a sentence that holds an id', id: 'run fs.list on home', words: 'list on home' },
    { name: 'empty', id: '', words: '' },
    { name: 'not text', id: 42, words: '' },
  ];
  for (const c of cases) {
    it(`${c.name} reads "${c.words}"`, () => assert.equal(Words.action(c.id), c.words, c.name));
  }
});

describe('targets', () => {
  const cases = [
    { name: 'the root', target: '/', words: 'the whole machine' },
    { name: 'home', target: '~', words: 'the whole machine' },
    { name: 'a bare home directory', target: '/home/ann', words: 'the whole machine' },
    { name: 'a name at a host', target: 'ops @ build-box', words: 'ops on build box' },
    { name: 'a name at a host without blanks', target: 'deploy@edge_1', words: 'deploy on edge 1' },
    { name: 'a service', target: 'svc:nginx', words: 'nginx' },
    { name: 'a host', target: 'host:build-box', words: 'build box' },
    { name: 'a root and path', target: 'canon:ui', words: 'ui in canon' },
    { name: 'a root and deeper path', target: 'canon:docs/notes', words: 'notes in canon' },
    { name: 'a file', target: 'notes/report.pdf', words: 'the report file' },
    { name: 'a file under a root', target: 'canon:ui/index.html', words: 'the index file in canon' },
    { name: 'a path under home', target: '/home/ann/src', words: 'src' },
    { name: 'an extension too long', target: 'data/dump.archive7', words: 'dump.archive7' },
    { name: 'empty', target: '', words: 'a target' },
    { name: 'not text', target: null, words: 'a target' },
  ];
  for (const c of cases) {
    it(`${c.name} reads "${c.words}"`, () => assert.equal(Words.target(c.target), c.words, c.name));
  }
});

describe('risks and verbs', () => {
  const risks = [
    { name: 'read_only', word: 'read_only', words: 'read only' },
    { name: 'readonly', word: 'readonly', words: 'read only' },
    { name: 'local_mutation', word: 'local_mutation', words: 'changes local files' },
    { name: 'mutation', word: 'mutation', words: 'makes changes' },
    { name: 'service_control', word: 'service_control', words: 'controls a service' },
    { name: 'deployment', word: 'deployment', words: 'deploys' },
    { name: 'external_communication', word: 'external_communication', words: 'reaches outside the Manor' },
    { name: 'destructive', word: 'destructive', words: 'deletes or overwrites' },
    { name: 'another value', word: 'Costs_Money', words: 'costs money' },
    { name: 'none', word: undefined, words: '' },
  ];
  for (const c of risks) {
    it(`risk ${c.name} reads "${c.words}"`, () => assert.equal(Words.risk(c.word), c.words, c.name));
  }
  const verbs = [
    { name: 'PROPOSE', word: 'PROPOSE', words: 'Proposed' },
    { name: 'ASK', word: 'ASK', words: 'Asked' },
    { name: 'NOTE', word: 'NOTE', words: 'Noted' },
    { name: 'another verb', word: 'ESCALATE', words: 'Escalate' },
    { name: 'none', word: undefined, words: 'Proposed' },
  ];
  for (const c of verbs) {
    it(`verb ${c.name} reads "${c.words}"`, () => assert.equal(Words.verb(c.word), c.words, c.name));
  }
});

describe('machine text', () => {
  const cases = [
    { name: 'directive brackets opening', text: 'see [[PROPOSE', machine: true },
    { name: 'directive brackets closing', text: 'done]] now', machine: true },
    { name: 'a dotted lower-case id', text: 'use fs.list here', machine: true },
    { name: 'a key=value pair', text: 'with depth=2', machine: true },
    { name: 'a snake_case word', text: 'it is read_only', machine: true },
    { name: 'a name:path target', text: 'look in canon:ui', machine: true },
    { name: 'an absolute path', text: 'open /etc/hosts', machine: true },
    { name: 'a path under home', text: 'open ~/notes', machine: true },
    { name: 'a long shell flag', text: 'push it --force', machine: true },
    { name: 'a short shell flag', text: 'list -la', machine: true },
    { name: 'a receipt id', text: 'see rcpt-0af39c', machine: true },
    { name: 'plain words', text: 'To see what changed in the interface since Monday.', machine: false },
    { name: 'a hyphenated word and a dash', text: 'A well-known file - nothing more', machine: false },
    { name: 'a sentence with a colon', text: 'Note: the build is slow', machine: false },
    { name: 'not text', text: undefined, machine: false },
  ];
  for (const c of cases) {
    it(`${c.name}: ${c.machine ? 'machine text' : 'words'}`, () => assert.equal(Words.isMachineText(c.text), c.machine, c.name));
  }
});

describe('describing a directive', () => {
  const hover = (plan) => `${plan}. ${PROPOSE_HOVER}`;
  const cases = [
    {
      name: 'the proposal to look through canon',
      directive: { verb: 'PROPOSE', args: { action: 'fs.list', target: 'canon:ui', risk: 'read_only' } },
      shown: { text: 'Look through ui in canon · read only', title: 'Look through ui in canon · read only. ' + PROPOSE_HOVER },
    },
    {
      name: 'a why holding a shell flag gives way to the plan',
      directive: { verb: 'PROPOSE', args: { action: 'service.restart', target: 'svc:nginx', risk: 'service_control', why: 'restart with --force' } },
      shown: { text: 'Restart nginx · controls a service', title: hover('Restart nginx · controls a service') },
    },
    {
      name: 'a why in plain words is shown',
      directive: { verb: 'ASK', args: { action: 'git.log', target: 'repo:selka', why: 'to see what changed since Monday' } },
      shown: { text: 'To see what changed since Monday', title: 'Read the history of selka.' },
    },
    {
      name: 'an action alone',
      directive: { verb: 'NOTE', args: { action: 'web.search' } },
      shown: { text: 'Search the web for', title: 'Search the web for.' },
    },
    {
      name: 'a target alone, no verb',
      directive: { args: { target: 'notes/report.pdf' } },
      shown: { text: 'The report file', title: hover('The report file') },
    },
    {
      name: 'an unknown action id',
      directive: { verb: 'PROPOSE', args: { action: 'ops.rotate_keys', target: 'host:vault', risk: 'destructive' } },
      shown: { text: 'Rotate keys vault · deletes or overwrites', title: hover('Rotate keys vault · deletes or overwrites') },
    },
    {
      name: 'a plan that would carry machine text, and a machine why',
      directive: { verb: 'PROPOSE', args: { action: 'fs.read', target: 'x', risk: 'some.level', why: '[[PROPOSE fs.read]]' } },
      shown: { text: 'Something for your yes', title: PROPOSE_HOVER },
    },
    { name: 'nothing at all', directive: null, shown: { text: 'Something for your yes', title: PROPOSE_HOVER } },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const shown = Words.describe(c.directive);
      assert.ok(Object.isFrozen(shown), c.name);
      assert.deepEqual(plain(shown), c.shown, c.name);
    });
  }
});
