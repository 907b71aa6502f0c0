'use strict';
// The main page with its real language packs in Chromium through the harness: every
// catalogue line the page shows is translated in each language, English comes back
// exactly, and Arabic turns the text but not the window. That every scene of the
// collector shows its lines as their entries, and only catalogue lines, the
// i18n-scenes-<k> files check, a part of the scenes each (lib/i18n-scenes.js).

const assert = require('node:assert/strict');
const { describe, it, before, after } = require('node:test');

const { showView } = require('../lib/main-page.js');
const { holdPageClock } = require('../lib/page-clock.js');
const { catalogue, tables } = require('../lib/i18n-scenes.js');
const { openMainPage } = require('../harness');

// Every line the page shows outside the never-translated places, normalised.
function shownLines(page) {
  return page.evaluate(() => {
    const never = '[data-i18n-skip], textarea, input, script, style, code, pre, [contenteditable], .wm, .ormin-wordmark, [data-wordmark]';
    const lines = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (node.parentElement.closest(never)) continue;
      const line = node.data.replace(/\s+/g, ' ').trim();
      if (line) lines.push(line);
    }
    for (const element of document.body.querySelectorAll('[placeholder], [aria-label], [title], [alt]')) {
      if (element.closest('[data-i18n-skip]')) continue;
      for (const name of ['placeholder', 'aria-label', 'title', 'alt']) {
        if (element.hasAttribute(name)) lines.push(element.getAttribute(name).replace(/\s+/g, ' ').trim());
      }
    }
    return lines;
  });
}

function fullSnapshot(page) {
  return page.evaluate(() => {
    const texts = [];
    const walker = document.createTreeWalker(document.documentElement, NodeFilter.SHOW_TEXT | NodeFilter.SHOW_ELEMENT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (node.nodeType === Node.TEXT_NODE) texts.push(node.data);
      else for (const name of ['placeholder', 'aria-label', 'title', 'alt']) if (node.hasAttribute(name)) texts.push(`@${name}=${node.getAttribute(name)}`);
    }
    return texts;
  });
}

describe('main page with its language packs', () => {
  let opened;
  let page;

  before(async () => {
    // The clock is installed before the page loads, so the round trip below can hold it:
    // the header's clock and the foot's date would otherwise change with the minute.
    opened = await openMainPage({ viewport: { width: 1366, height: 768 }, beforeLoad: (page) => page.clock.install() });
    ({ page } = opened);
  });

  after(async () => {
    await opened?.close();
  });

  it('registers all five packs and starts in English', async () => {
    const state = await page.evaluate(() => ({
      language: window.SelkaI18n.language,
      coverage: window.SelkaI18n.languages.map((language) => window.SelkaI18n.coverage(language.code)),
    }));
    assert.equal(state.language, 'en');
    assert.deepEqual(state.coverage, ['en', 'zh', 'hi', 'es', 'ar'].map((code) => Object.keys(tables[code]).length));
    assert.deepEqual(opened.pageErrors, []);
  });

  it('shows every catalogue line of the page in the chosen language, and English again exactly', async () => {
    await holdPageClock(page);
    // Every date and time drawn again at the held moment, so the round trip compares
    // like with like even when the hold crossed a minute.
    assert.equal(await page.evaluate(() => window.SelkaI18n.setLanguage('en')), true);
    const english = await fullSnapshot(page);
    const known = new Set(catalogue);
    for (const code of ['zh', 'hi', 'es', 'ar']) {
      assert.equal(await page.evaluate((chosen) => window.SelkaI18n.setLanguage(chosen), code), true);
      const untranslated = (await shownLines(page)).filter((line) => known.has(line) && tables[code][line] !== line);
      assert.deepEqual(untranslated, [], `${code}: lines still in English`);
      assert.equal(await page.evaluate(() => document.querySelector('#btn-ask').textContent), tables[code]['Ask the Manor who it is']);
      // The foot copies the connection line: it follows the switch at once, not at its next tick.
      const [conn, foot] = await page.evaluate(() => ['conn', 'lf-foot-right'].map((id) => document.getElementById(id).textContent.trim()));
      assert.ok(foot.includes(` · ${conn} · `), `${code}: ${foot}`);
    }
    assert.equal(await page.evaluate(() => window.SelkaI18n.setLanguage('en')), true);
    assert.deepEqual(await fullSnapshot(page), english);
    await page.clock.resume();
  });

  it('shows the home date block, the clocks and the activity chips in the chosen language at once', async () => {
    await showView(page, 'view-realm');
    await holdPageClock(page);
    // One step of work, in the Today activity as the page controller feeds it: its
    // title is one of the hub model's own lines.
    await page.evaluate(() =>
      window.SelkaTodayActivity.attach(document, {
        // A minute ago, but never before midnight: the day's view shows today's work only.
        read: () => {
          const now = Date.now();
          const at = Math.max(new Date(now).setHours(0, 0, 0, 0), now - 60000) / 1000;
          return { available: true, items: [{ at, title: 'Approval refused', kind: 'HOLD', status: 'held' }] };
        },
      }).paint(),
    );
    const LOCALE = { en: 'en', zh: 'zh-Hans', hi: 'hi', es: 'es', ar: 'ar' };
    const shown = () =>
      page.evaluate((tags) => {
        const text = (id) => document.getElementById(id).textContent.trim();
        const now = new Date();
        const tag = tags[window.SelkaI18n.language];
        const as = (options) => new Intl.DateTimeFormat(tag, options).format(now);
        const time = as({ hour: 'numeric', minute: '2-digit' });
        return {
          wanted: {
            time,
            date: as({ weekday: 'short', month: 'short', day: 'numeric', year: 'numeric' }),
            dayMonth: as({ weekday: 'short', month: 'short', day: 'numeric' }),
            monthYear: as({ month: 'long', year: 'numeric' }),
            weekday: as({ weekday: 'long' }),
            weekdayShort: as({ weekday: 'short' }),
            clocks: ['America/Los_Angeles', 'America/New_York', 'Europe/London', 'Europe/Berlin', 'Asia/Dubai', 'Asia/Kolkata'].map((timeZone) =>
              new Intl.DateTimeFormat(tag, { hour: 'numeric', minute: '2-digit', timeZone }).format(now).replace(/\s+/g, '').toLowerCase()),
            week: window.SelkaI18n.t('Week'),
            row: [time, window.SelkaI18n.t('Approval refused'), 'held'].join(' · '),
            chip: window.SelkaI18n.t('Approval refused'),
          },
          seen: {
            time: [text('lf-time'), text('lf-bar-time')],
            date: text('lf-date'),
            dayMonth: text('lf-bar-date'),
            monthYear: text('lf-now-date'),
            weekday: text('lf-home-day'),
            foot: text('lf-foot-right'),
            strip: document.querySelector('#selka-mini-week .day-pill.active span').textContent,
            clocks: Array.from(document.querySelectorAll('#lf-world .lfw-clock time'), (node) => node.textContent),
            week: document.querySelector('.slp-week .slp-week-word')?.textContent,
            row: document.querySelector('#today-activity-rows small')?.textContent,
            chip: document.querySelector('#lf-recent-list .tx small')?.textContent,
          },
        };
      }, LOCALE);
    for (const code of ['zh', 'hi', 'es', 'ar', 'en']) {
      await page.evaluate((chosen) => window.SelkaI18n.setLanguage(chosen), code);
      const { wanted, seen } = await shown();
      assert.deepEqual(seen.time, [wanted.time, wanted.time], code);
      assert.equal(seen.date, wanted.date, code);
      assert.equal(seen.dayMonth, wanted.dayMonth, code);
      assert.equal(seen.monthYear, wanted.monthYear, code);
      assert.equal(seen.weekday, wanted.weekday, code);
      assert.ok(seen.foot.endsWith(` · ${wanted.date} ${wanted.time}`), `${code}: ${seen.foot}`);
      assert.equal(seen.strip, wanted.weekdayShort, code);
      assert.deepEqual(seen.clocks, wanted.clocks, code);
      assert.equal(seen.week, wanted.week, code);
      // The activity row's minute is the one it was written in.
      assert.equal(seen.row.replace(/^[^·]*·/, ''), wanted.row.replace(/^[^·]*·/, ''), code);
      // The rail's copy of the activity follows at its next look.
      await page.clock.runFor(1600);
      const chip = (await shown()).seen.chip;
      assert.equal(chip, wanted.chip, code);
      if (code !== 'en') assert.notEqual(chip, 'Approval refused', code);
      // One time form on one screen: Chinese and Spanish count the day in 24 hours.
      if (code === 'zh' || code === 'es') assert.match(seen.time[0], /^\d{1,2}:\d{2}$/, code);
    }
    assert.equal((await shown()).seen.time[0].endsWith('M'), true, 'English is back to 12 hours');
    await page.clock.resume();
  });

  it('keeps the footer heading as written in Chinese and translates its other six lines', async () => {
    const lines = () =>
      page.evaluate(() => Array.from(document.querySelectorAll('[data-product-identity] > *'), (line) => [line.localName, line.textContent.trim()]));
    const english = await lines();
    const names = require('../../../ui/product-names.js');
    assert.deepEqual(english.map(([, text]) => text), names.PUBLIC_FOOTER_LINES);
    await page.evaluate(() => window.SelkaI18n.setLanguage('zh'));
    const chinese = await lines();
    assert.deepEqual(chinese[0], ['h2', 'We Are Ormins']);
    chinese.slice(1).forEach(([, text], index) => {
      const source = names.PUBLIC_FOOTER_LINES[index + 1];
      assert.equal(text, tables.zh[source], source);
      assert.notEqual(text, source);
    });
    // The identity paragraph is no line of the packs.
    assert.equal(tables.zh[names.PUBLIC_IDENTITY], undefined);
    await page.evaluate(() => window.SelkaI18n.setLanguage('en'));
    assert.deepEqual(await lines(), english);
  });

  it('keeps the panes in their places in Arabic', async () => {
    await showView(page, 'view-realm');
    const boxes = () =>
      page.evaluate(() =>
        Array.from(document.querySelectorAll('#view-realm > *, .bar, #stage'), (element) => {
          const box = element.getBoundingClientRect();
          return [element.id || element.className, Math.round(box.left), Math.round(box.right)];
        }),
      );
    const english = await boxes();
    assert.ok(english.length >= 4, JSON.stringify(english));
    await page.evaluate(() => window.SelkaI18n.setLanguage('ar'));
    assert.deepEqual(
      await page.evaluate(() => [document.documentElement.getAttribute('data-selka-dir'), document.documentElement.getAttribute('dir'), document.body.getAttribute('dir')]),
      ['rtl', null, null],
    );
    assert.deepEqual(await boxes(), english);
    await page.evaluate(() => window.SelkaI18n.setLanguage('en'));
  });
});

// People's own words that read exactly as lines of the packs ("Close", "Archive",
// "Reply") stay as written in every language, in each view that shows them.
describe("people's words among the packs' lines", () => {
  const mail = require('../lib/postwell-fixture.js');
  const recovered = require('../lib/recovered-mail-fixture.js');
  const outgoing = require('../lib/postwell-outgoing-fixture.js');
  const LANGUAGES = ['zh', 'hi', 'es', 'ar', 'en'];
  const now = Date.now() / 1000;
  const thread = `manor-journal-${'c'.repeat(64)}`;
  const empty = () => ({ reminders: [], todos: [], alerts: [], projects: [] });
  const event = (seq, type, extra) => ({ seq, stream_seq: seq, thread_id: thread, type, at: now - 100 + seq, ...extra });
  const full = mail.fullMessage(1, mail.ACCOUNT, { subject: 'Archive', sender: 'Close <close@example.com>' });
  const draft = mail.draftOf(full, { text: 'Reply', subject: 'Close' });
  // A kept outgoing draft whose body reads as the outgoing editor's own button.
  const kept = outgoing.savedDraft({ body: 'Send this message' });
  // Unpaired for the mail, family and recovered views; paired for the conversation.
  let paired = false;
  const commands = {
    app_state: () => ({ client: { channel: 'sprig' }, conn: paired ? 'Connected' : 'Unpaired', drafts: [] }),
    workspace_snapshot: () => ({
      ok: true,
      workspace: {
        schema: 'ormin.selka.desktop.workspace.v1', generation: 'journal-2', availability: 'READY', subscription_id: 'selka-desktop-local-v1',
        stream_seq: 2, journal_seq: 2, policy_version: 'selka-manor/v1', authorization_set_digest: 'ab12-cd34-ef56-0789',
        counts: { needs_you: 0 }, thread_heads: [{ id: thread, context: 'selka', title: 'Selka', updated_at: now, last_sequence: 2, message_count: 2 }],
        life: { home: empty(), work: empty() },
      },
    }),
    thread_page: () => ({
      ok: true,
      page: {
        schema: 'ormin.selka.desktop.thread-page.v1', thread_id: thread, has_more: false,
        events: [event(1, 'user.message.committed', { text: 'Close' }), event(2, 'selka.response.committed', { text: 'Archive', reply_to: 1 })],
      },
    }),
    poll: () => ({ ok: true, conn: 'Connected', status: {}, subscription_id: 'selka-desktop-local-v1', head: 2, events: [] }),
    selka_postwell: ({ request }) => {
      if (request.action === 'message') return mail.mailAnswer({ request, messages: [full] });
      if (request.action === 'drafts') return mail.draftsAnswer([draft]);
      if (request.action === 'outgoing_status') return outgoing.statusAnswer();
      if (request.action === 'outgoing_drafts') return outgoing.envelope('outgoing_drafts', { drafts: [kept] });
      if (request.action === 'outgoing_draft_read') return outgoing.envelope('outgoing_draft_read', { draft: kept });
      if (request.action === 'outgoing_legacy_drafts') return outgoing.envelope('outgoing_legacy_drafts', { drafts: [] });
      return mail.mailAnswer({
        request,
        messages: [mail.preview(1, mail.ACCOUNT, { id: full.id, subject: 'Archive', sender: 'Close <close@example.com>' })],
        outgoing_available: true,
      });
    },
    selka_recovered_mail: ({ request }) => {
      if (request.action === 'read') return recovered.readAnswer(0, { subject: 'Close' }, request.expected_view);
      return recovered.serving(3)({ request });
    },
    selka_family: () => ({
      ok: true,
      data: {
        schema: 'ormin.selka.family.v1', generation: 1, accounts: [], interests: [], queue: [], products: [], plugins: [], memories: [], events: [], mobile: [], messages: [],
        projects: [{ id: 'p1', title: 'Archive', next_step: 'Close', status: 'ACTIVE', interest_ids: [], product_ids: [] }],
        policy: { auto_reply: false, auto_junk: false, auto_memory: false, calendar_sync: false, mobile_sync: false, reply_template: '', blacklist: [] },
      },
    }),
  };
  let opened;
  let page;

  before(async () => {
    opened = await openMainPage({ commands });
    ({ page } = opened);
  });

  after(async () => {
    await page?.evaluate(() => window.SelkaI18n.setLanguage('en')).catch(() => {});
    await opened?.close();
  });

  // Each view's people's words as shown, in every language: `read` gives them.
  async function wordsStay(read, wanted) {
    for (const code of LANGUAGES) {
      await page.evaluate((chosen) => window.SelkaI18n.setLanguage(chosen), code);
      assert.deepEqual(await page.evaluate(read), wanted, code);
      // The words are lines of the pack: a view that forgot its mark would show them translated.
      if (code !== 'en') for (const word of ['Close', 'Archive', 'Reply', 'Send this message']) assert.notEqual(tables[code][word], word, `${code}: ${word}`);
    }
    await page.evaluate(() => window.SelkaI18n.setLanguage('en'));
  }

  // Arabic turns the text, not the board: each part keeps its place.
  async function staysInPlace(selector) {
    const boxes = () =>
      page.evaluate((where) => Array.from(document.querySelectorAll(where), (element) => {
        const box = element.getBoundingClientRect();
        return [element.className, Math.round(box.left), Math.round(box.right)];
      }), selector);
    const english = await boxes();
    assert.ok(english.length > 0, selector);
    await page.evaluate(() => window.SelkaI18n.setLanguage('ar'));
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-selka-dir')), 'rtl');
    assert.deepEqual(await boxes(), english, selector);
    await page.evaluate(() => window.SelkaI18n.setLanguage('en'));
  }

  it("keeps a mail's subject and sender and a kept reply draft as written", async () => {
    await page.waitForFunction(() => !document.getElementById('btn-open-local-mail').disabled);
    await page.click('#btn-open-local-mail');
    const rows = () => Array.from(document.querySelectorAll('.selka-postwell .postwell-row'), (row) =>
      Array.from(row.querySelectorAll('.postwell-sender, .postwell-title'), (part) => part.textContent.trim()));
    await page.waitForFunction(() => document.querySelector('.selka-postwell .postwell-row .postwell-title') !== null);
    const listed = await page.evaluate(rows);
    assert.ok(listed[0].includes('Archive'), JSON.stringify(listed));
    await staysInPlace('.selka-postwell > *, .selka-postwell .postwell-row');
    await wordsStay(rows, listed);
    // The kept replies, by place: the switch's label reads in the chosen language.
    await page.evaluate(() => document.querySelectorAll('.selka-postwell .postwell-views button')[1].click());
    await page.waitForFunction(() => document.querySelector('.selka-postwell .postwell-row .postwell-preview')?.textContent === 'Reply');
    await wordsStay(() => Array.from(document.querySelectorAll('.selka-postwell .postwell-row .postwell-preview, .selka-postwell .postwell-row .postwell-title'), (part) => part.textContent.trim()), ['Close', 'Reply']);
  });

  it("keeps an outgoing draft's body as written", async () => {
    // The mail area is open from the test before: its outgoing history lists the kept draft.
    await page.evaluate(() => document.querySelector('.selka-postwell [data-keep="outgoing-history-open"]').click());
    await page.waitForFunction(() => document.querySelector('.postwell-outgoing-drafts .postwell-row') !== null);
    await page.evaluate(() => document.querySelector('.postwell-outgoing-drafts .postwell-row').click());
    await page.waitForFunction(() => document.querySelector('.postwell-outgoing-saved .postwell-outgoing-preview-body') !== null);
    await wordsStay(() => Array.from(document.querySelectorAll('.postwell-outgoing-saved .postwell-outgoing-preview-body'), (body) => body.textContent), ['Send this message']);
  });

  it("keeps a family record and a recovered mail's subject as written", async () => {
    await page.evaluate(() => document.querySelector('[data-selka-destination="life"]').click());
    await page.waitForFunction(() => document.getElementById('selka-family-ledger')?.getAttribute('aria-busy') === 'false' && document.querySelector('#selka-family-ledger .ormin-family-tabs') !== null);
    await page.evaluate(() => document.querySelector('#selka-family-ledger .ormin-family-tabs [data-tab="projects"]').click());
    await page.waitForFunction(() => document.querySelector('#selka-family-ledger h4')?.textContent === 'Archive');
    await wordsStay(() => Array.from(document.querySelectorAll('#selka-family-ledger h4'), (title) => title.textContent.trim()), ['Archive']);
    await staysInPlace('#selka-family-ledger > *, #selka-family-ledger .ormin-family-card');
    await page.click('#selka-open-recovered-mail');
    await page.waitForFunction(() => document.querySelector('#view-recovered-mail .recovered-mail-item') !== null);
    await page.evaluate(() => document.querySelector('#view-recovered-mail .recovered-mail-item').click());
    await page.waitForFunction(() => document.querySelector('#view-recovered-mail .recovered-mail-subject')?.textContent === 'Close');
    await wordsStay(() => Array.from(document.querySelectorAll('#view-recovered-mail .recovered-mail-subject'), (subject) => subject.textContent.trim()), ['Close']);
  });
  it('keeps a conversation message as written', async () => {
    paired = true;
    await page.goto(opened.harness.url('/index.html?context=selka'), { waitUntil: 'load' });
    await page.waitForFunction(() => document.querySelectorAll('#thread .message-body').length >= 2);
    await wordsStay(() => Array.from(document.querySelectorAll('#thread .message-body'), (body) => body.textContent.trim()), ['Close', 'Archive']);
  });
});
