#!/usr/bin/env node
'use strict';
// Collects the UI catalogue: every line the language layer would look up, in the page
// as Chromium shows it through the test harness.
//
//   node tools/i18n/collect.js            rewrites tools/i18n/catalogue.json
//   node tools/i18n/collect.js --check    exits 1 when the page shows a line the
//                                         catalogue lacks (names each)
//
// The layer itself decides what is a line: the real packs are held back, the page is
// shown in a language whose only pack is one rule that marks every line it is asked
// about, and whatever shows up marked (at load, or later while a scene drives the
// views) is a line of the catalogue. So the catalogue can never disagree with the
// layer's own skip rules: text under `data-i18n-skip`, typed text, the wordmark and
// lines without a Latin letter are left out exactly as the layer leaves them alone.

const fs = require('node:fs');
const path = require('node:path');

const { writeAtomically } = require('../lib/generated_script.js');
const { normaliseLine } = require('./generate.js');

const REPO_ROOT = path.resolve(__dirname, '..', '..');
const CATALOGUE = path.join(__dirname, 'catalogue.json');

// A private-use character no UI line contains.
const MARK = '\uE000';
const COLLECTING_LANGUAGE = 'zh';
// Anywhere in a line: a view may build one line from another it read back translated.
const MARKS = /\uE000/g;

// The scenes the catalogue is harvested from: a page, the commands its calls meet,
// and what to do once it has loaded. Views that write lines of their own add the scenes
// that show them.
const LOCAL_MANOR = 'http://127.0.0.1:7433';
const status = (conn, extra = {}) => () => ({ client: { channel: 'sprig' }, conn, drafts: [], ...extra });
const click = (page, selector) => page.click(selector);
const answered = (page) => page.waitForFunction(() => document.getElementById('btn-ask').disabled === false);

// Answers a command with each of `replies` in turn, the last one from then on.
function inTurn(...replies) {
  let next = 0;
  return () => {
    const reply = replies[Math.min(next, replies.length - 1)];
    next += 1;
    if (reply instanceof Error) throw reply;
    return reply;
  };
}

// The local profile view in each state it words: refused, not yet allowed, allowed with
// a reading of every kind and a collection, allowed with nothing read, and its forms'
// refusals and the weather and clocks hints.
function localProfileScenes() {
  const fixture = require(path.join(REPO_ROOT, 'tests', 'ui', 'lib', 'life-profile-fixture.js'));
  const full = () => {
    const given = fixture.answer();
    const profile = given.data.profile;
    profile.place = fixture.fact('place', { country: '', postal: '', label: '', latitude: null, longitude: null });
    profile.family = [fixture.fact('f', { name: 'Bea', relation: 'sister' })];
    profile.interests = [fixture.fact('i', { topic: 'chess', label: '' })];
    profile.payments = fixture.payments(1);
    profile.events = [fixture.fact('e', { title: 'Talk', start: '2026-03-01' })];
    profile.projects = [fixture.fact('p', { title: 'Shed', status: 'IDEA' })];
    profile.timezones = [fixture.fact('t', { zone: 'Asia/Tokyo', country: 'JP', label: 'Tokyo' })];
    for (let n = 0; n < 101; n += 1) given.data.sources.push(fixture.source(`more${n}`, `More ${n}`, false));
    return given;
  };
  const empty = () => {
    const given = fixture.answer();
    given.data.profile.name = null;
    given.data.last_refresh = null;
    return given;
  };
  const idle = (page) =>
    page.waitForFunction(() => document.querySelector('#selka-profile-home .slp button:not(:disabled)') !== null);
  const submit = (page, selector, values) =>
    page.evaluate(([where, given]) => {
      const form = document.querySelector(where);
      form.querySelectorAll('input').forEach((input, index) => { input.value = given[index] || ''; });
      form.requestSubmit();
    }, [selector, values]);
  return [
    { name: 'the local profile view unavailable', path: '/index.html', commands: {}, act: async () => {} },
    {
      name: 'the local profile view before reading is allowed',
      path: '/index.html',
      commands: { selka_local_profile: () => fixture.answer({ permission: 'UNSET' }) },
      act: idle,
    },
    {
      name: 'the local profile view allowed with nothing read',
      path: '/index.html',
      commands: { selka_local_profile: empty },
      act: idle,
    },
    {
      name: 'the local profile view with readings, its forms and its hints',
      path: '/index.html',
      commands: { selka_local_profile: full },
      act: async (page) => {
        await idle(page);
        await page.evaluate(() => document.querySelectorAll('.slp details').forEach((item) => { item.open = true; }));
        const noted = (selector, words) =>
          page.waitForFunction(([where, text]) => document.querySelector(where).textContent === text, [selector, `${MARK}${words}`]);
        const clockNote = '#selka-profile-clocks .slp-clock-edit .slp-note';
        const clockCases = [
          [['Nowhere/Else', ''], 'Use a valid IANA time zone and a two-letter country code.'],
          [['Asia/Tokyo', 'JP'], null],
          [['Asia/Tokyo', 'JP'], 'That time zone is already shown.'],
        ];
        for (const [values, words] of clockCases) {
          await submit(page, '#selka-profile-clocks .slp-form', values);
          if (words) await noted(clockNote, words);
        }
        await page.evaluate(() => {
          const list = JSON.stringify(Intl.supportedValuesOf('timeZone').slice(0, 12).map((zone) => ({ zone, country: '', label: zone })));
          localStorage.setItem('selka.profile.clocks.v1', list);
        });
        await page.reload({ waitUntil: 'load' });
        await idle(page);
        await submit(page, '#selka-profile-clocks .slp-form', ['Europe/Oslo', '']);
        await submit(page, '#selka-profile-home .slp-form', ['relative/path']);
        await noted('#selka-profile-home .slp-error span', 'Choose an absolute local path.');
        await page.evaluate(() => document.querySelector('#selka-profile-clocks .slp-clocks > .slp-button').click());
        await page.evaluate(() => document.querySelector('#selka-profile-home .slp > .slp-button:last-of-type').click());
        await page.evaluate(() => document.querySelector('#selka-profile-home .slp-actions .slp-button').click());
        await idle(page);
      },
    },
  ];
}

// The work tools' views: the commit strip and the repository cards with their lines of
// counts and times, and the Office card in each of its states.
// The recovered-mail reader opened from the top bar: each failure code it words (and a
// code it does not know), then a native side serving items: an absent and an empty list,
// a page of every state and variant, an item read in full, an export held open, one
// confirmed and one that cannot be.
function recoveredMailScenes() {
  const fx = require(path.join(REPO_ROOT, 'tests', 'ui', 'lib', 'recovered-mail-fixture.js'));
  const settled = (page) =>
    page.waitForFunction(() => {
      const host = document.getElementById('view-recovered-mail');
      return host.querySelector('.recovered-mail-heading') !== null && host.querySelector('.recovered-mail-busy') === null;
    });
  // By place, not by label: the labels read in the collecting language here.
  const press = (page, selector, index = 0) =>
    page.evaluate(([where, at]) => document.querySelectorAll(`#view-recovered-mail ${where}`)[at].click(), [selector, index]);
  const refresh = async (page) => {
    await press(page, '.recovered-mail-controls button', 1);
    await settled(page);
  };
  const failures = ['RECOVERED_CUSTODY_HELD', 'CORE_SETUP_INCOMPLETE', 'RECOVERED_PLATFORM_HELD', 'RECOVERED_VIEW_CHANGED', 'RECOVERED_OTHER'];
  const serve = fx.serving(45);
  let lists = 0;
  let exports = 0;
  let release = null;
  const serving = async (args) => {
    const { request } = args;
    if (request.action === 'list') {
      lists += 1;
      if (lists === 1) return fx.listAnswer({ total: 0, status: 'ABSENT' });
      if (lists === 2) return fx.listAnswer({ total: 0 });
    }
    if (request.action === 'export') {
      exports += 1;
      if (exports === 1) await new Promise((resolve) => { release = resolve; });
      if (exports === 2) return fx.failure('RECOVERED_CUSTODY_HELD', 'Held.');
    }
    // An outgoing item with every kind of addressee.
    if (request.action === 'read') return fx.readAnswer(0, { historical_cc: ['cc@example.org'] }, request.expected_view);
    return serve(args);
  };
  return [
    {
      name: 'the recovered-mail reader meeting each failure',
      path: '/index.html',
      commands: { selka_recovered_mail: inTurn(...failures.map((code) => fx.failure(code, 'Held.'))) },
      act: async (page) => {
        await page.click('#selka-open-recovered-mail');
        await settled(page);
        for (let n = 1; n < failures.length; n += 1) await refresh(page);
      },
    },
    {
      name: 'the recovered-mail reader serving items',
      path: '/index.html',
      commands: { selka_recovered_mail: serving },
      act: async (page) => {
        lists = 0;
        exports = 0;
        await page.click('#selka-open-recovered-mail');
        await settled(page);
        await refresh(page);
        await refresh(page);
        await press(page, '.recovered-mail-item', 0);
        await settled(page);
        await page.evaluate(() => { document.querySelector('#view-recovered-mail details').open = true; });
        await press(page, '.recovered-mail-actions button', 0);
        await page.waitForFunction(() => document.querySelector('#view-recovered-mail .recovered-mail-busy') !== null);
        while (release === null) await new Promise((resolve) => setTimeout(resolve, 10));
        release();
        await settled(page);
        await press(page, '.recovered-mail-actions button', 1);
        await settled(page);
      },
    },
  ];
}

function workToolsScenes() {
  const nowS = Math.floor(Date.now() / 1000);
  const commit = (subject, at) => ({ subject, repo: 'alpha', hash: 'a1b2c3d4e5f6', author: 'Ada', at });
  const times = [nowS - 10, nowS - 600, nowS - 7200, nowS - 5 * 86400, nowS - 60 * 86400, nowS - 800 * 86400];
  const commits = { schema: 'ormin.selka.commits.v1', repos: 2, failed: 1, commits: times.map((at, i) => commit(i ? `change ${i}` : '', at)) };
  const projects = { schema: 'ormin.selka.project_explorer.v1', failed: 0, projects: [
    { repo: 'alpha', branch: 'main', latest: nowS - 600, commits: [commit('', nowS - 600)] },
    { repo: 'beta', branch: null, latest: 0, commits: [] },
  ] };
  const verified = { schema: 'SELKA_OFFICE_LOCAL_V1', libreoffice: { launch_verified: true, installed: false }, microsoft: { launch_verified: true }, defaults: {} };
  const show = async (page, state = 'live') => {
    await page.evaluate(() => {
      for (const view of document.querySelectorAll('#stage > section')) view.hidden = view.id !== 'view-realm';
      document.getElementById('commits-panel').closest('details').open = true;
      document.getElementById('context-work').click();
      document.querySelector('#nav-work [data-menu="work-projects"]').click();
    });
    await page.waitForFunction((wanted) => document.getElementById('commits-panel').dataset.commitsState === wanted
      && document.getElementById('selka-project-explorer').dataset.pexState === wanted, state);
  };
  const officeRuns = async (page) => {
    // By place, not by label: the labels read in the collecting language here.
    const DEFAULTS = 3;
    const WRITER = 0;
    for (const label of [DEFAULTS, WRITER, WRITER, DEFAULTS]) {
      await page.waitForFunction(() => document.getElementById('selka-office').dataset.officeBusy === 'false');
      await page.evaluate((index) => {
        document.querySelectorAll('#selka-office button')[index].click();
      }, label);
    }
    await page.waitForFunction(() => document.getElementById('selka-office').dataset.officeBusy === 'false');
  };
  return [
    {
      name: 'the commit strip, the repository cards and the Office card with answers',
      path: '/index.html',
      commands: {
        selka_recent_commits: () => commits,
        selka_project_explorer: () => projects,
        selka_office: inTurn(verified, { applied: true }, verified, { requested: true }, { requested: false }, { applied: true }, { schema: 'other' }),
      },
      act: async (page) => {
        await show(page);
        await page.evaluate(() => {
          document.querySelector('#selka-project-explorer .pex-card[data-repo="beta"] .pex-toggle').click();
          document.querySelector('#commits-panel .commits-toggle').click();
        });
        await officeRuns(page);
      },
    },
    {
      name: 'the work tools in the synthetic preview',
      path: '/index.html?preview=a68',
      commands: {},
      act: async (page) => {
        await page.waitForFunction(() => document.getElementById('selka-office').dataset.officeBusy === 'false');
      },
    },
    {
      name: 'the Office card whose web choices cannot be checked',
      path: '/index.html',
      commands: { selka_office: () => ({ ...verified, microsoft: { launch_verified: false } }) },
      act: async (page) => {
        await page.waitForFunction(() => document.getElementById('selka-office').dataset.officeBusy === 'false');
      },
    },
    {
      name: 'the work tools refused and unavailable',
      path: '/index.html',
      commands: {
        selka_recent_commits: () => ({ schema: 'other' }),
        selka_project_explorer: () => ({ schema: 'other' }),
        selka_office: () => ({ schema: 'other' }),
      },
      act: (page) => show(page, 'unavailable'),
    },
  ];
}

// The onboarding dialog opened from "Your Selka": walked screen by screen over a scripted
// store and local profile (the replace choice, the interest and path refusals, the settle
// pause), then a finished record, a refused save and a record that cannot be read.
function onboardingScenes() {
  const fixture = require(path.join(REPO_ROOT, 'tests', 'ui', 'lib', 'onboarding-fixture.js'));
  const { reject } = require(path.join(REPO_ROOT, 'tests', 'ui', 'harness'));
  const source = (n, provider) => ({ id: `source-${n}`, provider, label: `Source ${n}` });
  const ready = {
    thinking: 'BOTH', human_intro: 'YES', interests: ['Chess'], sources: [source(1, 'Local'), source(2, 'OpenAI'), source(3, 'Google')],
    active_source_ids: ['source-1', 'source-2'], mail: [{ id: 'mail-1', address: 'a@b.co', kind: 'WORK' }], family: [{ name: 'Bea', relation: 'sister' }],
  };
  // `made` is given the world itself, for a scene that changes its answers on the way.
  const commands = (options, onboarding, made = () => {}) => {
    const world = fixture.scriptedWorld().reset(options);
    // Completed when the scene completes it, so the dialog pauses at settle (the page
    // runs on the machine's time: no scene hands it a clock).
    Object.defineProperty(world.store, 'completedAt', { get: () => Date.now() });
    made(world);
    return onboarding ? Object.assign({}, world.commands, { selka_onboarding: onboarding }) : world.commands;
  };
  // Buttons and fields by their words, which read marked in the collecting language.
  const press = (page, words) =>
    page.evaluate((text) => {
      const found = Array.from(document.querySelectorAll('#selka-onboarding-root button'))
        .find((button) => !button.disabled && button.textContent.replace(/\uE000/g, '').trim() === text);
      if (found) found.click();
      return Boolean(found);
    }, words);
  const submit = (page, form, value) =>
    page.evaluate(([selector, text]) => {
      const element = document.querySelector(`#selka-onboarding-root ${selector}`);
      element.querySelector('input').value = text;
      element.requestSubmit();
    }, [form, value]);
  const idle = (page) =>
    page.waitForFunction(() => document.getElementById('selka-onboarding-root').getAttribute('aria-busy') === 'false');
  const open = async (page) => {
    await page.evaluate(() => document.getElementById('selka-onboarding-open').click());
    await idle(page);
  };
  const screen = (page) => page.evaluate(() => document.querySelector('#selka-onboarding-root .sob-body').dataset.sub);
  // The walk to the review and the pause after it, in the pronouns given (else the
  // record's own); `more` also meets a source that is not there, then chooses one and
  // reads it again on the profile screen.
  const walk = (pronouns, more) => {
    let world = null;
    return {
      name: `the onboarding dialog walked screen by screen${pronouns ? ` for ${pronouns}` : ''}`,
      path: '/index.html',
      commands: commands({ preferences: pronouns ? { ...ready, pronouns } : ready }, undefined, (made) => { world = made; }),
      act: async (page) => {
        await open(page);
        for (let n = 0; n < 40; n += 1) {
          const sub = await screen(page);
          if (sub === 'I-04') await press(page, 'Source 3');
          if (sub === 'about') await submit(page, '.sob-interest-form', 'chess');
          if (sub === 'profile') {
            await press(page, 'Allow local profile');
            await idle(page);
            await submit(page, '.sob-path-form', 'relative');
            await idle(page);
            if (more) {
              world.profile.override = (request) => {
                if (request.op === 'select_source') throw reject('LOCAL_PROFILE_SOURCE_NOT_FOUND');
                world.profile.override = null;
                return world.profile.answer(request);
              };
              await submit(page, '.sob-path-form', '/nowhere/at/all');
              await page.waitForFunction(() => document.getElementById('selka-onboarding-root').textContent.includes('Nothing was found'));
              await idle(page);
              // Data to read again once a source is chosen.
              await submit(page, '.sob-path-form', '/home/notes');
              await idle(page);
              await press(page, 'Scrub selected local data');
              await idle(page);
            }
          }
          if (sub === 'review') break;
          await press(page, 'Continue');
          await idle(page);
        }
        await press(page, 'Save these local preferences');
        await idle(page);
      },
    };
  };
  return [
    walk(null, false),
    walk('SHE', true),
    walk('HE', false),
    {
      name: 'the onboarding dialog on a finished record and a refused save',
      path: '/index.html',
      commands: commands({ phase: 'welcome', sub: 'review', completed: true, completedAt: 1, preferences: { user_name: 'Robin' } }),
      act: async (page) => {
        await open(page);
        await press(page, 'Review preferences');
        await idle(page);
        await page.evaluate(() => window.__SELKA_SHELL__.invoke('selka_onboarding', {
          request: { op: 'save', expected_generation: 1, phase: 'mail', sub: 'main', preferences: {} },
        }));
        await press(page, 'Continue');
        await idle(page);
      },
    },
    {
      name: 'the onboarding dialog when its record cannot be read',
      path: '/index.html',
      commands: commands({}, () => { throw reject('ONBOARDING_STORE_CORRUPT'); }),
      act: open,
    },
  ];
}

// The family ledger on Life with every tab, form, kind of queue card and record, each
// failure it words and each busy line (the scripted native side answers a moment late,
// so the busy lines show), and the Today calendar card in each state it words.
// The mail area in the local mail view, through every notice and failure it words:
// each kind of mailbox answer, a full message and one that fails, an attachment saved and
// one held, a reply started, refused a view change, kept wrongly and rightly, restored,
// discarded and not, the Drafts view empty and failing, an account change and owner loss.
function postwellScenes() {
  const fx = require(path.join(REPO_ROOT, 'tests', 'ui', 'lib', 'postwell-fixture.js'));
  const { reject } = require(path.join(REPO_ROOT, 'tests', 'ui', 'harness'));
  const bytes = Buffer.from('plan');
  const part = fx.attachment(1, bytes);
  // Too large to save: its button is greyed with its size and the reason.
  const large = fx.attachment(2, bytes, { size: 6291456, read_available: false });
  const full = fx.fullMessage(1, fx.ACCOUNT, { attachments: [part, large] });
  const listed = () => [fx.preview(1, fx.ACCOUNT, { id: full.id }), fx.preview(2)];
  const complete = [fx.inventoryEntry(fx.ACCOUNT, { status: 'READY', coverage: { complete: true } })];
  let reply = null;
  let release = null;
  // Each answer is observed as it is given: the page runs on the machine's time.
  const mailAnswer = (options) => fx.mailAnswer(options);
  const answer = async ({ request }) => {
    const scripted = reply;
    if (scripted === 'gate') await new Promise((resolve) => { release = resolve; });
    if (typeof scripted === 'function') return scripted(request);
    if (request.action === 'message') return mailAnswer({ request, messages: [full] });
    if (request.action === 'attachment') return fx.attachmentAnswer(full, part, bytes);
    if (request.action === 'drafts') return fx.draftsAnswer([]);
    return mailAnswer({ request, messages: listed() });
  };
  const settled = (page) => page.waitForFunction(() => document.querySelector('.selka-postwell')?.getAttribute('aria-busy') === 'false');
  // By place, not by label: the labels read in the collecting language here.
  const press = async (page, selector, index = 0) => {
    await settled(page);
    await page.waitForFunction(([where, at]) => document.querySelectorAll(`.selka-postwell ${where}`).length > at, [selector, index]);
    await page.evaluate(([where, at]) => document.querySelectorAll(`.selka-postwell ${where}`)[at].click(), [selector, index]);
    await settled(page);
  };
  const toolbar = (page, index) => press(page, '.postwell-toolbar button', index);
  const refreshWith = async (page, scripted) => {
    reply = scripted;
    await toolbar(page, 1);
  };
  return [
    {
      name: 'the mail area through its notices and failures',
      path: '/index.html',
      commands: { selka_postwell: answer },
      act: async (page) => {
        reply = 'gate';
        await page.waitForFunction(() => !document.getElementById('btn-open-local-mail').disabled);
        await page.click('#btn-open-local-mail');
        await page.waitForFunction(() => document.querySelector('.selka-postwell .postwell-notice') !== null);
        while (release === null) await new Promise((resolve) => setTimeout(resolve, 10));
        reply = null;
        release();
        await settled(page);
        await refreshWith(page, () => mailAnswer({ status: 'HOLD', messages: [] }));
        await refreshWith(page, () => mailAnswer({ providerPaging: false, status: 'READY', inventory: complete, messages: listed() }));
        await refreshWith(page, () => mailAnswer({ providerPaging: false, messages: listed() }));
        await refreshWith(page, () => mailAnswer({ messages: Array.from({ length: 41 }, (_, n) => fx.preview(n)) }));
        // Pages that left one message out, then two.
        for (const count of [1, 2]) {
          const left = fx.inventoryEntry(fx.ACCOUNT, { coverage: { complete: false, message_count: 2, reason: 'BOUNDED_GMAIL_PREVIEWS_ONLY', passed_over: count } });
          await refreshWith(page, () => mailAnswer({ inventory: [left], messages: listed() }));
        }
        // A search that finds nothing, then the inbox again.
        await settled(page);
        await page.fill('.selka-postwell .postwell-search', 'nothing like this');
        reply = () => mailAnswer({ messages: [] });
        await page.evaluate(() => document.querySelector('.selka-postwell .postwell-toolbar').requestSubmit());
        await settled(page);
        await page.fill('.selka-postwell .postwell-search', '');
        await refreshWith(page, null);
        await press(page, '.postwell-row', 0);
        reply = () => ({ ok: false, code: 'POSTWELL_LOCAL_GMAIL_UNAVAILABLE' });
        await press(page, '.postwell-row', 1);
        reply = null;
        await press(page, '.postwell-row', 0);
        await press(page, '.postwell-attachments button', 0);
        reply = () => ({ ...fx.attachmentAnswer(full, part, bytes), generation: fx.NEXT_GENERATION });
        await press(page, '.postwell-attachments button', 0);
        reply = null;
        await press(page, '.postwell-reader > button:last-of-type', 0);
        await page.fill('.selka-postwell .postwell-reply', 'Thanks.');
        await press(page, '.postwell-folders button', 2);
        reply = () => fx.draftAnswer(fx.draftOf(full, { text: 'Changed.' }));
        await press(page, '.postwell-actions button', 0);
        reply = () => fx.draftAnswer(fx.draftOf(full, { text: 'Thanks.', subject: 'Re: Subject 1' }));
        await press(page, '.postwell-actions button', 0);
        reply = () => fx.draftsAnswer([fx.draftOf(full, { text: 'Thanks.', subject: 'Re: Subject 1' })]);
        await press(page, '.postwell-row', 1);
        await press(page, '.postwell-row', 0);
        await press(page, '.postwell-reader > button:last-of-type', 0);
        reply = () => ({ ok: false, code: 'POSTWELL_REQUEST_HELD' });
        await press(page, '.postwell-actions button', 1);
        reply = () => ({ ok: true, delivery_available: false, drafts_available: true });
        await press(page, '.postwell-actions button', 1);
        reply = null;
        await press(page, '.postwell-views button', 1);
        await press(page, '.postwell-views button', 0);
        reply = () => { throw reject('POSTWELL_REQUEST_HELD'); };
        await press(page, '.postwell-views button', 1);
        await press(page, '.postwell-views button', 0);
        await page.evaluate(() => document.dispatchEvent(new CustomEvent('selka:gmail-changed', { detail: { phase: 'started' } })));
        await page.waitForFunction(() => document.querySelector('.selka-postwell .postwell-notice') !== null);
        reply = () => { throw reject('POSTWELL_WINDOW_HIDDEN'); };
        await page.evaluate(() => document.dispatchEvent(new CustomEvent('selka:gmail-changed', { detail: { phase: 'settled' } })));
        await page.waitForFunction(() => document.querySelector('.selka-postwell .postwell-alert') !== null);
        await settled(page);
        reply = null;
      },
    },
  ];
}

// The account connections panel in the local mail view, through every line it words:
// checking, ready with none saved, the form's problem, a connect waiting, accounts of
// each category saved and connected, the disconnect confirmation, a change that fails,
// an unconfigured registration, a report of another shape, a cancel reply that cannot be
// verified, a change elsewhere and owner loss.
function gmailPanelScenes() {
  const fx = require(path.join(REPO_ROOT, 'tests', 'ui', 'lib', 'gmail-report-fixture.js'));
  const mail = require(path.join(REPO_ROOT, 'tests', 'ui', 'lib', 'postwell-fixture.js'));
  const { reject } = require(path.join(REPO_ROOT, 'tests', 'ui', 'harness'));
  const OWNER = 'owner@example.com';
  const waiting = () => fx.report({ flow: fx.flow(OWNER) });
  const accounts = () =>
    fx.report({
      accounts: [
        fx.account('work@example.com', { category: 'WORK' }),
        fx.account('home@example.com', { category: 'PERSONAL', state: 'SAVED' }),
        fx.account('private@example.com', { category: 'PRIVATE' }),
        fx.account('other@example.com', { category: 'OTHER', state: 'SAVED' }),
      ],
    });
  let reply = null;
  let release = null;
  const answer = async ({ request }) => {
    const scripted = reply;
    if (scripted === 'gate') await new Promise((resolve) => { release = resolve; });
    if (typeof scripted === 'function') return scripted(request);
    return fx.report();
  };
  const PANEL = '.postwell-local-connections .postwell-connect';
  // The panel's own time-out for one request.
  const REQUEST_TIMEOUT_MS = 25000;
  const idle = (page) =>
    page.waitForFunction((panel) => {
      const drawn = document.querySelector(panel);
      const view = document.querySelector('.selka-postwell');
      return drawn && drawn.getAttribute('aria-busy') === 'false' && view.getAttribute('aria-busy') === 'false';
    }, PANEL);
  // By place, not by label: the labels read in the collecting language here.
  const press = async (page, selector, index = 0) => {
    await idle(page);
    await page.evaluate(([where, at]) => document.querySelectorAll(where)[at].click(), [`${PANEL} ${selector}`, index]);
    await idle(page);
  };
  const refreshWith = async (page, scripted) => {
    reply = scripted;
    await press(page, '.postwell-connect-state > button', 0);
  };
  // Opens the mail view, whose panel's first request (the state read of the view's first
  // show) is held until `release`.
  const openHeld = async (page) => {
    release = null;
    await page.waitForFunction(() => !document.getElementById('btn-open-local-mail').disabled);
    reply = 'gate';
    await page.click('#btn-open-local-mail');
    await page.waitForFunction((panel) => document.querySelector(panel) !== null, PANEL);
    while (release === null) await new Promise((resolve) => setTimeout(resolve, 10));
  };
  return [
    {
      name: 'the account connections panel through its lines',
      path: '/index.html',
      commands: { selka_postwell: ({ request }) => mail.mailAnswer({ request }), selka_gmail: answer },
      act: async (page) => {
        await openHeld(page);
        reply = null;
        release();
        await idle(page);
        await press(page, 'form button[type="submit"]');
        await refreshWith(page, waiting);
        await refreshWith(page, accounts);
        await press(page, '.postwell-connection button', 0);
        reply = (request) => {
          if (request.action === 'disconnect') throw reject('Removal failed: see https://example.com/help');
          return accounts();
        };
        await press(page, '.postwell-connection button', 0);
        await refreshWith(page, () => fx.report({ state: 'NOT_CONFIGURED', message: 'Gmail app registration is not configured yet.' }));
        await refreshWith(page, () => ({ ...fx.report(), extra: true }));
        await refreshWith(page, waiting);
        reply = (request) => (request.action === 'cancel' ? { ...fx.cancelReply(), owner_state: 'GONE' } : waiting());
        await press(page, '.postwell-connect-state > button', 1);
        reply = null;
        // Another panel's change: this one forgets its report and waits until it settles.
        await page.evaluate(() => document.dispatchEvent(new CustomEvent('selka:gmail-changed', { detail: { phase: 'started' } })));
        await idle(page);
        await page.evaluate(() => document.dispatchEvent(new CustomEvent('selka:gmail-changed', { detail: { phase: 'settled' } })));
        await idle(page);
        await refreshWith(page, () => { throw reject('POSTWELL_OWNER_WINDOW_CHANGED'); });
        reply = null;
      },
    },
    {
      // The page's clock runs the request's time-out at once; the answer comes after it.
      name: 'the account connections panel when the native side does not answer in time',
      path: '/index.html',
      commands: { selka_postwell: ({ request }) => mail.mailAnswer({ request }), selka_gmail: answer },
      clock: true,
      act: async (page) => {
        await page.clock.install();
        await openHeld(page);
        await page.clock.fastForward(REQUEST_TIMEOUT_MS);
        await idle(page);
        reply = null;
        release();
      },
    },
  ];
}

// The outgoing editor of the mail area through every line it words: a new message with
// the file limits refused, a file staged, a draft kept, a review with its attachment
// abandoned and sent, unknown outcomes of each kind, a reply, a preserved editor, a
// forward with a shortened subject, a failed prepare, an account change, and the
// history with a saved draft exported and reopened and the earlier drafts recovered.
function postwellOutgoingScenes() {
  const fx = require(path.join(REPO_ROOT, 'tests', 'ui', 'lib', 'postwell-fixture.js'));
  const ox = require(path.join(REPO_ROOT, 'tests', 'ui', 'lib', 'postwell-outgoing-fixture.js'));
  const { reject } = require(path.join(REPO_ROOT, 'tests', 'ui', 'harness'));
  const part = fx.attachment(1, Buffer.from('plan'));
  const full = fx.fullMessage(1, fx.ACCOUNT, { attachments: [part] });
  const long = fx.fullMessage(2, fx.ACCOUNT, { subject: 'x'.repeat(510) });
  const inventory = [fx.inventoryEntry(fx.ACCOUNT), fx.inventoryEntry(fx.OTHER_ACCOUNT)];
  const saved = ox.savedDraft();
  const earlier = ox.legacyDraft(1);
  const blobs = [];
  let reply = null;
  let imported = false;
  let broken = false;
  // The page runs on the machine's time (no scene hands it a clock), and each answer is
  // made at the moment it is given: a loaded machine may spend minutes in this scene,
  // longer than a review lives or a mail answer stays fresh.
  const nowSeconds = () => Math.floor(Date.now() / 1000);
  const answer = async ({ request }) => {
    if (typeof reply === 'function') {
      const scripted = reply;
      reply = null;
      return scripted(request);
    }
    switch (request.action) {
      case 'outgoing_status':
        return ox.statusAnswer(broken ? [] : [ox.statusRow('SENT'), ox.statusRow('UNKNOWN')]);
      case 'outgoing_blob_import': {
        const made = ox.blobImportAnswer(request, part);
        blobs.push(made.blob);
        return made;
      }
      case 'outgoing_blob': {
        const made = ox.blobAnswer(request);
        blobs.push(made.blob);
        return made;
      }
      case 'outgoing_prepare':
        return ox.prepareAnswer(request, { blobs, nowSeconds: nowSeconds() });
      case 'outgoing_confirm':
        return ox.confirmAnswer(request);
      case 'outgoing_abandon':
        return ox.abandonAnswer(request);
      case 'outgoing_drafts':
        return ox.envelope('outgoing_drafts', { drafts: broken ? [] : [saved] });
      case 'outgoing_draft_read':
        return ox.envelope('outgoing_draft_read', { draft: saved });
      case 'outgoing_draft_export':
        return ox.exportAnswer('outgoing_draft_export', `draft-${saved.operation_id}.txt`, 'text/plain;charset=utf-8', saved.preview.body);
      case 'outgoing_legacy_drafts':
        if (broken) throw reject('POSTWELL_LEGACY_STORE_CORRUPT');
        if (!imported) throw reject('POSTWELL_LEGACY_IMPORT_REQUIRED');
        return ox.envelope('outgoing_legacy_drafts', { drafts: [earlier] });
      case 'outgoing_legacy_read':
        return ox.envelope('outgoing_legacy_read', { draft: earlier });
      case 'outgoing_legacy_export':
        return ox.exportAnswer('outgoing_legacy_export', `${earlier.draft_id}.json`, 'application/json', '{}');
      case 'outgoing_legacy_recovery_prepare':
        return ox.recoveryAnswer(nowSeconds());
      case 'outgoing_legacy_recovery_confirm':
        imported = true;
        return ox.envelope('outgoing_legacy_recovery_confirm', { imported: true });
      default:
        return fx.mailAnswer({ request, messages: [full, long], inventory, outgoing_available: true });
    }
  };
  const settled = (page) =>
    page.waitForFunction(() => [...document.querySelectorAll('.selka-postwell, .postwell-outgoing')].every((node) => node.getAttribute('aria-busy') === 'false'));
  // By place, not by label: the labels read in the collecting language here.
  const press = async (page, selector, index = 0) => {
    await page.evaluate(([where, at]) => {
      const found = document.querySelectorAll(where)[at];
      if (!found) throw new Error(`nothing at ${where} ${at}`);
      found.click();
    }, [selector, index]);
    await settled(page);
  };
  const action = (page, index) => press(page, '.postwell-outgoing-editor .postwell-actions button', index);
  const type = async (page, to, body) => {
    if (to !== null) await page.fill('.postwell-outgoing-to', to);
    await page.fill('.postwell-outgoing-body', body);
  };
  const files = (page, list) => page.setInputFiles('.postwell-outgoing-add', list).then(() => settled(page));
  const bytes = (name, size) => ({ name, mimeType: 'application/octet-stream', buffer: Buffer.alloc(size, 1) });
  const send = (page) => press(page, '.postwell-outgoing-send');
  return [
    {
      name: 'the outgoing editor through its lines',
      path: '/index.html',
      commands: { selka_postwell: answer },
      act: async (page) => {
        await page.waitForFunction(() => !document.getElementById('btn-open-local-mail').disabled);
        await page.click('#btn-open-local-mail');
        await page.waitForFunction(() => document.querySelectorAll('.selka-postwell .postwell-row').length === 2);
        await settled(page);
        await press(page, '.postwell-views button', 2);
        await type(page, 'friend@example.com', 'Hello.');
        await files(page, Array.from({ length: 17 }, (_, n) => bytes(`f${n}.bin`, 4)));
        await files(page, [bytes('big.bin', 5242881)]);
        await files(page, [1, 2, 3, 4].map((n) => bytes(`p${n}.bin`, 4194305)));
        await files(page, [bytes('plan.bin', 8)]);
        await action(page, 0);
        await action(page, 1);
        await action(page, 2);
        await send(page);
        await action(page, 2);
        for (const receipt of [{ durable: true }, { durable: false }]) {
          await type(page, 'friend@example.com', 'Again.');
          await action(page, 1);
          reply = (request) => ox.confirmAnswer(request, 'UNKNOWN', receipt);
          await send(page);
          await action(page, 2);
        }
        await type(page, 'friend@example.com', 'Once more.');
        await action(page, 1);
        reply = () => { throw reject('OUTGOING_CONFIRM_EXPIRED'); };
        await send(page);
        await action(page, 2);
        await type(page, 'friend@example.com', 'Full.');
        reply = () => { throw reject('POSTWELL_OUTGOING_JOURNAL_OPERATION_LIMIT'); };
        await action(page, 1);
        await action(page, 2);
        await type(page, 'nobody', 'Wrong.');
        await files(page, [bytes('late.bin', 8)]);
        await page.selectOption('.postwell-outgoing-from', fx.OTHER_ACCOUNT);
        await action(page, 1);
        await action(page, 2);
        await press(page, '.selka-postwell .postwell-row', 0);
        await press(page, '.selka-postwell .postwell-reader > button', 1);
        await press(page, '.postwell-outgoing-source-file button', 0);
        await type(page, null, 'Thanks.');
        await press(page, '.selka-postwell .postwell-row', 1);
        await press(page, '.selka-postwell .postwell-reader > button', 1);
        await action(page, 2);
        await press(page, '.selka-postwell .postwell-reader > button', 2);
        await action(page, 1);
        await page.evaluate(() => document.dispatchEvent(new CustomEvent('selka:gmail-changed', { detail: {} })));
        await settled(page);
        await press(page, '.selka-postwell .postwell-toolbar button', 1);
        await press(page, '.postwell-outgoing-top button', 0);
        await press(page, '.postwell-outgoing-import button', 0);
        await press(page, '.postwell-outgoing-import button', 0);
        await press(page, '.postwell-outgoing-drafts .postwell-row', 0);
        await press(page, '.postwell-outgoing-saved button', 1);
        await press(page, '.postwell-outgoing-saved button', 0);
        await action(page, 1);
        await press(page, '.postwell-outgoing-top button', 0);
        await press(page, '.postwell-outgoing-legacy .postwell-row', 0);
        await press(page, '.postwell-outgoing-saved button', 1);
        broken = true;
        await press(page, '.postwell-outgoing-top button', 0);
      },
    },
  ];
}

function familyScenes() {
  const state = (generation) => ({
    schema: 'ormin.selka.family.v1',
    generation,
    accounts: [
      { id: 'a1', name: 'Home', address: 'home@example.org', provider: 'Gmail', category: 'PERSONAL', connection_status: 'SAVED_PREFERENCE' },
      { id: 'a2', address: 'work@example.org', provider: 'Other', category: 'WORK', readiness: { reason: 'Admitted.' } },
    ],
    interests: [
      { id: 'i1', topic: 'boats', label: 'Boats', status: 'LEARNED', provenance: [{ evidence: 'Sailing news', sender: 's@example.org', account_id: 'a1', message_id: 'm1', message_revision: 2, body_sha256: 'ab', scope: 'INBOX' }, { sender: 'x@example.org' }] },
      { id: 'i2', topic: 'tea', label: 'Tea' },
    ],
    projects: [
      { id: 'p1', title: 'Boat', next_step: 'Sand it', status: 'ACTIVE', interest_ids: ['i1', 'gone'], product_ids: ['pr1'] },
      { id: 'p2', title: 'Shelf', next_step: '', status: 'IDEA', interest_ids: [], product_ids: [] },
    ],
    queue: [
      { id: 'q1', action: 'WRITE_EMAIL', status: 'AWAITING_REVIEW', approval_token: 't', message_id: 'm1', review_plan: { action: 'WRITE_EMAIL', account_id: 'a1', message_id: 'm1', source: { mailbox: 'INBOX' }, payload: { recipient: 'r@example.org', subject: 'S', text: 'D', target: 'Sent' } } },
      { id: 'q2', action: 'JUNK', status: 'APPROVED_NEEDS_CONNECTOR', retry_available: true, execution_status: 'HOLD', last_code: { code: 1 }, payload: {} },
      { id: 'q3', action: 'FILE_MEMORY', status: 'COMPLETED', last_code: 'DONE', payload: { title: 'T', text: 'x' }, receipt: { ok: true }, result: { saved: 1 } },
    ],
    products: [{ id: 'pr1', product_id: 'retired-capability', title: 'Old kettle', notes: 'Kept', information_url: 'https://shop.example/k', referral_url: 'https://shop.example/r' }],
    plugins: [{ id: 'retired-capability', status: 'SAVED' }, { id: 'older', status: 'DISABLED' }, { id: 'odd', status: 'PAUSED' }],
    memories: [{ id: 'mem', title: 'A memory' }],
    events: [{ id: 'e1', title: 'Dentist', start: '2026-12-15T09:30:00Z', end: '2026-12-15T10:00:00Z', notes: 'Bring card' }],
    mobile: [],
    messages: [],
    policy: { auto_reply: true, auto_junk: false, auto_memory: false, calendar_sync: false, mobile_sync: false, reply_template: 'Thanks', blacklist: ['a@example.org'] },
  });
  let generation = 1;
  let step = 0;
  const later = (value) => new Promise((resolve) => setTimeout(() => resolve(value), 40));
  // Each op answers well once, then its failure kinds in turn.
  const family = async ({ request }) => {
    step += 1;
    if (request.op === 'get') return later({ ok: true, data: state(generation) });
    if (request.op === 'calendar_export') return later({ ok: true, calendar: { filename: 'selka-calendar.ics', content: 'BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n' } });
    if (request.op === 'mobile_export') return later({ ok: true, mobile: { filename: 'selka-care-handoff.json', content: '{}', integrity_sha256: 'ab' } });
    if (request.op === 'policy_put') return later({ ok: true, data: state((generation += 1)), policy_sync: { status: 'HOLD', reason: 'PROTOCOL' }, connector_hold: 'Held for review' });
    if (request.op === 'learn_mail') return later({ ok: false, error: 'Mail held' });
    if (request.op === 'account_remove') throw require(path.join(REPO_ROOT, 'tests', 'ui', 'harness')).reject('FAMILY_STALE_GENERATION');
    return later({ ok: true, data: state((generation += 1)) });
  };
  const ledger = (page, script, arg) => page.evaluate(script, arg);
  const idle = (page) => page.waitForFunction(() => document.getElementById('selka-family-ledger').getAttribute('aria-busy') === 'false');
  const tab = async (page, name) => {
    await ledger(page, (which) => document.querySelector(`#selka-family-ledger .ormin-family-tabs [data-tab="${which}"]`).click(), name);
    await idle(page);
  };
  // The n-th button under `selector` in the ledger, by place: the labels read marked.
  const press = async (page, selector, index = 0) => {
    await ledger(page, ([where, at]) => document.querySelectorAll(`#selka-family-ledger ${where}`)[at].click(), [selector, index]);
    await idle(page);
  };
  const choose = async (page, form, value) => {
    await ledger(page, ([which, chosen]) => {
      const select = document.querySelector(`#selka-family-ledger form[data-form="${which}"] select`);
      select.value = chosen;
      select.dispatchEvent(new Event('change', { bubbles: true }));
    }, [form, value]);
  };
  const submit = async (page, form) => {
    await ledger(page, (which) => document.querySelector(`#selka-family-ledger form[data-form="${which}"]`).requestSubmit(), form);
    await idle(page);
  };
  return [
    {
      name: 'the family ledger on every tab, its forms, queue, records and failures',
      path: '/index.html',
      commands: { selka_family: family },
      act: async (page) => {
        await page.evaluate(() => document.querySelector('[data-selka-destination="life"]').click());
        await page.waitForFunction(() => document.querySelector('#selka-family-ledger .ormin-family-header') !== null);
        await idle(page);
        await press(page, '.ormin-family-card .ormin-family-actions button', 0);
        await press(page, '.ormin-family-tab > .ormin-family-button', 0);
        await submit(page, 'account');
        await press(page, '.ormin-family-card .ormin-family-actions button', 1);
        await tab(page, 'mail');
        for (const action of ['WRITE_EMAIL', 'AUTO_REPLY', 'JUNK', 'BLACKLIST', 'FILE_MEMORY', 'CALENDAR_EVENT', 'MOBILE_SYNC']) await choose(page, 'queue', action);
        await submit(page, 'queue');
        await submit(page, 'policy');
        await press(page, '.ormin-family-tab > .ormin-family-actions button', 1);
        await press(page, '.ormin-family-queue [data-item="q1"] .ormin-family-actions button', 0);
        await press(page, '.ormin-family-queue [data-item="q2"] .ormin-family-actions button', 0);
        await press(page, '.ormin-family-queue [data-item="q2"] .ormin-family-actions button', 1);
        await ledger(page, () => document.querySelectorAll('#selka-family-ledger details').forEach((fold) => { fold.open = true; }));
        await tab(page, 'interests');
        await press(page, '.ormin-family-card .ormin-family-actions button', 0);
        await submit(page, 'interest');
        await press(page, '.ormin-family-card .ormin-family-actions button', 2);
        await press(page, '.ormin-family-card .ormin-family-actions button', 0);
        await submit(page, 'project');
        await press(page, '.ormin-family-tab > .ormin-family-card .ormin-family-actions button', 1);
        await tab(page, 'projects');
        await press(page, '.ormin-family-card .ormin-family-actions button', 0);
        await tab(page, 'products');
        await press(page, '.ormin-family-card > .ormin-family-button', 0);
        await tab(page, 'care');
        for (const action of ['FILE_MEMORY', 'MOBILE_SYNC', 'CALENDAR_EVENT']) await choose(page, 'local', action);
        await ledger(page, () => {
          const form = document.querySelector('#selka-family-ledger form[data-form="local"]');
          for (const input of form.querySelectorAll('input')) input.value = input.type === 'datetime-local' ? 'x' : 'T';
          for (const input of form.querySelectorAll('input')) input.dispatchEvent(new Event('input', { bubbles: true }));
          form.noValidate = true;
          form.requestSubmit();
        });
        await idle(page);
        for (let n = 0; n < 5; n += 1) await press(page, '.ormin-family-care > .ormin-family-actions button', n);
        await ledger(page, () => document.querySelectorAll('#selka-family-ledger details').forEach((fold) => { fold.open = true; }));
      },
    },
    {
      name: 'the family ledger with every collection empty',
      path: '/index.html',
      commands: { selka_family: () => ({ ok: true, data: { ...state(1), accounts: [], interests: [], projects: [], queue: [], products: [], plugins: [], memories: [], events: [] } }) },
      act: async (page) => {
        await page.evaluate(() => document.querySelector('[data-selka-destination="life"]').click());
        await page.waitForFunction(() => document.querySelector('#selka-family-ledger .ormin-family-header') !== null);
        await idle(page);
        for (const name of ['mail', 'interests', 'projects', 'products', 'care']) {
          await tab(page, name);
          await ledger(page, () => document.querySelectorAll('#selka-family-ledger details').forEach((fold) => { fold.open = true; }));
        }
      },
    },
    {
      name: 'the family ledger without its service, with unsupported data, and the Today card in each state',
      path: '/index.html',
      commands: { selka_family: () => ({ ok: true, data: { schema: 'ormin.selka.family.v1', generation: -1 } }) },
      act: async (page) => {
        await page.evaluate(() => document.querySelector('[data-selka-destination="life"]').click());
        await page.waitForFunction(() => document.querySelector('#selka-family-ledger .ormin-family-header') !== null);
        await idle(page);
        await tab(page, 'mail');
        await page.evaluate(() => {
          const host = document.createElement('div');
          document.body.append(host);
          window.SelkaFamily.mountFamily(host, { compact: true });
        });
        const update = (ready, rows, label) =>
          page.evaluate(([availability, items, first]) => {
            const C = window.SelkaCalendar;
            C.update(C.fromSources({ availability }, [{ label: first, items }, { label: 'Stale', items: [] }]));
          }, [ready, rows, label]);
        await update('STALE', [], '1 reminder');
        await update('READY', [{ title: 'Call', due_at: Math.floor(Date.now() / 1000) }, { title: 'Loose', kind: '' }], '2 reminders');
        await update('READY', [], 'None verified');
        await page.evaluate(() => {
          const C = window.SelkaCalendar;
          C.update(C.fromSources({ availability: 'READY' }, [{ label: 'None verified', items: [] }]));
        });
      },
    },
  ];
}

// A scene that sets the page's clock says so (`clock: true`) and runs in a browser of its
// own (runScenes), so every scene runs on the same clock whichever scenes ran before it.
const SCENES = [
  ...coreSetupScenes(),
  { name: 'the main page at load, with no native side', path: '/index.html', commands: {}, act: async () => {} },
  {
    name: 'a link the desktop could not open',
    path: '/index.html',
    commands: {},
    act: async (page) => {
      await page.evaluate(() => window.dispatchEvent(new CustomEvent('selka-shell-event', {
        detail: { event: 'link-not-opened', payload: { uri: 'https://example.org/a-link' } },
      })));
      await page.waitForSelector('#selka-link-notice:not([hidden])');
    },
  },
  {
    name: 'a conversation search that matches nothing',
    path: '/index.html',
    commands: {},
    act: (page) =>
      page.evaluate(() => {
        const search = document.getElementById('thread-search');
        search.value = 'nothing like this';
        search.dispatchEvent(new Event('input', { bubbles: true }));
      }),
  },
  {
    name: 'the pairing screen and each answer of the Manor',
    path: '/index.html',
    commands: {
      app_state: status('Unpaired'),
      ask_manor: inTurn(
        { ok: false, conn: 'Offline' },
        { ok: false, error: 'TWIN_LOCAL_MANOR_REQUIRED' },
        { ok: false, error: 'CORE_SETUP_INCOMPLETE' },
        { ok: false },
      ),
    },
    act: async (page) => {
      await click(page, '#btn-ask');
      await click(page, '#btn-local-manor');
      for (let i = 0; i < 4; i += 1) {
        await click(page, '#btn-ask');
        await answered(page);
      }
    },
  },
  (() => {
    // The code expires only once the scene has seen Copy code's answers: a loaded machine
    // may take longer than one question of the wait to get there.
    let expired = false;
    return {
      name: 'the approval wait and Copy code',
      path: '/index.html',
      commands: {
        app_state: status('Pairing', { approval_code: '123456', manor_url: LOCAL_MANOR }),
        poll_pairing: () => (expired ? { ok: false, error: 'PAIRING_EXPIRED' } : { ok: true, conn: 'Pairing' }),
        open_cairn_approval: inTurn({ ok: false }, { ok: true }),
      },
      act: async (page) => {
        // Lines show marked here: wait for the words, wherever the mark sits.
        const message = (text) => page.waitForFunction((shown) => document.getElementById('pair-problem').textContent.includes(shown), text);
        await click(page, '#btn-copy-code');
        await message("your Manor's approval window could not open.");
        await click(page, '#btn-copy-code');
        await message('Code copied.');
        await page.evaluate(() => {
          document.getElementById('pair-code').textContent = '123';
        });
        await click(page, '#btn-copy-code');
        await message('Ask the Manor for a fresh six-digit code.');
        // The next question of the wait finds the code expired.
        expired = true;
        await page.waitForFunction(() => document.getElementById('pair-wait').hidden);
      },
    };
  })(),
  { name: 'a pairing without its code', path: '/index.html', commands: { app_state: status('Pairing') }, act: async () => {} },
  { name: 'a revoked device', path: '/index.html', commands: { app_state: status('Revoked') }, act: async () => {} },
  { name: 'a pairing to repair', path: '/index.html', commands: { app_state: status('RepairRequired') }, act: async () => {} },
  {
    name: 'the realm and its contexts',
    path: '/index.html',
    commands: { app_state: status('Connected') },
    act: async (page) => {
      for (const context of ['home', 'work', 'life', 'selka', 'today']) {
        await page.evaluate((id) => document.getElementById(id).click(), `context-${context}`);
      }
    },
  },
  {
    name: 'the owner stop, the zoom and the folded left pane',
    path: '/index.html',
    commands: { ormin_kill_ready: () => true, ormin_kill: () => ({ confirmed: true, route: 'app' }) },
    act: async (page) => {
      await page.waitForFunction(() => document.getElementById('selka-kill').getAttribute('data-installed') === 'true');
      await page.evaluate(() => document.getElementById('selka-kill').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })));
      await page.waitForFunction(() => document.getElementById('selka-kill-status').textContent.includes('Hold again'));
      await page.evaluate(() => {
        window.SelkaShortcuts.mount(document);
        document.dispatchEvent(new KeyboardEvent('keydown', { key: '=', ctrlKey: true, bubbles: true }));
        document.getElementById('selka-left-toggle').click();
      });
    },
  },
  { name: 'the design preview', path: '/index.html?preview=a68', commands: {}, act: async () => {} },
  {
    // The engine mounted on the rail's orb and fed as the page controller feeds it, its
    // caption written where the controller writes it, then the orb's caption layer. The
    // layer reads a line once its batch of changes is done, so each step waits for its
    // line to show marked.
    name: "the orb's presence captions and its caption layer",
    path: '/index.html',
    commands: {},
    act: async (page) => {
      await page.evaluate(() => {
        const caption = document.getElementById('presence-caption');
        const engine = window.SelkaConsciousness.mount(document.getElementById('selka-orb'));
        engine.onChange((shown) => {
          caption.textContent = shown.caption;
        });
        let seq = 0;
        const feed = (type, extra) => engine.feed({ seq: (seq += 1), type, ...extra });
        window.__presenceSteps = [
          () => feed('think'), () => feed('read'), () => feed('tool.running'), () => feed('idle'),
          () => feed('receipt', { receipt: 'r-1' }), () => feed('refused'), () => feed('error'),
          () => feed('subagent.spawned', { id: 'h1' }), () => feed('subagent.finished', { id: 'h1', ok: true }),
          () => feed('subagent.spawned', { id: 'h2' }), () => feed('subagent.finished', { id: 'h2', ok: false }),
          () => feed('waiting_human'), () => engine.signalLost(), () => engine.link(false), () => engine.link(true),
          () => feed('think'), () => engine.link(false), () => engine.link(true), () => engine.setSession('collector'),
        ];
      });
      const stepCount = await page.evaluate(() => window.__presenceSteps.length);
      for (let step = 0; step < stepCount; step += 1) {
        await page.evaluate((at) => window.__presenceSteps[at](), step);
        await page.waitForFunction((mark) => document.getElementById('presence-caption').textContent.startsWith(mark), MARK);
      }
      const layerSteps = [{ state: 'waiting' }, { state: 'working' }, { state: 'waiting', settle: true }];
      await page.evaluate(() => {
        const orb = document.getElementById('selka-orb');
        window.__presenceLayer = window.SelkaPresenceWork.mount({ canvas: orb, caption: document.getElementById('presence-caption') });
      });
      for (const next of layerSteps) {
        await page.evaluate((asked) => window.__presenceLayer.set(asked), next);
        // The orb's name is composed from the layer's caption, which shows marked.
        await page.waitForFunction(
          (mark) => (document.getElementById('selka-orb').getAttribute('aria-label') || '').includes(mark),
          MARK,
        );
      }
    },
  },
  { name: 'the design preview', path: '/index.html?preview=a68', commands: {}, act: async () => {} },
  {
    // The engine mounted on the rail's orb and fed as the page controller feeds it, its
    // caption written where the controller writes it, then the orb's caption layer.
    name: "the orb's presence captions and its caption layer",
    path: '/index.html',
    commands: {},
    act: async (page) => {
      await page.evaluate(() => {
        const orb = document.getElementById('selka-orb');
        const caption = document.getElementById('presence-caption');
        const engine = window.SelkaConsciousness.mount(orb);
        engine.onChange((shown) => {
          caption.textContent = shown.caption;
        });
        const events = [
          ['think'], ['read'], ['tool.running'], ['idle'], ['receipt', { receipt: 'r-1' }], ['refused'], ['error'],
          ['subagent.spawned', { id: 'h1' }], ['subagent.finished', { id: 'h1', ok: true }],
          ['subagent.spawned', { id: 'h2' }], ['subagent.finished', { id: 'h2', ok: false }], ['waiting_human'],
        ];
        events.forEach(([type, extra], i) => engine.feed({ seq: i + 1, type, ...extra }));
        engine.signalLost();
        engine.link(false);
        engine.link(true);
        engine.feed({ seq: 100, type: 'think' });
        engine.link(false);
        engine.link(true);
        engine.setSession('collector');
        engine.restoreApproval();
        const layer = window.SelkaPresenceWork.mount({ canvas: orb, caption });
        layer.set({ state: 'working' });
        layer.set({ state: 'waiting', settle: true });
        layer.destroy();
        const plain = window.SelkaPresenceWork.mount({ canvas: orb, caption });
        plain.set({ state: 'waiting' });
        plain.set({ state: 'rest' });
      });
    },
  },
  ...realmScenes(),
  ...greetingScenes(),
  ...homeIntelligenceScenes(),
  ...historyScenes(),
  ...approvalScenes(),
  ...localProfileScenes(),
  ...workToolsScenes(),
  ...onboardingScenes(),
  ...moduleMapScenes(),
  ...weatherCardScenes(),
  ...moduleSlotScenes(),
  ...routingPanelScenes(),
  ...draftsScenes(),
  ...recoveredMailScenes(),
  ...familyScenes(),
  ...postwellScenes(),
  ...gmailPanelScenes(),
  ...postwellOutgoingScenes(),
];

// The conversation history controls as the page controller mounts them, over a small
// archive whose newest conversation is five parts long: the position line in each form,
// a finalized conversation read to its fourth part, and a read that fails.
function historyScenes() {
  const tests = path.join(REPO_ROOT, 'tests', 'ui');
  const { makeArchive, recordsCommands } = require(path.join(tests, 'fixtures', 'records-archive-fixture.js'));
  const { reject } = require(path.join(tests, 'harness'));
  const archive = makeArchive({ count: 3, longBytes: 4 * 65536 + 100 });
  const press = (page, selector) => page.evaluate((where) => document.querySelector(where).click(), selector);
  const pressPart = (page, words) =>
    page.evaluate((text) => [...document.querySelectorAll('#thread .records-file-more')].find((b) => b.textContent.includes(text)).click(), words);
  const shows = (page, selector, words) =>
    page.waitForFunction(([where, text]) => (document.querySelector(where)?.textContent || '').includes(text), [selector, words]);
  const parts = (page, count) => page.waitForFunction((n) => document.querySelectorAll('#thread .records-file-page').length === n, count);
  const refused = (how, command, reason, control, notice) => ({
    name: `the history controls meeting ${how}`,
    path: '/index.html',
    commands: {
      ...recordsCommands(archive),
      [command]: () => {
        throw reject(reason);
      },
    },
    act: async (page) => {
      await press(page, control);
      await shows(page, '#chat-history-notice', notice);
    },
  });
  return [
    {
      name: 'the history controls reading a finalized conversation part by part',
      path: '/index.html',
      commands: recordsCommands(archive),
      act: async (page) => {
        await shows(page, '#chat-history-position', 'index entries loaded');
        await press(page, '#chat-history-load');
        await shows(page, '#chat-history-position', 'finalized RECORDS files available');
        await press(page, '#chat-history-up');
        await parts(page, 1);
        for (const count of [2, 3, 3]) {
          await pressPart(page, 'Load next part');
          await shows(page, '#chat-history-controls[aria-busy="false"] ~ #thread', '');
          await parts(page, count);
        }
        await shows(page, '#thread', 'Load previous part');
        await press(page, '#chat-history-live');
        await shows(page, '#chat-history-position', 'finalized RECORDS files available');
      },
    },
    // A read that fails; an archive refused with the native side's own sentence for why,
    // which follows the notice.
    refused('a read that fails', 'selka_local_records_read', 'Record read failed.', '#chat-history-up', 'No neighboring file was opened.'),
    refused(
      'an archive refused with its reason',
      'selka_local_records_catalog',
      'RECORDS archive is unavailable. Configure an existing finalized local store.',
      '#chat-history-load',
      'RECORDS archive is unavailable.',
    ),
  ];
}

// The Home greeting at each time of day, without a name and with one, and the chrome
// mirroring what other views show: the Manor ready, a weather card on without a
// reading, and a verified commitment. A card with a reading is left out: the pill's
// title then carries the reading itself, which is no line of the page.
function greetingScenes() {
  const hours = [[3, 'night'], [9, 'morning'], [15, 'afternoon'], [20, 'evening']];
  const refuse = () => {
    throw require(path.join(REPO_ROOT, 'tests', 'ui', 'harness')).reject('The owner name is available only in the main Selka window.');
  };
  const greetings = hours.flatMap(([hour, words]) =>
    [['without a name', refuse], ['with a name', () => ({ display_name: 'Ada' })]].map(([how, answer]) => ({
      name: `the ${words} greeting ${how}`,
      path: '/index.html',
      commands: { selka_owner_display_name: answer },
      clock: true,
      act: async (page) => {
        const at = new Date();
        at.setHours(hour, 0, 0, 0);
        await page.clock.setFixedTime(at);
        await page.reload({ waitUntil: 'load' });
        await page.waitForFunction(
          ([mark, selector]) => (document.querySelector(selector) || { textContent: '' }).textContent.includes(mark),
          [MARK, answer === refuse ? '#lf-greet .solo' : '#lf-greet .lf-g-s'],
        );
      },
    })),
  );
  const loadingWeatherCard = () => {
    const card = document.createElement('section');
    card.className = 'lfw-card';
    card.setAttribute('data-lfw-state', 'loading');
    document.querySelector('[data-lf-weather-slot]').replaceChildren(card);
  };
  const mirrors = {
    name: 'the chrome mirroring the Manor, the weather card and the calendar',
    path: '/index.html',
    commands: {},
    act: async (page) => {
      await page.evaluate(() => {
        // As the realm writes a ready Manor: the line and its mark.
        const conn = document.getElementById('conn');
        conn.textContent = 'Manor ready';
        conn.setAttribute('data-selka-ready', 'true');
        document.dispatchEvent(new Event('visibilitychange'));
        const row = document.createElement('div');
        row.textContent = '09:00';
        document.getElementById('today-coming-up').append(row);
      });
      await page.waitForFunction(() => document.getElementById('lf-orb-label').textContent.endsWith('ONLINE'));
      await page.evaluate(loadingWeatherCard);
      await page.waitForFunction((mark) => document.getElementById('lf-glance-temp').textContent.startsWith(mark), MARK);
      await page.waitForFunction((mark) => document.getElementById('selka-next-label').textContent.startsWith(mark), MARK);
    },
  };
  return [...greetings, mirrors];
}

// The Home intelligence panel with a fresh desktop reading, a recorded project and a
// reported encryption root, then each notice of its explain button and each empty text.
// No native source feeds it, so the scene pushes what a source would.
function homeIntelligenceScenes() {
  const marked = (page, selector) =>
    page.waitForFunction(([where, mark]) => document.querySelector(where).textContent.startsWith(mark), [selector, MARK]);
  return [
    {
      name: 'the Home intelligence panel with a reading, a project and a reported root',
      path: '/index.html',
      commands: {},
      act: async (page) => {
        await page.evaluate(() => {
          const panel = window.SelkaHomeIntelligence.mount(document);
          const reading = (interfaces) => ({
            schema: 'ormin.selka.host-readings.v1', source: 'desktop', observed_at: Date.now(), cpu_percent: 20,
            memory: { used_bytes: 1, total_bytes: 2 }, network: { state: 'available', source: 'desktop', interfaces },
          });
          window.__shiReading = reading;
          panel.updateDesktop(reading([{ name: 'eth0', operstate: 'up', rx_bytes: 1, tx_bytes: 2, rx_bytes_per_second: null, tx_bytes_per_second: 3 }]));
          const project = { id: 'p-1', kind: 'project', title: 'Harbour', status: 'Active', source: 'Manor', freshness: 'today', updatedAt: 1 };
          panel.updateProjects({ timeline: [], comingUp: [], unavailable: [], recentWork: [project] });
          panel.updateProtection({ encryption_root: 'present', vault: 'locked' });
          document.querySelector('#selka-home-intelligence .shi-evidence').open = true;
        });
        await marked(page, '#selka-home-intelligence .shi-project .shi-note');
        const explainWith = async (hooks, reading) => {
          await page.evaluate(([given, fresh]) => {
            window.SelkaHomeIntelligence.mount(document).destroy();
            const asked = given === 'silent' ? { prepareQuestion: () => undefined } : {};
            const panel = window.SelkaHomeIntelligence.mount(document, asked);
            if (fresh) panel.updateDesktop(window.__shiReading([]));
            panel.updateProjects({ timeline: [], comingUp: [], unavailable: [], recentWork: [] });
            const explain = panel.root.querySelector('.shi-explain');
            explain.disabled = false;
            explain.click();
          }, [hooks, reading]);
          await marked(page, '#selka-home-intelligence .shi-notice');
        };
        await explainWith('none', true);
        await explainWith('silent', true);
        await explainWith('none', false);
        await marked(page, '#selka-home-intelligence .shi-projects');
      },
    },
  ];
}

// The decision pane and the needs rail: every kind of card and history row, a refused
// decline, an overlong note, more cards than the rail shows, a snooze, and the Quarry
// window opening and not.
function approvalScenes() {
  const now = Date.now() / 1000;
  const thread = `manor-journal-${'d'.repeat(64)}`;
  const list = () => ({ reminders: [], todos: [], alerts: [], projects: [] });
  const workspace = {
    ok: true,
    workspace: {
      schema: 'ormin.selka.desktop.workspace.v1', generation: 'journal-1', availability: 'READY', subscription_id: 'selka-desktop-local-v1',
      stream_seq: 1, journal_seq: 1, policy_version: 'selka-manor/v1', authorization_set_digest: 'ab12-cd34-ef56-0789',
      counts: { needs_you: 0 }, thread_heads: [{ id: thread, context: 'selka', title: 'Selka', updated_at: now, last_sequence: 1, message_count: 0 }],
      life: { home: list(), work: list() },
    },
  };
  const record = (id, payload, extra = {}) => ({ proposal_id: id, payload, payload_sha256: 'a'.repeat(64), ...extra });
  const risks = ['read_only', 'local_mutation', 'mutation', 'service_control', 'deployment', 'external_communication', 'destructive', ''];
  const proposals = [
    record('p-open', { action: 'archive', target: 'canon:ui', priority: 'high' }),
    record('p-closed', { action: 'archive', executable: false }, { payload_sha256: null }),
    record('p-plan', { authority_class: 'PLANNING_ONLY', executable: false }, { schema: 'ormin.selka.rc-proposal.v1', status: 'PLANNING_ONLY' }),
    ...risks.map((risk, i) => record(`p-risk-${i}`, { action: 'archive', risk, description: `Risk ${i}` })),
  ];
  const events = [
    { type: 'quarry.decision.committed', proposal_id: 'p-a', decision: 'approve', payload: { action: 'archive' } },
    { type: 'quarry.proposal.refused', proposal_id: 'p-b', decision: 'refuse', at: now, papa_note: 'later', payload_sha256: 'b'.repeat(64) },
    { type: 'desktop.route.consent', scope: 'forever', decision: 'refuse' },
    { type: 'desktop.route.consent', scope: 'forever', decision: 'approve' },
    { type: 'desktop.route.consent', scope: 'once', decision: 'approve' },
  ];
  const queue = { ok: true, events, queue: { schema: 'ormin.selka.desktop.open-proposals.v1', proposals } };
  const batch = { ok: true, conn: 'Connected', status: {}, subscription_id: 'selka-desktop-local-v1', head: 1, events: [] };
  return [
    {
      name: 'the decision pane and the needs rail with every kind of card',
      path: '/index.html',
      commands: {
        app_state: status('Connected'),
        workspace_snapshot: () => workspace,
        thread_page: () => ({ ok: true, page: { schema: 'ormin.selka.desktop.thread-page.v1', thread_id: thread, events: [], has_more: false } }),
        poll: () => batch,
        approval_state: () => queue,
        approval_decide: () => ({ ok: false }),
        open_quarry_approval: inTurn({ ok: false }, { ok: true }),
      },
      act: async (page) => {
        await page.waitForSelector('#decision-pane .ap-not-now');
        await page.waitForSelector('#rail-needs-you .nr-card');
        await page.click('#rail-needs-you .nr-more');
        await page.click('#rail-needs-you .nr-more');
        await page.click('#rail-needs-you .nr-card details summary');
        await page.click('#rail-needs-you .nr-review');
        await page.waitForSelector('#rail-needs-you .nr-note');
        await page.click('#rail-needs-you .nr-card:nth-of-type(2) .nr-review');
        await page.click('#rail-needs-you .nr-not-now');
        await page.waitForSelector('#rail-needs-you .nr-fold');
        await page.click('#rail-needs-you .nr-activity');
        await page.click('#rail-needs-you .nr-activity');
        await page.fill('#decision-pane .ap-note', 'x'.repeat(281));
        await page.click('#decision-pane .ap-not-now');
        await page.fill('#decision-pane .ap-note', '');
        // The overlong note's refusal may still stand: wait for the decline's own answer.
        const refused = await page.$eval('#decision-pane .ap-error', (error) => error.textContent);
        await page.click('#decision-pane .ap-not-now');
        await page.waitForFunction(
          (before) => {
            const now = document.querySelector('#decision-pane .ap-error').textContent;
            return now !== '' && now !== before;
          },
          refused,
        );
      },
    },
    {
      name: 'the needs rail while the queue is loading or unavailable',
      path: '/index.html',
      commands: {
        app_state: status('Connected'),
        workspace_snapshot: () => workspace,
        thread_page: () => ({ ok: true, page: { schema: 'ormin.selka.desktop.thread-page.v1', thread_id: thread, events: [], has_more: false } }),
        poll: inTurn({ ...batch, head: 2, events: [{ seq: 2, stream_seq: 2, thread_id: thread, type: 'quarry.proposal.created', proposal_id: 'p-e', payload: { action: 'archive' }, at: now }] }, batch),
        approval_state: () => ({ ok: false }),
      },
      act: async (page) => page.waitForSelector('#rail-needs-you[data-needs-status="unavailable"] .nr-card'),
    },
  ];
}

// The realm following the Manor: its boards, the conversation with its pages, and each
// answer of the poll the status line, the banner or an alarm speaks for.
function realmScenes() {
  const now = Date.now() / 1000;
  const thread = `manor-journal-${'c'.repeat(64)}`;
  const list = () => ({ reminders: [], todos: [], alerts: [], projects: [] });
  const item = (kind, id) => ({ id, kind, status: 'open', source: 'manor', freshness: 'fresh', privacy_class: 'private', updated_at: now, title: id });
  const workspace = (availability, life = { home: list(), work: list() }) => ({
    ok: true,
    workspace: {
      schema: 'ormin.selka.desktop.workspace.v1', generation: 'journal-4', availability, subscription_id: 'selka-desktop-local-v1',
      stream_seq: 4, journal_seq: 4, policy_version: 'selka-manor/v1', authorization_set_digest: 'ab12-cd34-ef56-0789',
      counts: { needs_you: 0 }, thread_heads: [{ id: thread, context: 'selka', title: 'Selka', updated_at: now, last_sequence: 4, message_count: 2 }], life,
    },
  });
  const event = (seq, type, extra) => ({ seq, stream_seq: seq, thread_id: thread, type, at: now - 100 + seq, ...extra });
  const history = [
    event(1, 'user.message.committed', { text: 'hello', at: now - 3 * 86400 }),
    event(2, 'quarry.decision.committed', { proposal_id: 'p-1', decision: 'approve', payload: { description: 'a plan' } }),
    event(3, 'quarry.proposal.refused', { proposal_id: 'p-2', decision: 'refuse', payload: { description: 'another plan' } }),
    event(4, 'selka.response.committed', { text: 'hi', reply_to: 1 }),
  ];
  const batch = (events, extra = {}) => ({ ok: true, conn: 'Connected', status: {}, subscription_id: 'selka-desktop-local-v1', head: 6, events, ...extra });
  const firstPage = { ok: true, page: { schema: 'ormin.selka.desktop.thread-page.v1', thread_id: thread, events: history, has_more: true } };
  // The first page, then a failure for "Load earlier".
  const realm = (extra) => ({ app_state: status('Connected'), thread_page: inTurn(firstPage, { ok: false }), ...extra });
  const shows = (page, id, text) =>
    page.waitForFunction(([where, shown]) => document.getElementById(where).textContent.includes(shown), [id, text]);
  const life = {
    home: { ...list(), reminders: [item('reminder', 'r-1')], todos: [item('todo', 't-1'), item('todo', 't-2')], alerts: [item('alert', 'a-1'), item('alert', 'a-2')] },
    work: list(),
  };
  return [
    {
      name: 'the realm with its boards and conversation, and the Manor away and back',
      path: '/index.html?context=selka',
      commands: realm({
        workspace_snapshot: () => workspace('READY', life),
        poll: inTurn(
          batch([event(5, 'user.message.committed', { text: 'more' })]),
          { ok: false, conn: 'Offline' },
          batch([event(7, 'user.message.committed', { text: 'gap' })]),
          { ok: false, conn: 'Degraded' },
          batch([], { subscription_id: 'another' }),
          batch([]),
        ),
      }),
      act: async (page) => {
        await shows(page, 'load-earlier', 'arlier');
        await page.evaluate(() => document.getElementById('load-earlier').click());
        await shows(page, 'conn', 'Manor offline');
        await shows(page, 'conn', 'held');
        await shows(page, 'conn', 'Manor degraded');
        await shows(page, 'conn', 'renewed');
        for (const context of ['home', 'work', 'life', 'today']) {
          await page.evaluate((id) => document.getElementById(id).click(), `context-${context}`);
        }
      },
    },
    {
      name: 'a stale workspace and the Manor answering with another key',
      path: '/index.html',
      commands: realm({ workspace_snapshot: () => workspace('STALE'), poll: inTurn(batch([]), { ok: false, conn: 'FakeManor', error: 'another key' }) }),
      act: async (page) => page.waitForFunction(() => document.body.dataset.selkaView === 'view-alarm'),
    },
    {
      name: 'an unavailable workspace and a device that needs repair',
      path: '/index.html',
      commands: realm({ workspace_snapshot: () => workspace('ERROR'), poll: inTurn(batch([]), { ok: false, conn: 'RepairRequired' }) }),
      act: async (page) => page.waitForFunction(() => document.body.dataset.selkaView === 'view-alarm'),
    },
    {
      name: 'a conversation of today with earlier pages',
      path: '/index.html?context=selka',
      commands: realm({
        workspace_snapshot: () => workspace('READY'),
        // Today's first page says "Earlier today" until the next page fails.
        thread_page: inTurn({ ...firstPage, page: { ...firstPage.page, events: history.slice(1) } }, { ok: false }),
        poll: () => batch([]),
      }),
      act: async (page) => shows(page, 'load-earlier', 'Retry'),
    },
    {
      name: 'no workspace, and a Manor that answers its status',
      path: '/index.html',
      commands: { app_state: status('Connected'), workspace_snapshot: () => ({ ok: false, error: 'no' }), poll: () => batch([]) },
      act: async (page) => shows(page, 'conn', 'Workspace not connected'),
    },
  ];
}

// The drafts outbox under the composer: a draft of each state with its buttons, a save
// that fails, a delivery whose draft the outbox no longer lists, a closed attempt
// refused through the page's routing client, a discard that fails and a paused one; the
// composer's words that cannot be read back nor kept.
function draftsScenes() {
  const { reject } = require(path.join(REPO_ROOT, 'tests', 'ui', 'harness'));
  const now = Math.floor(Date.now() / 1000);
  const thread = `manor-journal-${'d'.repeat(64)}`;
  const draft = (id, state, text) => ({ client_msg_id: id, saved_at: now, state, text });
  const listed = [
    draft('00000000000000a1', 'LOCAL_DRAFT_NOT_SENT', 'first'),
    draft('00000000000000a2', 'LEGACY_DELIVERY_UNKNOWN', 'second'),
    draft('00000000000000a3', 'PENDING_OUTCOME', 'third'),
  ];
  const list = () => ({ reminders: [], todos: [], alerts: [], projects: [] });
  const workspace = {
    schema: 'ormin.selka.desktop.workspace.v1', generation: 'journal-1', availability: 'READY', subscription_id: 'selka-desktop-local-v1',
    stream_seq: 1, journal_seq: 1, policy_version: 'selka-manor/v1', authorization_set_digest: 'ab12-cd34-ef56-0789', counts: { needs_you: 0 },
    thread_heads: [{ id: thread, context: 'selka', title: 'Selka', updated_at: now, last_sequence: 1, message_count: 0 }], life: { home: list(), work: list() },
  };
  const shows = (page, selector, text) =>
    page.waitForFunction(([where, shown]) => Array.from(document.querySelectorAll(where)).some((item) => item.textContent.includes(shown)), [selector, text]);
  const send = async (page, text) => {
    await page.evaluate((value) => {
      const input = document.getElementById('input');
      input.value = value;
      document.getElementById('composer').requestSubmit();
    }, text);
  };
  const press = (page, id, label) =>
    page.evaluate(([draftId, words]) => {
      const row = document.querySelector(`#drafts .draft[data-draft-id="${draftId}"]`);
      Array.from(row.querySelectorAll('button')).find((button) => button.textContent.replace(/\uE000/g, '').trim() === words).click();
    }, [id, label]);
  const refusal = { code: 'TURN_ATTEMPT_CLOSED', message: 'TURN_ATTEMPT_CLOSED', retry_allowed: false, outcome_ambiguous: false };
  return [
    {
      name: 'the drafts outbox under the composer',
      path: '/index.html?context=selka',
      commands: {
        app_state: status('Connected', { drafts: listed }),
        workspace_snapshot: () => ({ ok: true, workspace }),
        thread_page: () => ({ ok: true, page: { schema: 'ormin.selka.desktop.thread-page.v1', thread_id: thread, events: [], has_more: false } }),
        poll: () => ({ ok: true, conn: 'Connected', status: {}, subscription_id: 'selka-desktop-local-v1', head: 1, events: [] }),
        save_draft: inTurn({ ok: false }, { ok: true, drafts: [...listed, draft('00000000000000a4', 'LOCAL_DRAFT_NOT_SENT', 'fourth')] }),
        selka_turn_send: () => {
          throw reject(refusal);
        },
        discard_draft: () => ({ ok: false }),
        composer_text: () => ({ ok: false, error: 'CUSTODY_REFUSED:file-acl' }),
        keep_composer_text: inTurn({ ok: false, error: 'CUSTODY_REFUSED:file-kind' }),
      },
      act: async (page) => {
        await shows(page, '#drafts .draft', 'first');
        await shows(page, '#composer-keep-status', 'read back');
        await send(page, 'not saved');
        await shows(page, '#delivery-status', 'composer');
        await send(page, 'fourth');
        await shows(page, '#delivery-status', 'unavailable');
        await shows(page, '#composer-keep-status', 'could not be kept');
        await press(page, '00000000000000a1', 'Send / check status');
        await shows(page, '#drafts .draft-feedback', 'later queued');
        await press(page, '00000000000000a1', 'Discard');
        await shows(page, '#delivery-status', 'discarded');
      },
    },
  ];
}

// The routing panel as the page controller mounts it, read once per state it words: a
// route with consent in force and the Manor's receipts, a retry, a changed route, pending
// consent changes, the overrides, the reads that fail, and a request for a choice.
function routingPanelScenes() {
  const { reject } = require(path.join(REPO_ROOT, 'tests', 'ui', 'harness'));
  const route = { brain: 'QIM', provider: 'stand-in', model_id: 'model-a', route_generation: 'gen-1' };
  const manor = (lease = 'ACTIVE') => ({
    active_route: route, lease: { state: lease, lease_id: 'lease-1', started_at_utc: null, deadline_at_utc: null },
    target_brain: 'SONNET_5_5', target_available: true, guard_state: 'LIVE', flash_state: 'OFF', hands_state: 'CLOSED', model_id_verified: true,
  });
  const value = (extra) => ({
    manor_available: true, manor_state: manor(), current_consent: 'NONE', next_send_override: 'NONE', thread_id: null, thread_consent: 'NONE',
    consent_hold: false, pending_revocation: null, consent_retry_available: false, cloud_choices_enabled: true, ...extra,
  });
  const held = { consent_hold: true, current_consent: 'CONSENT_HOLD', cloud_choices_enabled: false };
  const receipt = { receipt_id: 'rcpt-1', receipt_type: 'ROUTE_DISPATCH_V1', journal_seq: 1 };
  const answer = (given, receipts = []) => () => ({ status: 'OK', value: given, manor_receipts: receipts, local_receipts: [], manor_state: given.manor_state });
  const refuse = (raw) => () => { throw reject({ message: raw.code, retry_allowed: false, outcome_ambiguous: false, ...raw }); };
  const reads = [
    answer(value({ current_consent: 'FOREVER', dispatch_outcome_unknown: true, model_route_mismatch: { expected_model_id: 'model-a', observed_model_id: 'model-b' } }), [receipt]),
    answer(value({ ...held, consent_retry_available: true })),
    answer(value({ thread_consent: 'ROUTE_CHANGED', pending_revocation: { scope: 'THIS_THREAD', thread_id: 't', expected_route: route, reason: 'GRANT_PENDING' } })),
    answer(value({ ...held, manor_state: manor('NONE'), pending_revocation: { scope: 'FOREVER', expected_route: route, reason: 'REVOKE_PENDING' } })),
    answer(value({ next_send_override: 'LOCAL_PRIVATE' })),
    answer(value({ ...held, next_send_override: 'ONCE' })),
    refuse({ code: 'ROUTE_STALE' }),
    refuse({ code: 'TURN_ATTEMPT_CLOSED' }),
    refuse({ code: 'TURN_OUTCOME_AMBIGUOUS', outcome_ambiguous: true }),
    answer(value({ dispatch_outcome_unknown: true }), [receipt]),
  ];
  let next = 0;
  return [
    {
      name: 'the routing panel in each state it words',
      path: '/index.html',
      commands: {
        app_state: status('Unpaired'),
        selka_routing_state_get: (args) => reads[Math.min(next++, reads.length - 1)](args),
      },
      act: async (page) => {
        await page.waitForFunction(() => window.SelkaRoutingPanel && window.SelkaRoutingPanel.mounted());
        await page.evaluate(() => window.SelkaRoutingPanel.setOpen(true));
        for (let i = 0; i < reads.length; i += 1) await page.evaluate(() => window.SelkaRoutingPanel.refresh({ force: true }));
        await page.evaluate(() => {
          window.SelkaRoutingPanel.requestChoice();
        });
      },
    },
  ];
}

// The weather card loaded by the module registry from a scripted list, with scripted
// weather answers: each state it words, its forecast dialog, and its settings sheet off
// (browsing, a search without a match, typed coordinates, a pick, the refusal) and on.
function weatherCardScenes() {
  const { moduleList, moduleRow } = require(path.join(REPO_ROOT, 'tests', 'ui', 'lib', 'module-map-fixture.js'));
  const payload = ['lf-gaz-core.js', 'lf-place-search.js', 'lf-weather.css', 'lf-weather.js'];
  const files = Object.fromEntries(payload.map((file) => [`payload/${file}`, 'b'.repeat(64)]));
  const list = () =>
    moduleList(moduleRow('selka.weather', 'b', { module_version: '1.2.1' }, { entrypoints: { ui: ['payload/lf-weather.css', 'payload/lf-weather.js'] }, files }));
  const now = Math.floor(Date.now() / 1000);
  const cond = { kind: 'rain', label: 'Rain', night: false };
  const at = (hours) => new Date(Date.now() + hours * 3600000).toISOString().slice(0, 16);
  const snapshot = {
    fetched_at: now - 86400 * 2, observed: at(0), temp: 4, cond, high: 6, low: -1,
    hours: [1, 2, 3].map((h) => ({ time: at(h), temp: 5, cond })),
    days: [1, 2, 3, 4, 5].map((d) => ({ date: at(d * 24).slice(0, 10), high: 6, low: 1, cond })),
  };
  const place = { label: 'Harbour', latitude: 52.52, longitude: 13.41, units: 'celsius' };
  const state = (extra) => () => ({ status: 'off', enabled: false, place: null, snapshot: null, last_attempt: null, next_attempt_at: null, now, ...extra });
  const on = (extra) => state({ enabled: true, place, last_error: null, ...extra });
  const cardIn = (page, status) => page.waitForFunction((s) => !!document.querySelector(`.lfw-card[data-lfw-state="${s}"]`), status);
  const press = (page, selector) => page.evaluate((s) => document.querySelector(s).click(), selector);
  const type = (page, name, value) =>
    page.evaluate(([n, v]) => {
      const field = document.querySelector(`.lfw-dialog[open] [name="${n}"]`);
      field.value = v;
      field.dispatchEvent(new Event('input', { bubbles: true }));
    }, [name, value]);
  const scene = (name, answer, act) => ({ name, path: '/index.html', commands: { selka_modules_list: list, selka_weather: answer }, act });
  return [
    scene('the weather card off and its settings sheet', state(), async (page) => {
      await cardIn(page, 'off');
      await press(page, '.lfw-card .lfw-turn-on');
      await page.evaluate(() => {
        document.querySelector('.lfw-dialog[open] .lfw-browse').open = true;
      });
      await page.waitForFunction(() => document.querySelectorAll('.lfw-dialog[open] .lfw-country option').length > 1);
      await page.evaluate(() => {
        const select = document.querySelector('.lfw-dialog[open] .lfw-country');
        select.value = 'DE';
        select.dispatchEvent(new Event('change', { bubbles: true }));
      });
      await page.waitForFunction(() => document.querySelectorAll('.lfw-dialog[open] .lfw-city option').length > 1);
      await type(page, 'place_find', 'qqzzqq');
      await page.waitForFunction(() => !!document.querySelector('.lfw-dialog[open] .lfw-sugg-empty'));
      await press(page, '.lfw-dialog[open] .lfw-save');
      await type(page, 'lat', '1');
      await type(page, 'lon', '2');
      await type(page, 'place_find', 'Berlin');
      await page.waitForFunction(() => !!document.querySelector('.lfw-dialog[open] .lfw-sugg [role="option"]'));
      await page.evaluate(() => document.querySelector('.lfw-dialog[open] .lfw-sugg [role="option"]').dispatchEvent(new MouseEvent('mousedown', { bubbles: true, cancelable: true })));
    }),
    scene('the weather card with a reading, its forecast and its settings sheet on', on({ status: 'ok', snapshot }), async (page) => {
      await cardIn(page, 'ok');
      await press(page, '.lfw-card .lfw-open');
      await press(page, '.lfw-dialog[open] .lfw-to-settings');
      await page.waitForFunction(() => !!document.querySelector('.lfw-dialog[open] .lfw-switch'));
    }),
    scene('the weather card with a last known reading', on({ status: 'last_known', snapshot, last_error: 'request' }), async (page) => {
      await cardIn(page, 'unavailable');
      await press(page, '.lfw-card .lfw-open');
    }),
    scene('the weather card waiting', on({ status: 'waiting', next_attempt_at: now + 600 }), (page) => cardIn(page, 'waiting')),
    scene('the weather card loading', on({ status: 'loading' }), (page) => page.waitForSelector('.lfw-card .lfw-note-title', { state: 'attached' })),
    scene('the weather card unavailable', on({ status: 'unavailable', last_error: 'response' }), (page) => cardIn(page, 'unavailable')),
  ];
}

// The module map, which no page script mounts: maps mounted side by side in containers
// of the scene's own, with scripted answers, so that every state, reason, lane and
// failure it words stands on the page at once.
function moduleMapScenes() {
  const { moduleRow, workEvent } = require(path.join(REPO_ROOT, 'tests', 'ui', 'lib', 'module-map-fixture.js'));
  const row = (name, digit, state, extra = {}) => moduleRow(`selka.${name}`, digit, { state, ...extra });
  const modules = [
    row('clocks', 'a', 'READY'),
    row('weather', 'b', 'READY', { health: 'RECOVERY_REQUIRED' }),
    row('alpha', 'c', 'AVAILABLE'), row('beta', 'd', 'VERIFIED'), row('gamma', 'e', 'PERMISSIONS'), row('delta', 'f', 'BOUND'),
    row('epsilon', '1', 'ACTIVE'), row('zeta', '2', 'QUIET'), row('eta', '3', 'DISCONNECTED'),
    row('theta', '4', 'SUMMONED', { manifest: undefined, module_version: undefined }),
  ];
  const work = workEvent;
  // [list answer (undefined: the call never ends), subscription refused, notes shown, hub source, hub events]
  const maps = [
    [{ modules }, false, true, 'manor', [work(1, 'op-1', 'STARTED'), work(2, 'op-2', 'STARTED'), work(3, 'op-2', 'SUCCEEDED'),
      work(4, 'op-3', 'STARTED'), work(5, 'op-3', 'FAILED'), work(6, 'op-4', 'STARTED'), work(7, 'op-4', 'CANCELLED')]],
    [{ modules: [modules[0], modules[0]] }, true, false, 'manor', [work(1, 'op-1', 'STARTED'), { stream_seq: 2, type: 'selka.waiting_human' }]],
    [{}, false, false, 'manor', [work(1, 'op-1', 'STARTED'), { stream_seq: 2, type: 'quarry.decision.committed' }]],
    [{ modules: [] }, false, false, '', []],
    [{ modules: [modules[0]] }, false, false, '', []],
    [undefined, false, false, '', []],
  ];
  return [
    {
      name: 'the module map in each of its states, mounted by the scene',
      path: '/index.html',
      commands: {},
      act: async (page) => {
        await page.evaluate(async (given) => {
          const shelf = document.createElement('div');
          document.body.append(shelf);
          for (const [answer, refused, notes, source, events] of given) {
            const container = document.createElement('div');
            shelf.append(container);
            const map = window.SelkaModuleSkyweave.mount(container, {
              invoke: () => (answer === undefined ? new Promise(() => {}) : Promise.resolve(answer)),
              listen: () => (refused ? Promise.reject(new Error('refused')) : Promise.resolve(() => {})),
            });
            if (answer !== undefined) await map.ready;
            map.setSource(source);
            for (const event of events) map.feedAccepted(event);
            if (notes) container.querySelector('.skw-notes-toggle').click();
          }
        }, maps);
        // Every line of every map marked by the layer before the collector sweeps.
        await page.waitForFunction((mark) => {
          const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
          for (let node = walker.nextNode(); node; node = walker.nextNode()) {
            const parent = node.parentElement;
            if (!parent.closest('.selka-module-skyweave') || parent.closest('[data-i18n-skip]') || !/[A-Za-z]/.test(node.data)) continue;
            if (!node.data.trimStart().startsWith(mark)) return false;
          }
          return document.querySelectorAll('.selka-module-skyweave').length === 6;
        }, MARK);
      },
    },
  ];
}

// The Home module slots through every status the registry controller words: rows in each
// state on slots the scene adds, a build that changes, a module that leaves the list, a
// repeated id, a list that is no list, and a refused recovery.
function moduleSlotScenes() {
  const { moduleList, moduleRow } = require(path.join(REPO_ROOT, 'tests', 'ui', 'lib', 'module-map-fixture.js'));
  const digest = 'c'.repeat(64);
  const ui = (entries) => ({ entrypoints: { service: '', ui: entries }, files: Object.fromEntries(entries.map((e) => [e, digest])) });
  const clockEntries = ['payload/lf-clocks.css', 'payload/lf-clocks-data.js', 'payload/lf-clocks.js'];
  const row = (id, extra = {}, manifest = ui(['payload/a.js'])) => moduleRow(`selka.${id}`, 'a', extra, manifest);
  const first = [
    moduleRow('selka.clocks', 'b', {}, ui(clockEntries)),
    row('off', { state: 'AVAILABLE', health: 'AVAILABLE', permissions_bound: false }),
    row('quiet', { state: 'QUIET', health: 'STOPPED' }),
    row('gone', { state: 'DISCONNECTED', health: 'STOPPED' }),
    row('held', { health: 'HOLD' }),
    row('sealed', {}, { ...ui(['payload/a.js']), module_sha256: 'd'.repeat(64) }),
    row('twice', {}, { ...ui(['payload/a.js']), entrypoints: { service: '', ui: ['payload/a.js', 'payload/a.js'] } }),
    row('unsafe', {}, ui(['payload/../a.js'])),
    row('missing', {}, ui(['payload/missing.js'])),
  ];
  const answers = [
    moduleList(...first),
    moduleList(moduleRow('selka.clocks', 'e', {}, ui(clockEntries)), ...first.slice(1, 3)),
    moduleList(first[1], first[1]),
    {},
  ];
  let answer = 0;
  return [
    {
      name: 'the module slots in each status the registry controller shows',
      path: '/index.html',
      commands: {
        selka_modules_list: () => answers[Math.min(answer, answers.length - 1)],
        selka_module_transition: () => {
          throw require(path.join(REPO_ROOT, 'tests', 'ui', 'harness')).reject('MODULE_OWNED_ELSEWHERE');
        },
      },
      act: async (page) => {
        await page.evaluate((ids) => {
          for (const id of ids) {
            const slot = document.createElement('div');
            slot.setAttribute('data-selka-module-slot', `selka.${id}`);
            document.body.append(slot);
          }
        }, first.slice(1).map((found) => found.module_id.slice('selka.'.length)));
        for (let next = 0; next < answers.length; next += 1) {
          answer = next;
          await page.evaluate(() => window.SelkaModuleLifecycle.refresh().catch(() => null));
          if (next === 0) {
            // Pressed from the page: the setup overlay covers Home until setup completes.
            await page.evaluate(() => document.querySelector('[data-selka-module-slot="selka.off"] .selka-module-action').click());
            await page.waitForFunction(() => !document.querySelector('[data-selka-module-slot="selka.off"] .selka-module-action').disabled);
          }
        }
      },
    },
  ];
}

// The core setup dialog walked from the machine check to the companion (a failed
// review and its retry on the way), the companion's sources and local modules, and the
// review card for modules shipped later.
function coreSetupScenes() {
  const fixture = require(path.join(REPO_ROOT, 'tests', 'ui', 'lib', 'core-setup-fixture.js'));
  const complete = fixture.completedCore();
  const machine = { ...complete.machine, gpus: [{ model: 'Adapter', vendor: null, driver: null, vram_bytes: 1073741824, compute_engines: 2, vram_source: 'drm-xe-memory-regions' }] };
  const row = (id, sha, state) => ({ module_id: id, state, hash_verified: true, module_sha256: sha });
  const walk = () => {
    const core = { ...complete, phase: 'WELCOME', complete: false, machine: null, bundled: [] };
    let reviewFailures = 1;
    return ({ request }) => {
      if (request.action === 'check_machine' && core.phase === 'WELCOME') Object.assign(core, { machine, phase: 'DEVICE_CHECKED' });
      if (request.action === 'configure_array') Object.assign(core, { array: { mode: request.mode, devices: request.devices }, phase: 'ARRAY_REVIEWED' });
      if (request.action === 'prepare_bundled') {
        if (reviewFailures > 0) {
          reviewFailures -= 1;
          return { ok: false, error: 'CORE_BUNDLES_UNAVAILABLE' };
        }
        core.bundled = complete.bundled;
      }
      if (request.action === 'accept_disclosures') core.phase = 'DISCLOSURES_ACCEPTED';
      if (request.action === 'complete') Object.assign(core, { phase: 'COMPLETE', complete: true });
      if (request.action === 'preview_additions' && core.complete) {
        const weather = fixture.shippedRecord('selka.weather', fixture.WEATHER_SHA, ['weather.local_profile', 'weather.provider_after_owner_enable', 'authority:NONE', 'local_storage:settings']);
        const clocks = fixture.shippedRecord('selka.clocks', fixture.CLOCKS_SHA, ['clocks.local_store']);
        return { ok: true, core: { ...core, additions: [weather, clocks], permission_changes: ['selka.weather'] } };
      }
      if (request.action === 'preview_additions') return { ok: false, error: 'CORE_PHASE_REQUIRED' };
      return { ok: true, core: { ...core } };
    };
  };
  return [
    {
      name: 'the core setup dialog walked to the companion, its modules and the review card',
      path: '/index.html',
      commands: {
        selka_core_request: walk(),
        selka_modules_list: () => ({ modules: [row('selka.clocks', fixture.CLOCKS_SHA, 'AVAILABLE'), row('selka.weather', fixture.WEATHER_SHA, 'QUIET')] }),
        selka_onboarding: () => ({ ok: true, data: { completed: true, completed_at_ms: 1 } }),
      },
      act: async (page) => {
        await page.click('.scs-content > button');
        await page.selectOption('.scs-mode', 'PLAN_REMOTE');
        await page.click('.scs-add');
        await page.click('.scs-add');
        await page.click('.scs-remove');
        await page.fill('.scs-device-label', '   ');
        await page.click('.scs-plan button[type="submit"]');
        await page.fill('.scs-device-label', 'Hall');
        await page.click('.scs-plan button[type="submit"]');
        await page.waitForSelector('.scs-error');
        await page.click('.scs-error + button');
        await page.waitForSelector('.scs-inventory');
        await page.click('.scs-inventory button');
        await page.waitForSelector('.scs-module-entry');
        await page.check('.scs-check-box');
        await page.click('.scs-accept button');
        await page.waitForFunction(() => document.querySelector('.scs-step') && !document.querySelector('.scs-accept'));
        await page.click('.scs-content > button');
        await page.waitForSelector('.scs-companion');
        await page.click('.scs-sources-toggle');
        await page.evaluate(() => {
          document.querySelector('.scs-modules').open = true;
        });
        await page.waitForSelector('.scs-module');
        // The card previews again on the native change event, once its own echo window
        // has passed.
        const { emit } = require(path.join(REPO_ROOT, 'tests', 'ui', 'harness'));
        for (let attempt = 0; attempt < 40; attempt += 1) {
          await emit(page, 'selka-modules-changed', null);
          const card = await page.waitForSelector('#selka-module-review .smr-card', { state: 'attached', timeout: 500 }).catch(() => null);
          if (card) break;
        }
        await page.waitForSelector('#selka-module-review .smr-card', { state: 'attached' });
      },
    },
  ];
}

// Runs in the page before its scripts: installs the one walk over the page's lines that
// both the collector and the packs check use, as the language layer walks it. Every text
// node and the four translated attributes outside the never-translated places (the
// layer's own list, read once the layer has loaded); a text box gives its own
// attributes unless it is marked; a composed attribute is the view's own lookups.
function installPageWalk() {
  const ATTRIBUTES = ['placeholder', 'aria-label', 'title', 'alt'];
  const SKIP_MARK = '[data-i18n-skip]';
  const isTextBox = (element) => element.localName === 'textarea' || element.localName === 'input';
  // Gives { target, name, value } for every line under `node` (name '#text' for text);
  // `own`: only the element's own attributes.
  window.__selkaWalk = (node = document.body, own = false) => {
    const layer = window.SelkaI18n;
    const never = (layer && layer.neverTranslated) || SKIP_MARK;
    const ownText = (layer && layer.ownText) || null;
    const lines = [];
    const attributesOf = (element) => {
      if (element.hasAttribute('data-i18n-composed')) return;
      for (const name of ATTRIBUTES) {
        if (element.hasAttribute(name)) lines.push({ target: element, name, value: element.getAttribute(name) });
      }
    };
    const textOf = (text) => {
      const parent = text.parentElement;
      if (parent && !(ownText && parent.matches(ownText))) lines.push({ target: text, name: '#text', value: text.data });
    };
    if (!node) return lines;
    if (node.nodeType === Node.TEXT_NODE) {
      if (node.parentElement && !node.parentElement.closest(never)) textOf(node);
      return lines;
    }
    if (node.nodeType !== Node.ELEMENT_NODE && node.nodeType !== Node.DOCUMENT_NODE) return lines;
    if (node.nodeType === Node.ELEMENT_NODE) {
      if (isTextBox(node)) {
        if (!node.closest(SKIP_MARK)) attributesOf(node);
        return lines;
      }
      if (node.closest(never)) return lines;
      attributesOf(node);
      if (own) return lines;
    }
    const walker = document.createTreeWalker(node, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT, {
      acceptNode(visited) {
        if (visited.nodeType === Node.TEXT_NODE) return NodeFilter.FILTER_ACCEPT;
        if (isTextBox(visited)) {
          if (!visited.hasAttribute('data-i18n-skip')) attributesOf(visited);
          return NodeFilter.FILTER_REJECT;
        }
        return visited.matches(never) ? NodeFilter.FILTER_REJECT : NodeFilter.FILTER_ACCEPT;
      },
    });
    for (let visited = walker.nextNode(); visited; visited = walker.nextNode()) {
      if (visited.nodeType === Node.TEXT_NODE) textOf(visited);
      else attributesOf(visited);
    }
    return lines;
  };
}

// Runs in the page before its scripts: chooses the collecting language and keeps every
// marked line that reaches the page, also those a view shows only for a moment.
function pageRecorder({ storageKey, language, mark }) {
  try {
    // What the origin held before: nothing, at a scene's first load.
    window.__selkaStoredAtStart = localStorage.length;
    localStorage.setItem(storageKey, language);
  } catch (error) {
    // The collector then reports nothing and says so.
  }
  const seen = new Set();
  window.__selkaCatalogueSeen = seen;
  const attributes = ['placeholder', 'aria-label', 'title', 'alt'];
  const keep = (value) => {
    if (typeof value === 'string' && value.trimStart().startsWith(mark)) seen.add(value);
  };
  // The layer never looks at the never-translated places, so a marked line there is a
  // view's copy of a line already shown elsewhere (a status line mirrored in a gate),
  // not a line of its own.
  const sweep = (node) => {
    for (const line of window.__selkaWalk(node)) keep(line.value);
  };
  window.__selkaCatalogueSweep = () => {
    keep(document.title);
    sweep(document);
  };
  new MutationObserver((records) => {
    for (const record of records) {
      if (record.type === 'characterData') sweep(record.target);
      else if (record.type === 'attributes') {
        for (const line of window.__selkaWalk(record.target, true)) if (line.name === record.attributeName) keep(line.value);
      } else for (const added of record.addedNodes) sweep(added);
    }
  }).observe(document, { subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: attributes });
}

// The one pack the page gets: every line asked about comes back marked. English shows
// its lines as written while its pack is empty, so a marking English pack holds one
// entry no line can match.
function markingPack(language) {
  const rule = { from: '^(.+)$', to: `${MARK}$1` };
  const entries = language === 'en' ? { [`${MARK}${MARK}`]: MARK } : {};
  return `if (window.SelkaI18n) window.SelkaI18n.register(${JSON.stringify(language)}, ${JSON.stringify(entries)}, [${JSON.stringify(rule)}]);\n`;
}

function sortLines(lines) {
  return [...new Set(lines)].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
}

const PACK_FILE = /^selka-locale-([a-z]+)\.js$/;

// What the page's pack scripts under `root` are answered with instead of their files:
// the marking pack for `language`, and for the others nothing at all, or (`realPacks`)
// their committed packs as the folder holds them.
function packsServed(root, language, realPacks) {
  const served = { [`/locales/selka-locale-${language}.js`]: markingPack(language) };
  if (realPacks) return served;
  for (const file of fs.readdirSync(path.join(root, 'locales'))) {
    const code = PACK_FILE.exec(file)?.[1];
    if (code && code !== language) served[`/locales/${file}`] = '';
  }
  return served;
}

// What a page can store for its origin, cleared before each scene (the page uses local
// storage only). Not 'all': that adds the browser's own caches and doubles the cost.
const PAGE_STORAGE = 'local_storage,indexeddb,cookies,cache_storage,service_workers';

// Shows each scene in Chromium in `language`, chosen at load, whose only pack marks every
// line; `realPacks`: the other languages get their committed packs (else none at all).
// `visit(page, scene)` runs once the scene has acted. Gives the sorted lines it marked.
// Playwright's clock belongs to the whole browser context: a page opened after one that
// set it starts on that clock, held where that page left it (a greeting's evening, hours
// off the answers the later scenes are given, which the views then refuse). So a scene
// that sets the clock has a browser of its own, and a scene that set it without saying so
// fails, rather than hand its clock to the scenes after it: any set of the scenes, in
// any order, shows each scene as it shows alone.
async function runScenes({ root = path.join(REPO_ROOT, 'ui'), scenes = SCENES, language = COLLECTING_LANGUAGE, realPacks = false, visit = null } = {}) {
  const { launchBrowser } = require(path.join(REPO_ROOT, 'tests', 'ui', 'lib', 'browser.js'));
  const { startHarness } = require(path.join(REPO_ROOT, 'tests', 'ui', 'harness'));
  const lines = [];
  // Under reduced motion: the lines are what is judged, and motion changes none of them
  // (the lines collected and checked are the same either way), while the setup face's
  // frame drawn thirty times a second takes the renderer from the page's own work.
  const browser = await launchBrowser({ viewport: { width: 1366, height: 768 }, reducedMotion: 'reduce' });
  // One origin for every scene, its files cached: the scenes load the same files, so the
  // browser compiles the page's code once, not once a scene. Each scene's calls reach its
  // own commands, and its page starts with nothing stored for the origin, as a fresh one.
  let harness = null;
  try {
    harness = await startHarness({ root, replace: packsServed(root, language, realPacks), cache: true });
    for (const scene of scenes) {
      harness.useCommands(scene.commands || {});
      const page = scene.clock ? await browser.newPageAlone() : await browser.newPage();
      const session = await page.context().newCDPSession(page);
      await session.send('Storage.clearDataForOrigin', { origin: harness.origin, storageTypes: PAGE_STORAGE });
      await session.detach();
      await harness.attach(page);
      await page.addInitScript(installPageWalk);
      await page.addInitScript(pageRecorder, { storageKey: 'selka.language.v1', language, mark: MARK });
      await page.goto(harness.url(scene.path), { waitUntil: 'load' });
      const start = await page.evaluate(() => ({ language: window.SelkaI18n && window.SelkaI18n.language, stored: window.__selkaStoredAtStart }));
      if (start.stored > 0) throw new Error(`${scene.name}: the page started with ${start.stored} items stored by an earlier scene`);
      if (start.language !== language) throw new Error(`${scene.name}: the language layer did not start in the collecting language`);
      await scene.act(page);
      if (visit) await visit(page, scene);
      const seen = await page.evaluate(() => {
        window.__selkaCatalogueSweep();
        return [...window.__selkaCatalogueSeen];
      });
      for (const value of seen) lines.push(normaliseLine(value.trim().replace(MARKS, '')));
      if (!scene.clock && (await page.evaluate(() => Date.isFake === true))) throw new Error(`${scene.name}: the scene set the page's clock without \`clock: true\``);
      await page.close();
    }
  } finally {
    await browser.close();
    await harness?.close();
  }
  return sortLines(lines.filter((line) => /[A-Za-z]/.test(line)));
}

// Shows each scene in Chromium and gives the sorted lines it marked.
function collectLines({ root, scenes } = {}) {
  return runScenes({ root, scenes });
}

// In the page, in three steps over the walk. 'unmark': a view that copied a line from
// the page (a placeholder cloned, a label read back) copied it marked, and the layer
// marked the copy again, where an English start would have given the copy its source
// line: written so, the layer looks it up afresh (`once`: a copy bearing one mark, made
// later while a real language is shown). 'remember': the source line of each
// marked line, while the marking language is shown. 'read': every line, with its
// remembered source, or null for a line written since.
function readShownLines({ mark, step, once = false }) {
  const marks = new RegExp(mark, 'g');
  const lines = window.__selkaWalk(document.body);
  lines.push({ target: document, name: 'title', value: document.title });
  if (step === 'unmark') {
    const copied = once ? new RegExp(mark) : new RegExp(`${mark}[^]*${mark}`);
    for (const line of lines) {
      if (!copied.test(line.value)) continue;
      const plain = line.value.replace(marks, '');
      if (line.name === '#text') line.target.data = plain;
      else if (line.name !== 'title') line.target.setAttribute(line.name, plain);
    }
    return null;
  }
  if (step === 'remember') {
    window.__selkaSources = new WeakMap();
    for (const line of lines) {
      if (!line.value.trimStart().startsWith(mark)) continue;
      const names = window.__selkaSources.get(line.target) || new Map();
      names.set(line.name, line.value.replace(marks, '').replace(/\s+/g, ' ').trim());
      window.__selkaSources.set(line.target, names);
    }
    return null;
  }
  // Where a line stands, for the failure that names it: the element, its nearest id.
  const where = (line) => {
    const element = line.target.nodeType === Node.ELEMENT_NODE ? line.target : line.target.parentElement;
    if (!element) return line.name;
    const named = element.closest('[id]');
    const own = `${element.localName}${element.classList.length ? `.${element.classList[0]}` : ''}`;
    return `${named && named !== element ? `#${named.id} ` : ''}${element.id ? `#${element.id}` : own}${line.name === '#text' ? '' : `@${line.name}`}`;
  };
  return lines.map((line) => {
    const names = window.__selkaSources.get(line.target);
    return { source: (names && names.get(line.name)) || null, shown: line.value.replace(/\s+/g, ' ').trim(), where: where(line) };
  });
}

// In the page: two turns, for the layer's observer and then the views' handlers.
async function settleInPage() {
  await new Promise((resolve) => setTimeout(resolve, 0));
  await new Promise((resolve) => setTimeout(resolve, 0));
}

// In the page, while the marking language is shown: copies written marked are unmarked,
// then each marked line's source is remembered.
async function rememberSources(read, settle, { mark }) {
  read({ mark, step: 'unmark' });
  await settle();
  read({ mark, step: 'remember' });
}

// In the page: shows `code` (its pack given `entries` first, where given) and reads
// every line back once the page has answered; `unmarkCopies`: a copy a view made while
// the marking language was shown, after the first pass, is unmarked before the read.
async function showAndRead(read, settle, { mark, code, entries = null, unmarkCopies = false }) {
  if (entries) window.SelkaI18n.register(code, entries);
  window.SelkaI18n.setLanguage(code);
  await settle();
  if (unmarkCopies) {
    read({ mark, step: 'unmark', once: true });
    await settle();
  }
  return read({ mark, step: 'read' });
}

const CHECKED_LANGUAGES = ['zh', 'hi', 'es', 'ar'];
const LATIN_LETTER = /[A-Za-z]/;

// The text the packs give `source` in `code`, as the layer looks it up: the language's
// own entry, else the one for the English rewrite, else the rewrite.
function entryOf(tables, code, source) {
  if (tables[code][source] !== undefined) return tables[code][source];
  const rewrite = tables.en[source];
  if (rewrite === undefined) return undefined;
  return tables[code][rewrite] !== undefined ? tables[code][rewrite] : rewrite;
}

// What is wrong with the lines a scene shows in `code`, one sentence each.
function judgeLines({ scene, code, lines, catalogue, tables }) {
  const problems = [];
  const entries = new Set(Object.values(tables[code]).map(normaliseLine));
  for (const { source, shown, where } of lines) {
    const say = (line, what) => problems.push(`${scene}: ${code}: ${JSON.stringify(line)} (${where}) ${what}`);
    if (shown === '') continue;
    if (shown.includes(MARK)) {
      say(source || shown.replace(MARKS, ''), 'was written in the language shown before, and stays so');
      continue;
    }
    if (code === 'en') {
      const rewrite = source === null ? tables.en[shown] : tables.en[source];
      if (rewrite !== undefined && shown !== normaliseLine(rewrite)) say(source || shown, `shows ${JSON.stringify(shown)}, not its rewrite`);
      continue;
    }
    if (source === null) {
      if (LATIN_LETTER.test(shown) && !entries.has(shown)) say(shown, 'is no catalogue line shown as its entry');
      continue;
    }
    if (!catalogue.has(source)) {
      say(source, 'is not in the catalogue');
      continue;
    }
    const entry = entryOf(tables, code, source);
    if (entry === undefined) say(source, 'has no entry');
    // A view may repaint a line with another of its lines as the language changes.
    else if (shown !== normaliseLine(entry) && !entries.has(shown)) say(source, `shows ${JSON.stringify(shown)}, not its entry`);
  }
  return problems;
}

// Drives every scene once in a marking English, then shows its last state in each of
// zh, hi, es and ar with the committed packs, and in English with its rewrites: every
// line with a Latin letter outside the never-translated places must be a catalogue line
// showing its entry (in English, its rewrite where it has one). Gives the problems, each
// naming the line and the scene, and the lines the scenes showed.
async function checkPacks({ root, scenes, catalogue, tables } = {}) {
  const known = new Set(catalogue);
  const problems = [];
  // Each step below is one round trip, the page waiting on itself in between: the
  // layer's observer and the views' language handlers answer in the same turn.
  const inPage = (page, steps, args) => page.evaluate(`(${steps})(${readShownLines}, ${settleInPage}, ${JSON.stringify(args)})`);
  const visit = async (page, scene) => {
    await inPage(page, rememberSources, { mark: MARK });
    for (const code of CHECKED_LANGUAGES) {
      const lines = await inPage(page, showAndRead, { mark: MARK, code, unmarkCopies: true });
      problems.push(...judgeLines({ scene: scene.name, code, lines, catalogue: known, tables }));
    }
    const lines = await inPage(page, showAndRead, { mark: MARK, code: 'en', entries: tables.en });
    problems.push(...judgeLines({ scene: scene.name, code: 'en', lines: lines.filter((line) => !line.shown.includes(MARK)), catalogue: known, tables }));
  };
  const lines = await runScenes({ root, scenes, language: 'en', realPacks: true, visit });
  return { problems: [...new Set(problems)], lines };
}

function readCatalogue(file = CATALOGUE) {
  return JSON.parse(fs.readFileSync(file, 'utf8'));
}

function writeCatalogue(lines, file = CATALOGUE) {
  writeAtomically(file, `${JSON.stringify(lines, null, 2)}\n`);
}

async function main(argv) {
  const check = argv.includes('--check');
  const lines = await collectLines();
  if (lines.length === 0) {
    process.stderr.write('collect.js: the page showed no line at all; is the language layer loading?\n');
    return 1;
  }
  if (check) {
    const known = new Set(readCatalogue());
    const missing = lines.filter((line) => !known.has(line));
    for (const line of missing) process.stderr.write(`not in tools/i18n/catalogue.json: ${JSON.stringify(line)}\n`);
    return missing.length === 0 ? 0 : 1;
  }
  writeCatalogue(lines);
  process.stdout.write(`collect.js: ${lines.length} lines in tools/i18n/catalogue.json\n`);
  return 0;
}

module.exports = { collectLines, checkPacks, SCENES, MARK };

if (require.main === module) {
  main(process.argv.slice(2)).then(
    (code) => {
      process.exitCode = code;
    },
    (error) => {
      process.stderr.write(`collect.js: ${error.stack || error}\n`);
      process.exitCode = 1;
    },
  );
}
