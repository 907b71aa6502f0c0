'use strict';
// The family ledger on the real main page in Chromium, mounted by the page controller
// when Life first shows, against a scripted `selka_family`: the request of each form,
// refusals that keep the shown state, the review queue's buttons, the policy answer,
// reading aloud, the export's download, disposal, and the narrow and reduced-motion
// sheets. Then the Today calendar card under Playwright's clock.

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const { describe, it, before, after, afterEach } = require('node:test');

const { launchBrowser } = require('../lib/browser.js');
const { until } = require('../lib/poll.js');
const { setSetupAside, showView } = require('../lib/main-page.js');
const { startHarness, reject } = require('../harness');

const VIEWPORT = { width: 1600, height: 1000 };
const SCHEMA = 'ormin.selka.family.v1';
const CALENDAR = 'BEGIN:VCALENDAR\r\nVERSION:2.0\r\nSUMMARY:Caf\u00e9\r\nEND:VCALENDAR\r\n';

function familyState(overrides = {}) {
  return {
    schema: SCHEMA,
    generation: 3,
    accounts: [],
    interests: [],
    projects: [],
    queue: [],
    products: [],
    plugins: [],
    memories: [],
    events: [],
    mobile: [],
    messages: [],
    policy: { auto_reply: false, auto_junk: false, auto_memory: false, calendar_sync: false, mobile_sync: false, reply_template: 'Thanks!', blacklist: [] },
    ...overrides,
  };
}

const QUEUED = [
  { id: 'q-review', action: 'FILE_MEMORY', status: 'AWAITING_REVIEW', approval_token: 'tok-1', payload: { title: 'T', text: 'x' } },
  { id: 'q-tokenless', action: 'JUNK', status: 'AWAITING_REVIEW', payload: {} },
  { id: 'q-retry', action: 'WRITE_EMAIL', status: 'APPROVED_NEEDS_CONNECTOR', retry_available: true, payload: { text: 'hi' } },
  { id: 'q-text-true', action: 'WRITE_EMAIL', status: 'APPROVED_NEEDS_CONNECTOR', retry_available: 'true', payload: { text: 'hi' } },
];

describe('the family ledger with a scripted native side', () => {
  let harness;
  let browser;
  // The next answers, by op; a function receives the request.
  let answers = {};
  let data = familyState();
  const pageErrors = [];
  const pages = [];

  function answer(request) {
    const scripted = answers[request.op];
    if (scripted !== undefined) return typeof scripted === 'function' ? scripted(request) : scripted;
    if (request.op === 'get') return { ok: true, data };
    data = { ...data, generation: data.generation + 1 };
    return { ok: true, data };
  }

  before(async () => {
    // Every case loads the same page: its files may be cached, so the browser compiles
    // their code once.
    harness = await startHarness({ commands: { selka_family: ({ request }) => answer(request) }, cache: true });
    browser = await launchBrowser({ viewport: VIEWPORT, locale: 'en-US', acceptDownloads: true });
  });
  after(async () => {
    await browser?.close();
    await harness?.close();
    assert.deepEqual(pageErrors, []);
  });
  afterEach(async () => {
    for (const page of pages.splice(0)) await page.close().catch(() => {});
    harness.calls.length = 0;
    answers = {};
    data = familyState();
  });

  const sent = () => harness.calls.filter((call) => call.command === 'selka_family').map((call) => call.args.request);
  const ledger = (page) => page.locator('#selka-family-ledger');
  const idle = (page) => page.waitForFunction(() => document.getElementById('selka-family-ledger').getAttribute('aria-busy') === 'false');
  const alertText = (page) => page.evaluate(() => {
    const alert = document.querySelector('#selka-family-ledger [role="alert"]');
    return alert ? [...alert.children].map((child) => [child.textContent.trim(), child.hasAttribute('data-i18n-skip')]) : null;
  });

  async function open(options = {}) {
    const page = await (options.browser || browser).newPage();
    pages.push(page);
    page.on('pageerror', (error) => pageErrors.push(error.message));
    if (options.init) await page.addInitScript(options.init);
    await harness.attach(page);
    await page.goto(harness.url('/index.html'), { waitUntil: 'load' });
    await page.waitForFunction(() => document.body.dataset.selkaView !== undefined);
    await setSetupAside(page);
    await showView(page, 'view-realm');
    await page.click('[data-selka-destination="life"]');
    await page.waitForFunction(() => document.querySelector('#selka-family-ledger .ormin-family-header') !== null);
    await until(() => Promise.resolve(sent().length), (n) => n >= 1);
    await idle(page);
    return page;
  }

  async function tab(page, name) {
    await ledger(page).locator('.ormin-family-tabs button', { hasText: name }).click();
  }

  it('mounts once on Life with one read and the accounts tab', async () => {
    const page = await open();
    assert.deepEqual(sent(), [{ op: 'get' }]);
    await page.click('[data-selka-destination="home"]');
    await page.click('[data-selka-destination="life"]');
    assert.deepEqual(sent(), [{ op: 'get' }], 'mounted once');
    const view = await page.evaluate(() => {
      const host = document.getElementById('selka-family-ledger');
      return {
        tabs: [...host.querySelectorAll('.ormin-family-tabs button')].map((b) => [b.textContent, b.getAttribute('aria-current')]),
        empty: host.querySelector('.ormin-family-empty').textContent,
        title: host.querySelector('.ormin-family-title').textContent,
      };
    });
    assert.deepEqual(view.tabs.map(([label]) => label), ['Accounts', 'Mail', 'Interests', 'Projects', 'Products', 'Care']);
    assert.equal(view.tabs[0][1], 'page');
    assert.equal(view.empty, 'No account preferences yet.');
    assert.equal(view.title, 'Ormin family');
  });

  it('keeps the owner\'s place on the page through a save and a tab click', async () => {
    data = familyState({ interests: [{ id: 'i1', topic: 'boats', label: 'Boats' }] });
    const page = await open();
    // Short enough that the Life panel scrolls, with the ledger's forms in its middle.
    await page.setViewportSize({ width: 1200, height: 680 });
    const form = '#selka-family-ledger form[data-form="account"]';
    const place = () =>
      page.evaluate((selector) => {
        const view = window;
        let node = document.getElementById('selka-family-ledger').parentElement;
        for (; node; node = node.parentElement) {
          const overflow = view.getComputedStyle(node).overflowY;
          if ((overflow === 'auto' || overflow === 'scroll') && node.scrollHeight > node.clientHeight) break;
        }
        const scroller = node || document.scrollingElement;
        return { max: Math.round(scroller.scrollHeight - scroller.clientHeight), top: Math.round(scroller.scrollTop), button: Math.round(document.querySelector(`${selector} button[type="submit"]`)?.getBoundingClientRect().top ?? -1) };
      }, form);
    await page.locator(`${form} button[type="submit"]`).scrollIntoViewIfNeeded();
    await page.evaluate((selector) => document.querySelector(`${selector} button[type="submit"]`).scrollIntoView({ block: 'center' }), form);
    await page.fill(`${form} input[type="text"]`, 'Home mail');
    await page.fill(`${form} input[type="email"]`, 'me@home.example');
    const before = await place();
    assert.ok(before.top > 0, `the panel scrolled: ${JSON.stringify(before)}`);
    await page.click(`${form} button[type="submit"]`);
    await until(() => Promise.resolve(sent().filter((request) => request.op === 'account_put').length), (n) => n === 1);
    await idle(page);
    assert.deepEqual(await place(), before, 'after "Save account"');
    const tabs = await page.evaluate(() => {
      const row = document.querySelector('#selka-family-ledger .ormin-family-tabs');
      row.scrollIntoView({ block: 'center' });
      return Math.round(row.getBoundingClientRect().top);
    });
    await tab(page, 'Interests');
    await idle(page);
    assert.equal(
      await page.evaluate(() => Math.round(document.querySelector('#selka-family-ledger .ormin-family-tabs').getBoundingClientRect().top)),
      tabs,
      'the tabs stay under the pointer after a tab click',
    );
  });

  it('sends the request of each form with the loaded generation', async () => {
    data = familyState({ interests: [{ id: 'i1', topic: 'boats', label: 'Boats' }] });
    const page = await open();
    const form = (name) => ledger(page).locator(`form[data-form="${name}"]`);

    await form('account').getByLabel('Account name').fill('  Home mail ');
    await form('account').getByLabel('Email address').fill('me@home.example');
    await form('account').getByLabel('Provider').selectOption('Fastmail');
    await form('account').getByRole('button', { name: 'Save account' }).click();
    await idle(page);
    assert.deepEqual(sent().at(-1), {
      op: 'account_put',
      expected_generation: 3,
      account: { name: 'Home mail', address: 'me@home.example', provider: 'Fastmail', category: 'PERSONAL' },
    });
    assert.equal(await form('account').getByLabel('Account name').inputValue(), '', 'emptied after success');

    await tab(page, 'Interests');
    await form('interest').getByLabel('Interest topic').fill('gardening');
    await form('interest').getByLabel('Interest label').fill('Garden');
    await form('interest').getByRole('button', { name: 'Save interest' }).click();
    await idle(page);
    assert.deepEqual(sent().at(-1), { op: 'interest_put', expected_generation: 4, interest: { topic: 'gardening', label: 'Garden' } });

    await tab(page, 'Projects');
    await form('project').getByLabel('Project title').fill('Raised beds');
    await form('project').getByLabel('Next step').fill('Buy timber');
    await form('project').getByLabel('Project status').selectOption('ACTIVE');
    await form('project').getByLabel('Boats').check();
    await form('project').getByRole('button', { name: 'Save project' }).click();
    await idle(page);
    assert.deepEqual(sent().at(-1), {
      op: 'project_put',
      expected_generation: 5,
      project: { title: 'Raised beds', next_step: 'Buy timber', status: 'ACTIVE', interest_ids: ['i1'], product_ids: [] },
    });

    await tab(page, 'Mail');
    await ledger(page).locator('details.ormin-family-policy > summary').click();
    await form('policy').getByLabel('Automatic junk handling').check();
    await form('policy').getByLabel('Blacklisted senders (one per line)').fill(' a@x.example\n\nb@x.example\n  a@x.example  \n');
    answers.policy_put = (request) => ({ ok: true, data: { ...data, generation: 7 }, policy_sync: { status: 'MANOR_COMMITTED', evidence: { revision: 'r1' } }, echo: request });
    await form('policy').getByRole('button', { name: 'Save policies' }).click();
    await idle(page);
    assert.deepEqual(sent().at(-1), {
      op: 'policy_put',
      expected_generation: 6,
      policy: { auto_reply: false, auto_junk: true, auto_memory: false, calendar_sync: false, mobile_sync: false, reply_template: 'Thanks!', blacklist: ['a@x.example', 'b@x.example'] },
    });
    const sync = await page.evaluate(() => document.querySelector('#selka-family-ledger .ormin-family-sync').innerText);
    assert.match(sync, /^Last Manor policy response: MANOR_COMMITTED\n/);
    assert.match(sync, /\{\n {2}"evidence": \{\n {4}"revision": "r1"\n {2}\},\n {2}"status": "MANOR_COMMITTED"\n\}/);
    assert.equal(await ledger(page).getByRole('button', { name: 'Queue action' }).isDisabled(), true, 'no message can be chosen here');

    await tab(page, 'Care');
    await form('local').getByLabel('Event title').fill('Dentist');
    await form('local').getByLabel('Start (local time)').fill('2026-12-15T09:30');
    await form('local').getByLabel('End (local time)').fill('2026-12-15T10:00');
    await form('local').getByRole('button', { name: 'Queue local action' }).click();
    await idle(page);
    const offset = await page.evaluate(() => new Date(2026, 11, 15, 9, 30).toISOString().replace(/\.\d{3}Z$/, 'Z'));
    const request = sent().at(-1);
    assert.equal(request.op, 'queue');
    assert.equal(request.action, 'CALENDAR_EVENT');
    assert.equal(request.payload.start, offset);
    assert.match(request.payload.end, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:00Z$/);
    assert.equal('account_id' in request, false);
  });

  it('sends nothing without a loaded state, and keeps the state through a refusal', async () => {
    answers.get = { ok: true, data: familyState({ generation: -1 }) };
    let page = await open();
    assert.deepEqual(await alertText(page), [['Unsupported family data.', false]]);
    await tab(page, 'Mail');
    assert.equal(await ledger(page).locator('.ormin-family-empty').first().textContent(), "Family details on this computer aren't available.");
    await page.close();

    answers = {};
    data = familyState({ interests: [{ id: 'i1', topic: 'boats', label: 'Boats' }] });
    page = await open();
    await tab(page, 'Interests');
    answers.interest_remove = () => {
      throw reject('FAMILY_STALE_GENERATION');
    };
    await ledger(page).getByRole('button', { name: 'Remove Boats' }).click();
    await idle(page);
    assert.deepEqual(await alertText(page), [
      ['Operation unavailable.', false],
      ['FAMILY_STALE_GENERATION', true],
    ]);
    assert.equal(await ledger(page).locator('.ormin-family-card h4').first().textContent(), 'Boats', 'the shown state stays');
    // An answer with its own error is shown as written.
    answers.interest_remove = { ok: false, error: 'Held by the Manor' };
    await ledger(page).getByRole('button', { name: 'Remove Boats' }).click();
    await idle(page);
    assert.deepEqual(await alertText(page), [['Held by the Manor', true]]);
    // A fresh read clears the alert.
    await ledger(page).getByRole('button', { name: 'Refresh family data' }).click();
    await idle(page);
    assert.equal(await alertText(page), null);
  });

  // Learning lands in the interests: a finished learning opens them, with the evidence of
  // the admitted message that taught each; a refusal stays on the mail tab and says so.
  it('shows what learning from admitted mail did, or why it could not', async () => {
    const evidence = { message_id: 'm-garden', account_id: 'acct-home', sender: 'letters@garden.example', evidence: 'Garden tips', scope: 'a'.repeat(64) };
    answers.learn_mail = () => ({
      ok: true,
      data: familyState({
        generation: 4,
        mail_scope: 'a'.repeat(64),
        messages: [{ id: 'm-garden', source_account: 'acct-home', recipient: 'owner@home.example', sender: 'letters@garden.example', preview: 'Garden tips', digest: 'b'.repeat(64) }],
        interests: [{ id: 'interest-1', topic: 'gardening', label: 'Gardening', status: 'INFERRED', provenance: [evidence] }],
      }),
    });
    const page = await open();
    await tab(page, 'Mail');
    await ledger(page).getByRole('button', { name: 'Learn from admitted mail' }).click();
    await idle(page);
    assert.deepEqual(sent().at(-1), { op: 'learn_mail', expected_generation: 3 });
    const shown = await page.evaluate(() => {
      const host = document.getElementById('selka-family-ledger');
      return {
        current: host.querySelector('.ormin-family-tabs button[aria-current="page"]').textContent,
        cards: [...host.querySelectorAll('.ormin-family-card')].map((card) => card.innerText.split('\n').filter(Boolean)),
      };
    });
    assert.equal(shown.current, 'Interests');
    assert.equal(shown.cards.length, 1);
    assert.equal(shown.cards[0][0], 'Gardening');
    assert.ok(shown.cards[0].some((line) => line.includes('Garden tips') && line.includes('letters@garden.example') && line.includes('m-garden')), shown.cards[0].join(' | '));

    await tab(page, 'Mail');
    answers.learn_mail = () => {
      throw reject('FAMILY_MAIL_UNAVAILABLE');
    };
    await ledger(page).getByRole('button', { name: 'Learn from admitted mail' }).click();
    await idle(page);
    assert.deepEqual(await alertText(page), [
      ['Operation unavailable.', false],
      ['FAMILY_MAIL_UNAVAILABLE', true],
    ]);
    assert.equal(await ledger(page).locator('.ormin-family-tabs button[aria-current="page"]').textContent(), 'Mail');
  });

  it('offers Approve with its token, Retry only for true, and Cancel', async () => {
    data = familyState({ queue: QUEUED });
    const page = await open();
    await tab(page, 'Mail');
    const buttons = await page.evaluate(() =>
      [...document.querySelectorAll('#selka-family-ledger .ormin-family-queue .ormin-family-card')].map((card) => [
        card.dataset.item,
        [...card.querySelectorAll('button')].map((b) => b.textContent),
      ]),
    );
    assert.deepEqual(buttons, [
      ['q-review', ['Approve q-review', 'Cancel q-review']],
      ['q-tokenless', ['Cancel q-tokenless']],
      ['q-retry', ['Retry q-retry', 'Cancel q-retry']],
      ['q-text-true', ['Cancel q-text-true']],
    ]);
    await ledger(page).getByRole('button', { name: 'Approve q-review' }).click();
    await idle(page);
    assert.deepEqual(sent().at(-1), { op: 'approve', expected_generation: 3, id: 'q-review', token: 'tok-1' });
    await ledger(page).getByRole('button', { name: 'Retry q-retry' }).click();
    await idle(page);
    assert.deepEqual(sent().at(-1), { op: 'retry', expected_generation: 4, id: 'q-retry' });
  });

  it('keeps the keys on a pressed tab and the forms inside the card beside a long policy answer', async () => {
    const page = await open();
    // A tab pressed with the keyboard keeps the keys: the next Tab goes on to the next tab.
    await ledger(page).locator('.ormin-family-tabs button', { hasText: 'Mail' }).focus();
    await page.keyboard.press('Space');
    await idle(page);
    const pressed = await page.evaluate(() => document.activeElement.textContent);
    assert.equal(pressed, 'Mail', 'the keys stay on the tab that was pressed');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Interests');
    // So does a control greyed while its operation runs, once the operation ended.
    await ledger(page).getByRole('button', { name: 'Refresh family data' }).focus();
    await page.keyboard.press('Space');
    await until(() => Promise.resolve(sent().length), (n) => n >= 2);
    await idle(page);
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Refresh family data');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Accounts');

    // An answer whose lines are long and unbroken, as recorded evidence is.
    const digest = 'sha256:' + 'ab01'.repeat(40);
    answers.policy_put = () => ({ ok: true, data: { ...data, generation: 7 }, policy_sync: { status: 'MANOR_COMMITTED', evidence: { digest, revision: 'r1' } } });
    await ledger(page).locator('details.ormin-family-policy > summary').click();
    await ledger(page).locator('form[data-form="policy"]').getByRole('button', { name: 'Save policies' }).click();
    await idle(page);
    const overflow = await page.evaluate(() => {
      const host = document.getElementById('selka-family-ledger');
      const card = host.getBoundingClientRect();
      const inner = card.right - parseFloat(getComputedStyle(host).paddingRight) - parseFloat(getComputedStyle(host).borderRightWidth);
      return [...host.querySelectorAll('form, .ormin-family-sync, .ormin-family-tabs, .ormin-family-header')]
        .map((node) => [node.className || node.dataset.form, Math.round(node.getBoundingClientRect().right - inner)])
        .filter(([, past]) => past > 0);
    });
    assert.deepEqual(overflow, [], 'past the card\'s inner edge');
  });

  it('shows a policy answer only for MANOR_COMMITTED and HOLD', async () => {
    const page = await open();
    await tab(page, 'Mail');
    for (const [status, shown] of [['HOLD', true], ['MANOR_REFUSED', false], ['MANOR_COMMITTED', true]]) {
      answers.policy_put = () => {
        data = { ...data, generation: data.generation + 1 };
        return { ok: true, data, policy_sync: { status } };
      };
      await ledger(page).locator('details.ormin-family-policy > summary').click();
      await ledger(page).getByRole('button', { name: 'Save policies' }).click();
      await idle(page);
      const sync = await page.evaluate(() => {
        const found = document.querySelector('#selka-family-ledger .ormin-family-sync-status');
        return found ? found.textContent.trim() : null;
      });
      assert.equal(sync, shown ? status : null, status);
    }
  });

  it('reads the day aloud with a local voice, or says there is none', async () => {
    data = familyState({ events: [{ title: 'Dentist', start: '2026-12-15T09:30:00Z' }], projects: [{ id: 'p', title: 'Boat', next_step: 'Sand it', status: 'IDEA' }] });
    const stub = (voices) => `(() => {
      window.spoken = [];
      window.cancelled = 0;
      const synth = { getVoices: () => ${voices}, speak: (u) => window.spoken.push([u.text, u.voice && u.voice.name]), cancel: () => { window.cancelled += 1; } };
      Object.defineProperty(window, 'speechSynthesis', { value: synth, configurable: true });
      window.SpeechSynthesisUtterance = function (text) { this.text = text; this.voice = null; };
    })()`;
    let page = await open({ init: stub("[{ name: 'Remote', localService: false }, { name: 'Local', localService: true }]") });
    await tab(page, 'Care');
    await ledger(page).getByRole('button', { name: 'Read my day aloud' }).click();
    assert.deepEqual(await page.evaluate(() => window.spoken), [['Your day. Dentist Boat. Sand it', 'Local']]);
    assert.equal(await ledger(page).locator('.ormin-family-status').textContent(), 'Playing with a local voice.');
    await ledger(page).getByRole('button', { name: 'Stop voice' }).click();
    assert.equal(await page.evaluate(() => window.cancelled), 1);
    assert.equal(await ledger(page).locator('.ormin-family-status').textContent(), 'Voice stopped.');
    await page.close();
    page = await open({ init: stub('[]') });
    await tab(page, 'Care');
    await ledger(page).getByRole('button', { name: 'Read my day aloud' }).click();
    assert.deepEqual(await alertText(page), [['Local voice unavailable.', false]]);
  });

  it('downloads the export content byte for byte, and disposes', async () => {
    const integrity = crypto.createHash('sha256').update(CALENDAR, 'utf8').digest('hex');
    answers.calendar_export = { ok: true, calendar: { filename: 'ormin-family-calendar.ics', content: CALENDAR, integrity_sha256: integrity } };
    const page = await open();
    await tab(page, 'Care');
    await ledger(page).getByRole('button', { name: 'Export calendar' }).click();
    await idle(page);
    assert.deepEqual(sent().at(-1), { op: 'calendar_export', expected_generation: 3 });
    assert.equal(await ledger(page).locator('.ormin-family-integrity').textContent(), `Content check code: ${integrity}`);
    const started = page.waitForEvent('download');
    await ledger(page).getByRole('button', { name: 'Download ormin-family-calendar.ics' }).click();
    const download = await started;
    assert.equal(download.suggestedFilename(), 'ormin-family-calendar.ics');
    const bytes = fs.readFileSync(await download.path());
    assert.equal(bytes.toString('utf8'), CALENDAR);
    assert.equal(crypto.createHash('sha256').update(bytes).digest('hex'), integrity);

    // Disposal: the container is emptied, its busy mark goes, and nothing queued runs.
    const disposed = await page.evaluate(async () => {
      const host = document.createElement('div');
      document.body.append(host);
      let calls = 0;
      const view = window.SelkaFamily.mountFamily(host, { invoke: async () => { calls += 1; return new Promise(() => {}); } });
      view.dispose();
      return { children: host.childElementCount, busy: host.hasAttribute('aria-busy'), calls };
    });
    assert.deepEqual(disposed, { children: 0, busy: false, calls: 0 });
  });

  it('links only safe product addresses and checks them again on saving', async () => {
    const page = await open();
    const result = await page.evaluate(async () => {
      const host = document.createElement('div');
      document.body.append(host);
      const requests = [];
      const product = {
        id: 'pr1',
        product_id: 'kettle',
        title: 'Kettle',
        notes: 'Quiet',
        information_url: 'https://SHOP.example/info',
        review_url: 'https://owner@shop.example/reviews',
        youtube_url: 'https://shop.example:8443/video',
        referral_url: 'https://shop%2eexample/ref',
      };
      const data = { schema: 'ormin.selka.family.v1', generation: 9, products: [product], plugins: [], policy: {} };
      const view = window.SelkaFamily.mountFamily(host, {
        initialTab: 'products',
        catalog: { entries: [{ id: 'kettle', allowed_hosts: ['shop.example'] }] },
        invoke: async (command, { request }) => {
          requests.push(request);
          return { ok: true, data };
        },
      });
      await view.ready;
      const links = [...host.querySelectorAll('.ormin-family-links li')].map((row) => {
        const link = row.querySelector('a');
        return link ? [link.textContent, link.href, link.target, link.rel] : row.textContent;
      });
      const press = (label) => [...host.querySelectorAll('button')].find((b) => b.textContent.startsWith(label)).click();
      press('Edit');
      const form = host.querySelector('form[data-form="product"]');
      form.requestSubmit();
      await view.whenIdle();
      const refused = host.querySelector('[role="alert"]').textContent;
      const sentBefore = requests.length;
      const again = host.querySelector('form[data-form="product"]');
      for (const input of again.querySelectorAll('input[type="url"]')) {
        input.value = input.name === 'information_url' ? 'https://shop.example/info' : '';
        input.dispatchEvent(new Event('input', { bubbles: true }));
      }
      again.requestSubmit();
      await view.whenIdle();
      view.dispose();
      return { links, refused, sentBefore, last: requests.at(-1) };
    });
    assert.deepEqual(result.links, [
      ['Product information', 'https://shop.example/info', '_blank', 'noopener noreferrer'],
      'User reviews unavailable',
      'YouTube review unavailable',
      'Referral destination unavailable',
    ]);
    assert.equal(result.refused, 'Use a configured HTTPS product destination.');
    assert.equal(result.sentBefore, 1, 'the refused form sent nothing');
    assert.deepEqual(result.last, {
      op: 'product_record',
      expected_generation: 9,
      product: { id: 'pr1', product_id: 'kettle', title: 'Kettle', notes: 'Quiet', information_url: 'https://shop.example/info', review_url: '', youtube_url: '', referral_url: '' },
    });
  });

  it('steps to one column at 720 px and moves nothing under reduced motion', async () => {
    const page = await open();
    await page.setViewportSize({ width: 700, height: 900 });
    await page.emulateMedia({ reducedMotion: 'reduce' });
    const styles = await page.evaluate(() => {
      const host = document.getElementById('selka-family-ledger');
      const form = host.querySelector('form[data-form="account"]');
      const button = host.querySelector('.ormin-family-button');
      return {
        direction: getComputedStyle(form).flexDirection,
        transition: getComputedStyle(button).transitionDuration,
        sizing: getComputedStyle(button).boxSizing,
        orange: getComputedStyle(host).getPropertyValue('--tf-orange').trim(),
      };
    });
    assert.deepEqual(styles, { direction: 'column', transition: '0s', sizing: 'border-box', orange: '#ff6a1f' });
  });
});

describe('the Today calendar card under a fixed clock', () => {
  let harness;
  let browser;
  const pageErrors = [];

  before(async () => {
    harness = await startHarness({ commands: {} });
    browser = await launchBrowser({ viewport: VIEWPORT, locale: 'en-US', timezoneId: 'UTC' });
  });
  after(async () => {
    await browser?.close();
    await harness?.close();
    assert.deepEqual(pageErrors, []);
  });

  const card = (page) =>
    page.evaluate(() => {
      const strip = document.getElementById('selka-mini-week');
      return {
        state: document.getElementById('selka-calendar-card').getAttribute('data-state'),
        days: [...strip.querySelectorAll('button.day-pill')].map((b) => b.dataset.day),
        pressed: [...strip.querySelectorAll('button[aria-pressed="true"]')].map((b) => b.dataset.day),
        date: document.getElementById('selka-calendar-date').value,
        agenda: document.getElementById('today-coming-up').innerText.split('\n').filter(Boolean),
        label: document.getElementById('selka-next-label').textContent,
      };
    });

  it('walks the week and shows the day from the sources', async () => {
    const page = await browser.newPage();
    page.on('pageerror', (error) => pageErrors.push(error.message));
    // A Sunday: its week began on Monday the 14th.
    await page.clock.install({ time: new Date('2026-12-20T08:00:00Z') });
    await harness.attach(page);
    await page.goto(harness.url('/index.html'), { waitUntil: 'load' });
    await page.waitForFunction(() => document.querySelectorAll('#selka-mini-week button.day-pill').length === 7);
    await setSetupAside(page);
    await showView(page, 'view-realm');
    let view = await card(page);
    assert.deepEqual(view.days, ['2026-12-14', '2026-12-15', '2026-12-16', '2026-12-17', '2026-12-18', '2026-12-19', '2026-12-20']);
    assert.deepEqual(view.pressed, ['2026-12-20']);
    assert.equal(view.state, 'unavailable');
    assert.deepEqual(view.agenda, ['Calendar sources are unavailable.']);
    assert.equal(view.label, 'Not connected');

    const at = (iso) => Date.parse(iso) / 1000;
    await page.evaluate((rows) => {
      const C = window.SelkaCalendar;
      C.update(C.fromSources({ availability: 'READY' }, [{ label: '3 reminders', items: rows }, { label: 'Stale', items: [] }]));
    }, [
      { title: 'Late call', due_at: at('2026-12-20T23:59:00Z'), kind: 'Reminder', source: 'Phone' },
      { title: 'Breakfast', due_at: at('2026-12-20T07:15:00Z') },
      ...Array.from({ length: 9 }, (_, i) => ({ title: `Loose ${i + 1}`, due_at: 0 })),
    ]);
    view = await card(page);
    assert.equal(view.state, 'populated');
    assert.equal(view.label, '2 scheduled · partial sources');
    const rows = await page.evaluate(() =>
      [...document.querySelectorAll('#today-coming-up > *')].map((row) =>
        row.classList.contains('agenda-row')
          ? [row.querySelector('.agenda-time').textContent, row.querySelector('.agenda-title').textContent, row.querySelector('.agenda-meta').textContent]
          : row.textContent,
      ),
    );
    assert.deepEqual(rows, [
      ['07:15', 'Breakfast', 'Commitment · Manor'],
      ['23:59', 'Late call', 'Reminder · Phone'],
      'Unscheduled',
      ...Array.from({ length: 8 }, (_, i) => ['—', `Loose ${i + 1}`, 'Commitment · Manor']),
    ]);

    await page.click('#selka-calendar-next');
    view = await card(page);
    assert.equal(view.date, '2026-12-21');
    assert.equal(view.days[0], '2026-12-21', 'a new week from Monday');
    assert.deepEqual(view.agenda.slice(0, 1), ['No scheduled commitments in the available sources for this date. Other calendar sources are unavailable.']);
    assert.equal(view.label, '0 scheduled · partial sources');

    await page.click('#selka-calendar-previous');
    await page.click('#selka-calendar-previous');
    assert.equal((await card(page)).date, '2026-12-19');
    await page.fill('#selka-calendar-date', '2026-11-31');
    assert.deepEqual((await card(page)).pressed, ['2026-12-19'], 'not a real date: ignored');
    await page.fill('#selka-calendar-date', '2026-11-30');
    assert.deepEqual((await card(page)).pressed, ['2026-11-30']);
    await page.click('#selka-calendar-today');
    assert.deepEqual((await card(page)).pressed, ['2026-12-20']);
    await page.locator('#selka-mini-week button.day-pill').nth(2).click();
    assert.deepEqual((await card(page)).pressed, ['2026-12-16']);

    await page.evaluate(() => window.SelkaCalendar.update(window.SelkaCalendar.fromSources({ availability: 'READY' }, [{ label: 'None verified', items: [] }])));
    view = await card(page);
    assert.equal(view.state, 'empty');
    assert.deepEqual(view.agenda, ['No scheduled commitments for this date.']);
    assert.equal(view.label, '0 scheduled');
    await page.close();
  });
});
