'use strict';
// The work tools' views on the real main page in Chromium through the harness: the
// "Recent commits" strip of the side rail, the repository cards of the Projects board
// and the Office card of the Today board, with fake commands and the page's clock
// standing still until a test moves it. The boards are shown by the page controller's
// own buttons; the stage view is shown as the controller shows it.

const assert = require('node:assert/strict');
const { describe, it, before, after, beforeEach, afterEach } = require('node:test');

const { launchBrowser } = require('../lib/browser.js');
const { showView } = require('../lib/main-page.js');
const { until } = require('../lib/poll.js');
const { holdPageClock } = require('../lib/page-clock.js');
const { reject, startHarness } = require('../harness');

const NOW = new Date('2026-12-14T10:00:00Z');
const NOW_S = Math.floor(NOW.getTime() / 1000);
const MINUTE_MS = 60_000;
const COMMITS_SCHEMA = 'ormin.selka.commits.v1';
const PEX_SCHEMA = 'ormin.selka.project_explorer.v1';
const OFFICE_SCHEMA = 'SELKA_OFFICE_LOCAL_V1';

const commit = (subject, extra = {}) => ({ subject, repo: 'alpha', hash: 'a1b2c3d4e5f6a7b8', author: 'Ada', at: NOW_S - 45 * 86_400, ...extra });
const commitsAnswer = (extra = {}) => ({ schema: COMMITS_SCHEMA, at: 0, repos: 2, failed: 0, commits: [commit('First change')], ...extra });
const project = (repo, extra = {}) => ({ repo, branch: 'main', latest: NOW_S - 45 * 86_400, commits: [commit(`${repo} change`, { repo })], ...extra });
const pexAnswer = (projects, failed = 0) => ({ schema: PEX_SCHEMA, at: 0, failed, projects });
const officeState = (libreoffice, microsoft, defaults = { word: false, excel: false, powerpoint: false }) =>
  ({ schema: OFFICE_SCHEMA, libreoffice, microsoft, defaults });
const ADAPTER_STATE = officeState({ launch_verified: false, installed: false }, { launch_verified: false });
const ALL_TRUE = officeState({ launch_verified: true, installed: true }, { launch_verified: true }, { word: true, excel: true, powerpoint: true });

// Answers in turn, the last one from then on; an Error entry rejects with its message.
function inTurn(...replies) {
  let next = 0;
  return () => {
    const reply = replies[Math.min(next, replies.length - 1)];
    next += 1;
    if (reply instanceof Error) throw reject(reply.message);
    return typeof reply === 'function' ? reply() : reply;
  };
}

// A call that stays open until the test lets it go.
function gate() {
  let release;
  const opened = new Promise((resolve) => {
    release = resolve;
  });
  return { opened, release };
}

describe('work tools views', () => {
  let harness;
  let browser;
  const pageErrors = [];
  let fakes = {};

  before(async () => {
    const commands = {};
    for (const name of ['selka_recent_commits', 'selka_project_explorer', 'selka_office']) {
      commands[name] = (args) => {
        if (typeof fakes[name] !== 'function') throw reject(`Command ${name} not found`);
        return fakes[name](args);
      };
    }
    // Every case loads the same page: its files may be cached, so the browser compiles
    // their code once.
    harness = await startHarness({ commands, cache: true });
    browser = await launchBrowser({ viewport: { width: 1800, height: 1000 }, locale: 'en-US' });
  });

  after(async () => {
    await browser?.close();
    await harness?.close();
    assert.deepEqual(pageErrors, []);
  });

  // Every page of a test is closed after it: a page left open would keep calling the
  // same fakes (a background tab becomes visible again, for one).
  const pages = [];
  beforeEach(() => {
    fakes = {};
    harness.calls.length = 0;
  });
  afterEach(async () => {
    for (const page of pages.splice(0)) await page.close().catch(() => {});
  });
  async function closePage(page) {
    await page.close();
    harness.calls.length = 0;
  }

  const callsOf = (name) => harness.calls.filter((call) => call.command === name);

  // The page at NOW with its clock paused and the realm shown. The browser keeps one
  // profile, so the strip's stored choice outlives a page until a test clears it.
  async function open({ query = '', keepStorage = false } = {}) {
    const page = await browser.newPage();
    pages.push(page);
    if (!keepStorage) {
      await page.addInitScript(() => {
        if (sessionStorage.getItem('work-tools-test') === null) localStorage.removeItem('selka.commits.hidden.v1');
        sessionStorage.setItem('work-tools-test', '1');
      });
    }
    page.on('pageerror', (error) => pageErrors.push(error.message));
    // Nothing here is about motion: under reduced motion Selka's faces draw no frames,
    // which the clock would otherwise run by the thousand on each minute it skips.
    await page.emulateMedia({ reducedMotion: 'reduce' });
    await page.clock.install({ time: NOW });
    await harness.attach(page);
    await page.goto(harness.url(`/index.html${query}`), { waitUntil: 'load' });
    await holdPageClock(page, 1000);
    await until(() => page.evaluate(() => document.body.dataset.selkaView || ''), (view) => view !== '');
    await showView(page, 'view-realm');
    return { page, context: page };
  }

  // Waits for the strip's call under way, if any, to end.
  const stripIdle = (page) =>
    until(() => page.evaluate(() => window.SelkaCommitsPanel.mount(document.getElementById('commits-panel')).state().busy), (busy) => busy === false);

  const openStrip = (page, isOpen = true) =>
    page.evaluate((value) => {
      document.getElementById('commits-panel').closest('details').open = value;
    }, isOpen);

  const strip = (page) =>
    page.evaluate(() => {
      const host = document.getElementById('commits-panel');
      return {
        state: host.getAttribute('data-commits-state'),
        hidden: host.getAttribute('data-hidden'),
        toggle: host.querySelector('.commits-toggle').textContent,
        expanded: host.querySelector('.commits-toggle').getAttribute('aria-expanded'),
        heading: host.querySelector('.commits-title').textContent,
        sub: host.querySelector('.commits-sub').textContent,
        items: Array.from(host.querySelectorAll('.commits-list li'), (item) =>
          Array.from(item.querySelectorAll('b, .commit-meta > *'), (part) => part.textContent.replace(/\s+/g, ' ').trim()).join(' ') || item.textContent),
      };
    });

  // The controller's own buttons, pressed as the owner would once the realm is shown.
  async function showProjects(page) {
    await page.evaluate(() => {
      document.getElementById('context-work').click();
      document.querySelector('#nav-work [data-menu="work-projects"]').click();
    });
  }

  const cards = (page) =>
    page.evaluate(() => {
      const host = document.getElementById('selka-project-explorer');
      return {
        state: host.getAttribute('data-pex-state'),
        heading: host.querySelector('.pex-heading').textContent,
        sub: host.querySelector('.pex-sub').textContent,
        notes: Array.from(host.querySelectorAll('.pex-grid > .pex-note'), (note) => note.textContent),
        cards: Array.from(host.querySelectorAll('.pex-card'), (card) => ({
          repo: card.dataset.repo,
          chip: card.querySelector('.pex-branch')?.textContent ?? null,
          latest: card.querySelector('.pex-latest').textContent,
          open: card.querySelector('.pex-toggle').getAttribute('aria-expanded'),
          toggle: card.querySelector('.pex-toggle').textContent,
          note: card.querySelector('p.pex-note')?.textContent ?? null,
        })),
      };
    });

  const office = (page) =>
    page.evaluate(() => {
      const host = document.getElementById('selka-office');
      return {
        busy: host.getAttribute('data-office-busy'),
        note: host.querySelector('.selka-office-note').textContent,
        webNote: (({ hidden, textContent }) => (hidden ? null : textContent))(host.querySelector('.selka-office-web .selka-office-note')),
        webBody: host.querySelector('.selka-office-web h3 + p').textContent,
        status: host.querySelector('.selka-office-status').textContent,
        buttons: Object.fromEntries(Array.from(host.querySelectorAll('button'), (button) =>
          [button.textContent, button.hidden ? 'hidden' : button.disabled ? 'disabled' : 'enabled'])),
      };
    });

  it('the strip in its closed disclosure makes no call; opening it calls at once', async () => {
    fakes.selka_recent_commits = () => commitsAnswer();
    const { page } = await open();
    await page.clock.fastForward(2 * MINUTE_MS);
    assert.equal(callsOf('selka_recent_commits').length, 0, 'closed disclosure');
    assert.equal((await strip(page)).items[0], 'Reading your repositories…');
    await openStrip(page);
    const shown = await until(() => strip(page), (value) => value.state === 'live');
    assert.equal(callsOf('selka_recent_commits').length, 1, 'opened disclosure');
    assert.equal(shown.heading, 'RECENT COMMITS');
    assert.deepEqual(shown.items, ['First change alpha a1b2c3d Ada 2 months ago']);
    const marks = await page.evaluate(() => {
      const item = document.querySelector('#commits-panel .commits-list li');
      const time = item.querySelector('time');
      return {
        skipped: Array.from(item.querySelectorAll('[data-i18n-skip]'), (node) => node.textContent),
        iso: time.dateTime,
        // The tooltip is the time by the page's one rule for dates and times.
        title: time.title === window.SelkaTimeFormat.format(new Date(time.dateTime), 'dateTime'),
      };
    });
    assert.deepEqual(marks, {
      skipped: ['First change', 'alpha', 'a1b2c3d', 'Ada', '2 months ago'],
      iso: new Date((NOW_S - 45 * 86_400) * 1000).toISOString(),
      title: true,
    });
    // Another language: the same count and unit in its words, at once.
    const times = await page.evaluate(() =>
      ['es', 'zh', 'en'].map((code) => {
        window.SelkaI18n.setLanguage(code);
        return document.querySelector('#commits-panel .commits-list li time').textContent;
      }),
    );
    assert.deepEqual(times, ['hace 2 meses', '2个月前', '2 months ago']);
    await page.close();
  });

  it('hiding empties the strip and stops its calls, survives a reload, and showing calls at once', async () => {
    fakes.selka_recent_commits = () => commitsAnswer();
    const { page } = await open();
    await openStrip(page);
    await until(() => strip(page), (value) => value.state === 'live');
    await page.click('#commits-panel .commits-toggle');
    await stripIdle(page);
    const atHide = callsOf('selka_recent_commits').length;
    const hidden = await strip(page);
    assert.deepEqual([hidden.hidden, hidden.toggle, hidden.expanded, hidden.sub, hidden.items], ['true', 'Show', 'false', '', []]);
    await page.clock.fastForward(3 * MINUTE_MS);
    assert.equal(callsOf('selka_recent_commits').length, atHide, 'no calls while hidden');
    await page.close();

    const again = await open({ keepStorage: true });
    await openStrip(again.page);
    await again.page.clock.fastForward(MINUTE_MS);
    assert.equal((await strip(again.page)).hidden, 'true', 'after a reload');
    assert.equal(callsOf('selka_recent_commits').length, atHide, 'no calls after the reload');
    await again.page.click('#commits-panel .commits-toggle');
    await until(() => strip(again.page), (value) => value.state === 'live');
    assert.equal(callsOf('selka_recent_commits').length, atHide + 1, 'showing calls at once');
    await again.page.close();
  });

  it('shows a first refusal, replaces it with an answer, and keeps the list through a later failure', async () => {
    fakes.selka_recent_commits = inTurn(new Error('No home directory.'), commitsAnswer(), new Error('Commit listing failed.'), { schema: 'other' });
    const { page } = await open();
    await openStrip(page);
    const refused = await until(() => strip(page), (value) => value.state === 'unavailable');
    assert.deepEqual(refused.items, ['No home directory.']);
    const steps = [['an answer', 2], ['a refusal', 3], ['an answer of another schema', 4]];
    for (const [name, count] of steps) {
      await page.clock.fastForward(MINUTE_MS);
      await until(() => callsOf('selka_recent_commits').length, (value) => value === count);
      const shown = await until(() => strip(page), (value) => value.state === 'live');
      assert.deepEqual(shown.items, ['First change alpha a1b2c3d Ada 2 months ago'], name);
    }
    await page.close();
  });

  it('draws the sub-line and the notes from the answer', async () => {
    const cases = [
      { name: 'one unreadable', answer: commitsAnswer({ repos: 2, failed: 1 }), state: 'live', sub: '2 repositories · 1 unreadable', first: 'First change alpha a1b2c3d Ada 2 months ago' },
      { name: 'one repository', answer: commitsAnswer({ repos: 1 }), state: 'live', sub: '1 repository', first: 'First change alpha a1b2c3d Ada 2 months ago' },
      { name: 'no repositories', answer: commitsAnswer({ repos: 0, commits: [] }), state: 'none', sub: '0 repositories', first: 'No repositories found. List them in ~/.config/ormin-selka/commit-repos.json.' },
      { name: 'no commits', answer: commitsAnswer({ commits: [] }), state: 'live', sub: '2 repositories', first: 'No commits in the repositories read.' },
      { name: 'an empty subject', answer: commitsAnswer({ commits: [commit('', { at: NOW_S - 40 * 86_400 })] }), state: 'live', sub: '2 repositories', first: '(no message) alpha a1b2c3d Ada 1 months ago' },
      { name: 'markup in a subject', answer: commitsAnswer({ commits: [commit('<img src=x onerror=alert(1)>')] }), state: 'live', sub: '2 repositories', first: '<img src=x onerror=alert(1)> alpha a1b2c3d Ada 2 months ago' },
    ];
    for (const c of cases) {
      fakes.selka_recent_commits = () => c.answer;
      const { page } = await open();
      await openStrip(page);
      const shown = await until(() => strip(page), (value) => value.state === c.state);
      assert.deepEqual([shown.state, shown.sub, shown.items[0]], [c.state, c.sub, c.first], c.name);
      assert.equal(await page.evaluate(() => document.querySelectorAll('#commits-panel img').length), 0, c.name);
      await closePage(page);
    }
  });

  it('makes one call at a time across every trigger, and none while the document is hidden', async () => {
    let pending = gate();
    fakes.selka_recent_commits = async () => {
      await pending.opened;
      return commitsAnswer();
    };
    const { page } = await open();
    await openStrip(page);
    await until(() => callsOf('selka_recent_commits').length, (value) => value === 1);
    // Timer, visibility regained and the host coming into view again, all while busy.
    await page.clock.fastForward(2 * MINUTE_MS);
    await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
    await openStrip(page, false);
    await openStrip(page, true);
    await page.evaluate(() => new Promise((resolve) => { document.body.getBoundingClientRect(); resolve(); }));
    await page.clock.fastForward(100);
    assert.equal(callsOf('selka_recent_commits').length, 1, 'while the first call is under way');
    pending.release();
    await until(() => strip(page), (value) => value.state === 'live');

    pending = gate();
    pending.release();
    await page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await stripIdle(page);
    const before = callsOf('selka_recent_commits').length;
    await page.clock.fastForward(3 * MINUTE_MS);
    assert.equal(callsOf('selka_recent_commits').length, before, 'a hidden document');
    await page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'visible' });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await until(() => callsOf('selka_recent_commits').length, (value) => value === before + 1);
    assert.equal(callsOf('selka_recent_commits').length, before + 1, 'visible again');
    await page.close();
  });

  it('draws one card per repository, the first open after every refresh', async () => {
    fakes.selka_project_explorer = () => pexAnswer([
      project('alpha'),
      project('beta', { branch: null, latest: 0, commits: [] }),
      project('gamma', { branch: '' }),
    ], 1);
    const { page } = await open();
    assert.equal(callsOf('selka_project_explorer').length, 0, 'a hidden board');
    await showProjects(page);
    const shown = await until(() => cards(page), (value) => value.state === 'live');
    assert.equal(shown.heading, 'YOUR REPOSITORIES');
    assert.equal(shown.sub, '3 repositories · 1 unreadable');
    assert.deepEqual(shown.cards, [
      { repo: 'alpha', chip: 'main', latest: '2 months ago', open: 'true', toggle: 'Hide commits', note: null },
      { repo: 'beta', chip: null, latest: 'no commits read', open: 'false', toggle: 'Show commits', note: 'No commits read.' },
      { repo: 'gamma', chip: null, latest: '2 months ago', open: 'false', toggle: 'Show commits', note: null },
    ]);
    await page.click('#selka-project-explorer .pex-card[data-repo="gamma"] .pex-toggle');
    await page.click('#selka-project-explorer .pex-card[data-repo="alpha"] .pex-toggle');
    const toggled = await cards(page);
    assert.deepEqual(toggled.cards.map((card) => card.open), ['false', 'false', 'true'], 'the owner\'s choice');
    await page.clock.fastForward(MINUTE_MS);
    await until(() => callsOf('selka_project_explorer').length, (value) => value === 2);
    const redrawn = await until(() => cards(page), (value) => value.cards[0]?.open === 'true');
    assert.deepEqual(redrawn.cards.map((card) => card.open), ['true', 'false', 'false'], 'after a refresh');
    await page.close();
  });

  it('draws the cards\' notes', async () => {
    const cases = [
      { name: 'no project', fake: () => pexAnswer([]), state: 'none', notes: ['No repositories found. List them in ~/.config/ormin-selka/commit-repos.json.'] },
      { name: 'a refusal first', fake: () => { throw reject('No home directory.'); }, state: 'unavailable', notes: ['No home directory.'] },
      { name: 'an answer of another schema', fake: () => ({ schema: COMMITS_SCHEMA, projects: [] }), state: 'unavailable', notes: ['Repositories are unavailable.'] },
    ];
    for (const c of cases) {
      fakes.selka_project_explorer = c.fake;
      const { page } = await open();
      await showProjects(page);
      const shown = await until(() => cards(page), (value) => value.state === c.state);
      assert.deepEqual([shown.state, shown.notes], [c.state, c.notes], c.name);
      await closePage(page);
    }
  });

  it('offers on the Office card only what the adapter\'s state allows', async () => {
    const cases = [
      {
        name: 'the adapter\'s own state',
        state: () => ADAPTER_STATE,
        note: 'LibreOffice needs a verified local installation.',
        // The disabled web choices say why.
        webNote: 'Selka cannot yet check that your browser opens it from here, so these stay off.',
        status: 'Choose an application when you want to work.',
        buttons: {
          'Open Writer': 'disabled', 'Open Calc': 'disabled', 'Open Impress': 'disabled', 'Use LibreOffice by default': 'disabled',
          'Get LibreOffice': 'disabled', 'Open Microsoft 365': 'disabled', 'Use your Microsoft license': 'disabled',
        },
      },
      {
        name: 'everything verified',
        state: () => ALL_TRUE,
        note: 'Word, Excel and PowerPoint defaults are ready.',
        webNote: null,
        status: 'Choose an application when you want to work.',
        buttons: {
          'Open Writer': 'enabled', 'Open Calc': 'enabled', 'Open Impress': 'enabled', 'Use LibreOffice by default': 'enabled',
          'Get LibreOffice': 'hidden', 'Open Microsoft 365': 'enabled', 'Use your Microsoft license': 'enabled',
        },
      },
      {
        name: 'a refused state',
        state: () => { throw reject('Core setup is not complete.'); },
        note: 'LibreOffice needs a verified local installation.',
        webNote: null,
        status: 'Office is unavailable.',
        buttons: {
          'Open Writer': 'disabled', 'Open Calc': 'disabled', 'Open Impress': 'disabled', 'Use LibreOffice by default': 'disabled',
          'Get LibreOffice': 'hidden', 'Open Microsoft 365': 'disabled', 'Use your Microsoft license': 'disabled',
        },
      },
    ];
    for (const c of cases) {
      fakes.selka_office = c.state;
      const { page } = await open();
      const shown = await until(() => office(page), (value) => value.busy === 'false');
      const { webBody, ...rest } = shown;
      assert.deepEqual(rest, { busy: 'false', note: c.note, webNote: c.webNote, status: c.status, buttons: c.buttons }, c.name);
      assert.match(webBody, /^On Linux, open Microsoft’s web suite in your browser\./, c.name);
      assert.deepEqual(callsOf('selka_office').map((call) => call.args), [{ request: { action: 'state' } }], c.name);
      await closePage(page);
    }
  });

  it('answers the Office choices with the adapter\'s answers', async () => {
    const cases = [
      {
        name: 'defaults re-asks the state',
        click: 'Use LibreOffice by default',
        answers: { defaults: () => ({ applied: true }), states: [ALL_TRUE, ALL_TRUE] },
        status: 'Office file defaults saved.',
        requests: [{ action: 'state' }, { action: 'defaults' }, { action: 'state' }],
        writer: 'enabled',
      },
      {
        name: 'a failing re-check disables the choices',
        click: 'Use LibreOffice by default',
        answers: { defaults: () => ({ already_configured: true }), states: [ALL_TRUE, { schema: 'other' }] },
        status: 'Office settings could not be checked.',
        requests: [{ action: 'state' }, { action: 'defaults' }, { action: 'state' }],
        writer: 'disabled',
      },
      {
        name: 'an open without a true flag',
        click: 'Open Calc',
        answers: { open: () => ({ requested: false, applied: 'true' }), states: [ALL_TRUE] },
        status: 'Office could not complete that request.',
        requests: [{ action: 'state' }, { action: 'open', suite: 'calc' }],
        writer: 'enabled',
      },
      {
        name: 'an open that is done',
        click: 'Open Microsoft 365',
        answers: { open: () => ({ requested: true }), states: [ALL_TRUE] },
        status: 'Opening your chosen Office application…',
        requests: [{ action: 'state' }, { action: 'open', suite: 'microsoft' }],
        writer: 'enabled',
      },
      {
        name: 'a refused open',
        click: 'Open Impress',
        answers: { open: () => { throw reject('Office could not open that application.'); }, states: [ALL_TRUE] },
        status: 'Office could not complete that request.',
        requests: [{ action: 'state' }, { action: 'open', suite: 'impress' }],
        writer: 'enabled',
      },
    ];
    for (const c of cases) {
      const states = inTurn(...c.answers.states);
      fakes.selka_office = ({ request }) => (request.action === 'state' ? states() : c.answers[request.action]());
      const { page } = await open();
      await until(() => office(page), (value) => value.busy === 'false' && value.buttons['Open Writer'] === 'enabled');
      await page.evaluate((label) => {
        document.getElementById('context-work').click();
        Array.from(document.querySelectorAll('#selka-office button')).find((button) => button.textContent === label).click();
      }, c.click);
      const shown = await until(() => office(page), (value) => value.busy === 'false' && value.status === c.status);
      assert.equal(shown.status, c.status, c.name);
      assert.equal(shown.buttons['Open Writer'], c.writer, c.name);
      assert.deepEqual(callsOf('selka_office').map((call) => call.args.request), c.requests, c.name);
      await closePage(page);
    }
  });

  it('shows the synthetic preview\'s notes and makes no call', async () => {
    fakes.selka_recent_commits = () => commitsAnswer();
    fakes.selka_project_explorer = () => pexAnswer([project('alpha')]);
    fakes.selka_office = () => ALL_TRUE;
    const { page } = await open({ query: '?preview=a68' });
    await openStrip(page);
    await showProjects(page).catch(() => {});
    await page.clock.fastForward(MINUTE_MS);
    const shown = await until(() => office(page), (value) => value.busy === 'false');
    assert.equal(shown.status, 'Office is unavailable in this view.');
    assert.deepEqual(await page.evaluate(() => ({
      strip: [document.getElementById('commits-panel').getAttribute('data-commits-state'), document.querySelector('#commits-panel .commits-list').textContent],
      cards: [document.getElementById('selka-project-explorer').getAttribute('data-pex-state'), document.querySelector('#selka-project-explorer .pex-grid').textContent],
    })), {
      strip: ['off', 'Commits need the desktop app.'],
      cards: ['off', 'Repositories need the desktop app.'],
    });
    assert.equal(harness.calls.filter((call) => call.command.startsWith('selka_') && call.command !== 'selka_owner_display_name').filter((call) =>
      ['selka_recent_commits', 'selka_project_explorer', 'selka_office'].includes(call.command)).length, 0);
    await page.close();
  });
});
