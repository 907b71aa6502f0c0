#!/usr/bin/env node
'use strict';
// The page lint: the rules every change to the UI's documents must keep.
//
//   node tests/ui/lint/page-lint.js [ui dir]
//
// In all three documents (index.html, selka-core-face.html, approval.html): every id
// is unique, no script is inline, no element has an event-handler attribute, there is
// no <style> element. In the main page: the sheets and scripts stand in their fixed
// order, the six stage views start hidden and inert, the only inline styles are the
// micro bars', and every element a script of the page looks up exists. The frame's
// policy and integrity digest and the retired approval stub keep their fixed form.
//
// Files the page references but that are not in the folder yet are not errors when
// another area provides them: they are listed with their owner, so the list shows
// what is still to come. Exit status 1 when any rule is broken.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const { parseHtml, matchesCompound } = require('./html.js');
const manifest = require('./main-page-manifest.js');

const FRAME_POLICY = "default-src 'none'; img-src 'self'; script-src 'self'; style-src 'self'; connect-src 'none'";
const APPROVAL_TEXT = 'Decisions now appear in the main Selka app\u2019s right pane.';
const IDREF_ATTRIBUTES = ['for', 'aria-controls', 'aria-labelledby', 'aria-describedby'];

function defaultUiDir() {
  return process.env.SELKA_UI_DIR
    ? path.resolve(process.env.SELKA_UI_DIR)
    : path.resolve(__dirname, '..', '..', '..', 'ui');
}

function sha256Base64(bytes) {
  return crypto.createHash('sha256').update(bytes).digest('base64');
}

function findAll(document, predicate) {
  return Array.from(document.descendants()).filter(predicate);
}

// ---- Rules for any of the UI's documents -------------------------------------------

function lintDocument(name, parsed, errors) {
  const report = (line, message) => errors.push({ file: name, line, message });
  for (const problem of parsed.problems) report(problem.line, problem.message);
  if (!parsed.doctype || !/^<!doctype html>$/i.test(parsed.doctype)) report(1, 'must start with <!doctype html>');

  const seen = new Map();
  for (const element of parsed.document.descendants()) {
    const id = element.get('id');
    if (id !== null) {
      if (seen.has(id)) report(element.line, `id "${id}" is used again (first on line ${seen.get(id)})`);
      else seen.set(id, element.line);
    }
    for (const attribute of element.attributes) {
      if (/^on/i.test(attribute.name)) report(element.line, `<${element.name}> has the event-handler attribute ${attribute.name}`);
    }
    if (element.name === 'style') report(element.line, '<style> element: styles belong in the sheets');
    if (element.name === 'script') {
      if (!element.has('src')) report(element.line, 'inline script: scripts are files loaded by src');
      else if (element.text.trim() !== '') report(element.line, 'script with src also holds inline text');
    }
    if (element.name === 'a' && /^\s*javascript:/i.test(element.get('href') || '')) {
      report(element.line, 'javascript: link');
    }
  }
  return seen;
}

// ---- The main page ------------------------------------------------------------------

function lintMainPage(uiDir, errors, absent) {
  const file = 'index.html';
  const source = fs.readFileSync(path.join(uiDir, file), 'utf8');
  const parsed = parseHtml(source);
  const report = (line, message) => errors.push({ file, line, message });
  const ids = lintDocument(file, parsed, errors);
  const all = Array.from(parsed.document.descendants());

  const html = parsed.document.elements.find((element) => element.name === 'html');
  if (!html || html.get('lang') !== 'en') report(1, 'the root element must be <html lang="en">');
  const head = html && html.elements.find((element) => element.name === 'head');
  const body = html && html.elements.find((element) => element.name === 'body');
  if (!head || !body) {
    report(1, 'the page needs a head and a body');
    return;
  }

  // Head: charset, viewport, title, then the load order.
  const [charset, viewport, title] = head.elements;
  if (!charset || charset.name !== 'meta' || (charset.get('charset') || '').toLowerCase() !== 'utf-8') {
    report(head.line, 'the head must open with <meta charset="utf-8">');
  }
  if (!viewport || viewport.get('name') !== 'viewport' || viewport.get('content') !== 'width=device-width, initial-scale=1') {
    report(head.line, 'the second head element must be the viewport meta');
  }
  if (!title || title.name !== 'title' || title.text !== 'ORMIN.SELKA') report(head.line, 'the third head element must be <title>ORMIN.SELKA</title>');
  if (findAll(parsed.document, (element) => element.name === 'meta' && element.has('http-equiv')).length > 0) {
    report(head.line, 'the page carries no policy meta element: its policy comes with the response');
  }

  // The expected sequence of head and body loads.
  const sheets = manifest.SHEETS.map((sheet) => sheet.file);
  const scripts = manifest.SCRIPTS.map((script) => script.file);
  const expectedHead = [
    `sheet ${sheets[0]}`,
    ...scripts.slice(0, manifest.HEAD_SCRIPT_COUNT).map((src) => `script ${src}`),
    ...sheets.slice(1, manifest.ICONS_AFTER_SHEET).map((href) => `sheet ${href}`),
    ...manifest.ICON_LINKS.map((link) => `link ${link.rel} ${link.href}${link.type ? ` ${link.type}` : ''}`),
    ...sheets.slice(manifest.ICONS_AFTER_SHEET).map((href) => `sheet ${href}`),
  ];
  const describeLoad = (element) => {
    if (element.name === 'script') return `script ${element.get('src')}`;
    const rel = element.get('rel');
    if (rel === 'stylesheet') return `sheet ${element.get('href')}`;
    return `link ${rel} ${element.get('href')}${element.has('type') ? ` ${element.get('type')}` : ''}`;
  };
  const headLoads = head.elements.slice(3).map((element) => ({ element, text: describeLoad(element) }));
  compareSequence(report, 'head', headLoads, expectedHead);

  // Body: the bar, the banner, three overlay roots, main, then the scripts J7 on.
  const bodyElements = body.elements;
  const mainIndex = bodyElements.findIndex((element) => element.name === 'main');
  if (mainIndex === -1) {
    report(body.line, 'the body has no <main>');
  } else {
    const expectedBody = scripts.slice(manifest.HEAD_SCRIPT_COUNT).map((src) => `script ${src}`);
    const after = bodyElements.slice(mainIndex + 1).map((element) => ({ element, text: describeLoad(element) }));
    compareSequence(report, 'end of the body', after, expectedBody);
    const before = bodyElements.slice(0, mainIndex);
    const expectedBefore = ['header.bar', '#preview-banner', '#selka-core-root', '#selka-onboarding-root', '#selka-welcome-home-root'];
    const actualBefore = before.map((element) => (element.get('id') ? `#${element.get('id')}` : `${element.name}.${element.classes().join('.')}`));
    if (actualBefore.join(' ') !== expectedBefore.join(' ')) {
      report(body.line, `the body must open with ${expectedBefore.join(', ')}; found ${actualBefore.join(', ')}`);
    }
  }
  for (const script of findAll(parsed.document, (element) => element.name === 'script')) {
    const extra = script.attributes.filter((attribute) => attribute.name !== 'src').map((attribute) => attribute.name);
    if (extra.length > 0) report(script.line, `script ${script.get('src')} must be a plain classic script (has ${extra.join(', ')})`);
  }
  const loadsInBody = findAll(body, (element) => element.name === 'link');
  for (const link of loadsInBody) report(link.line, `<link> in the body: ${link.get('href')}`);

  // The six stage views: in order, all hidden and inert.
  const stage = all.find((element) => element.get('id') === 'stage');
  if (!stage || stage.name !== 'main') {
    report(body.line, 'main must carry id "stage"');
  } else {
    const views = stage.elements.map((element) => element.get('id'));
    if (views.join(' ') !== manifest.STAGE_VIEWS.join(' ')) {
      report(stage.line, `the stage must hold ${manifest.STAGE_VIEWS.join(', ')} in this order; found ${views.join(', ')}`);
    }
    for (const view of stage.elements) {
      if (view.name !== 'section') report(view.line, `stage view ${view.get('id')} must be a <section>`);
      if (!view.has('hidden') || !view.has('inert')) report(view.line, `stage view ${view.get('id')} must start hidden and inert`);
    }
  }

  // Inline styling: the six micro bars and nothing else.
  const styled = all.filter((element) => element.has('style'));
  const styles = styled.map((element) => element.get('style').replace(/\s+/g, ''));
  const microBars = styled.every((element) => element.name === 'i' && element.parent && element.parent.classes().includes('micro-bars'));
  if (!microBars || styles.join(' ') !== manifest.MICRO_BAR_STYLES.join(' ')) {
    report(styled[0] ? styled[0].line : body.line, `the only style attributes are the micro bars' ${manifest.MICRO_BAR_STYLES.join(', ')}; found ${styles.join(', ') || 'none'}`);
  }

  // References between elements.
  for (const element of all) {
    for (const attribute of IDREF_ATTRIBUTES) {
      const value = element.get(attribute);
      if (value === null) continue;
      for (const target of value.split(/\s+/).filter(Boolean)) {
        if (!ids.has(target) && !manifest.IDREF_WITHOUT_TARGET.includes(target)) {
          report(element.line, `${attribute}="${target}" names no element of the page`);
        }
      }
    }
  }

  // Every element a script of the page looks up.
  for (const [script, wanted] of Object.entries(manifest.PAGE_ELEMENTS)) {
    for (const selector of wanted) {
      const found = /^[\w-]+$/.test(selector) ? ids.has(selector) : all.some((element) => matchesCompound(element, selector));
      if (!found) report(1, `${script} looks up ${/^[\w-]+$/.test(selector) ? `#${selector}` : selector}, which the page does not hold`);
    }
  }
  for (const script of manifest.SCRIPTS) {
    const scriptPath = path.join(uiDir, script.file);
    if (!fs.existsSync(scriptPath)) continue;
    const text = fs.readFileSync(scriptPath, 'utf8');
    for (const id of idsLookedUpIn(text)) {
      if (!ids.has(id) && !manifest.SCRIPT_IDS_WITHOUT_ELEMENT.includes(id)) report(1, `${script.file} looks up #${id}, which the page does not hold`);
    }
  }

  // Referenced files: present, or listed as still to come from their owner.
  const referenced = [
    ...manifest.SHEETS.map((sheet) => ({ file: sheet.file, kind: 'sheet', owner: sheet.owner, page: sheet.page })),
    ...manifest.SCRIPTS.map((script) => ({ file: script.file, kind: 'script', owner: script.owner, page: false })),
    ...manifest.ICON_LINKS.map((link) => ({ file: link.href, kind: 'icon', page: true })),
  ];
  for (const element of all) {
    if (element.name === 'img') referenced.push({ file: element.get('src'), kind: 'image', page: true });
  }
  for (const entry of referenced) {
    if (fs.existsSync(path.join(uiDir, entry.file))) continue;
    if (entry.page) report(1, `${entry.file} is referenced but missing, and the page itself provides it`);
    else absent.push(entry);
  }
}

// Compares a list of {element, text} with the expected texts, reporting the first
// divergence (the rest would only repeat it).
function compareSequence(report, where, actual, expected) {
  const length = Math.max(actual.length, expected.length);
  for (let i = 0; i < length; i += 1) {
    const found = actual[i];
    if (!found || found.text !== expected[i]) {
      report(found ? found.element.line : 1, `${where}, position ${i + 1}: expected ${expected[i] || 'nothing more'}, found ${found ? found.text : 'nothing'}`);
      return;
    }
  }
}

// The ids a script names literally in getElementById or an id selector.
function idsLookedUpIn(text) {
  const found = new Set();
  for (const match of text.matchAll(/getElementById\(\s*(['"])([\w-]+)\1\s*\)/g)) found.add(match[2]);
  for (const match of text.matchAll(/querySelector(?:All)?\(\s*(['"])#([\w-]+)\1\s*\)/g)) found.add(match[2]);
  return found;
}

// ---- The particle-face frame -------------------------------------------------------

function lintFacePage(uiDir, errors, absent) {
  const file = 'selka-core-face.html';
  const parsed = parseHtml(fs.readFileSync(path.join(uiDir, file), 'utf8'));
  const report = (line, message) => errors.push({ file, line, message });
  lintDocument(file, parsed, errors);
  const all = Array.from(parsed.document.descendants());
  const policies = all.filter((element) => element.name === 'meta' && (element.get('http-equiv') || '').toLowerCase() === 'content-security-policy');
  if (policies.length !== 1 || policies[0].get('content') !== FRAME_POLICY) {
    report(policies[0] ? policies[0].line : 1, `the frame needs exactly one policy meta element: "${FRAME_POLICY}"`);
  }
  const scripts = all.filter((element) => element.name === 'script');
  if (scripts.length !== 1 || scripts[0].get('src') !== 'selka-home-face.js') {
    report(1, 'the frame loads exactly one script, selka-home-face.js');
    return;
  }
  const integrity = scripts[0].get('integrity') || '';
  if (!/^sha256-[A-Za-z0-9+/]{43}=$/.test(integrity)) report(scripts[0].line, 'the face script needs an integrity digest of the form sha256-<base64>');
  const facePath = path.join(uiDir, 'selka-home-face.js');
  if (fs.existsSync(facePath)) {
    const expected = `sha256-${sha256Base64(fs.readFileSync(facePath))}`;
    if (integrity !== expected) report(scripts[0].line, `the face script's integrity must be "${expected}"`);
  } else {
    absent.push({ file: 'selka-home-face.js', kind: 'script (frame)', owner: manifest.SCRIPTS.find((s) => s.file === 'selka-home-face.js').owner });
  }
  for (const element of all.filter((e) => e.name === 'html' || e.name === 'body')) {
    if (!element.classes().includes('scs-frame-body')) report(element.line, `<${element.name}> must carry class scs-frame-body`);
  }
}

// ---- The retired approval stub -------------------------------------------------------

function lintApprovalPage(uiDir, errors) {
  const file = 'approval.html';
  const parsed = parseHtml(fs.readFileSync(path.join(uiDir, file), 'utf8'));
  const report = (line, message) => errors.push({ file, line, message });
  lintDocument(file, parsed, errors);
  const all = Array.from(parsed.document.descendants());
  for (const element of all) {
    if (element.name === 'script' || element.name === 'link' || element.name === 'meta') {
      report(element.line, `the retired stub holds no <${element.name}>`);
    }
  }
  const title = all.find((element) => element.name === 'title');
  if (!title || title.text !== 'Selka') report(1, 'the stub\'s title is "Selka"');
  const body = all.find((element) => element.name === 'body');
  const paragraphs = body ? body.elements : [];
  if (paragraphs.length !== 1 || paragraphs[0].name !== 'p' || paragraphs[0].text !== APPROVAL_TEXT) {
    report(body ? body.line : 1, `the stub's body is one paragraph: "${APPROVAL_TEXT}"`);
  }
}

// ---- Entry points ---------------------------------------------------------------------------

function lintUi(uiDir = defaultUiDir()) {
  const errors = [];
  const absent = [];
  lintMainPage(uiDir, errors, absent);
  lintFacePage(uiDir, errors, absent);
  lintApprovalPage(uiDir, errors);
  return { errors, absent };
}

function formatAbsent(absent) {
  const lines = [];
  const bySubsystem = new Map();
  for (const entry of absent) {
    const key = `${entry.owner.subsystem} ${entry.owner.name}`;
    if (!bySubsystem.has(key)) bySubsystem.set(key, []);
    bySubsystem.get(key).push(entry);
  }
  const keys = Array.from(bySubsystem.keys()).sort((a, b) => parseInt(a, 10) - parseInt(b, 10));
  for (const key of keys) {
    lines.push(`  subsystem ${key}:`);
    for (const entry of bySubsystem.get(key)) lines.push(`    ${entry.kind.padEnd(14)} ${entry.file} (${entry.owner.area})`);
  }
  return lines.join('\n');
}

function main(argv) {
  const uiDir = path.resolve(argv[0] || defaultUiDir());
  const { errors, absent } = lintUi(uiDir);
  for (const error of errors) process.stderr.write(`${error.file}:${error.line}: ${error.message}\n`);
  if (absent.length > 0) {
    process.stdout.write(`page-lint: ${absent.length} referenced files are still to come from their areas:\n${formatAbsent(absent)}\n`);
  }
  process.stdout.write(`page-lint: ${errors.length === 0 ? 'the UI documents keep every rule' : `${errors.length} problems`}\n`);
  return errors.length === 0 ? 0 : 1;
}

if (require.main === module) process.exitCode = main(process.argv.slice(2));

module.exports = { lintUi, formatAbsent, idsLookedUpIn, FRAME_POLICY };
