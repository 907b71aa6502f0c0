'use strict';
// The exchange strip's sheet (exchange-cycle.css) on the real main page in Chromium:
// the strip in a phase, the send button disabled while idle and while an exchange is
// busy, and a provisional answer in the conversation. The two pure scripts load with
// the page and answer there as they do in node.

const assert = require('node:assert/strict');
const { describe, it, before, after } = require('node:test');

const { showView } = require('../lib/main-page.js');
const { openMainPage } = require('../harness');

const ORANGE = 'rgb(255, 106, 31)';

const sendButton = (page) =>
  page.evaluate(() => {
    const style = getComputedStyle(document.getElementById('btn-send'));
    return {
      background: style.backgroundColor,
      image: style.backgroundImage,
      colour: style.color,
      border: `${style.borderTopWidth} ${style.borderTopStyle} ${style.borderTopColor}`,
      cursor: style.cursor,
      opacity: style.opacity,
    };
  });

describe('the exchange strip on the main page', () => {
  let opened;
  let page;

  before(async () => {
    opened = await openMainPage();
    ({ page } = opened);
    await showView(page, 'view-realm');
  });

  after(async () => {
    await opened?.close();
  });

  it('loads both scripts and the sheet without a page error', async () => {
    const loaded = await page.evaluate(() => ({
      exchange: typeof window.SelkaExchange?.project,
      words: typeof window.SelkaDirectiveWords?.describe,
      sheet: Array.from(document.styleSheets).some((sheet) => (sheet.href || '').endsWith('/exchange-cycle.css') && sheet.cssRules.length > 0),
    }));
    assert.deepEqual(loaded, { exchange: 'function', words: 'function', sheet: true });
    assert.deepEqual(opened.pageErrors, []);
  });

  it('colours the strip orange during a phase', async () => {
    const colours = await page.evaluate(() => {
      const strip = document.getElementById('onesec');
      strip.hidden = false;
      const read = () => [strip, document.getElementById('onesec-label'), strip.querySelector('.onesec-copy strong'), document.getElementById('onesec-time')].map((element) => getComputedStyle(element).color);
      const idle = read();
      strip.setAttribute('data-exchange-phase', 'checking_local');
      return { idle, phase: read() };
    });
    assert.deepEqual(colours.phase, [ORANGE, ORANGE, ORANGE, ORANGE]);
    assert.ok(!colours.idle.includes(ORANGE), `idle strip: ${colours.idle}`);
  });

  const cases = [
    {
      name: 'disabled and idle: the foundation navy',
      busy: null,
      expect: { background: 'rgb(27, 58, 99)', image: 'none', colour: 'rgb(157, 178, 206)', border: '1px solid rgb(27, 58, 99)', cursor: 'not-allowed', opacity: '1' },
    },
    {
      name: 'disabled while an exchange is busy: slate',
      busy: 'true',
      expect: { background: 'rgb(51, 65, 85)', image: 'none', colour: 'rgb(203, 213, 225)', border: '1px solid rgb(100, 116, 139)', cursor: 'wait', opacity: '1' },
    },
    {
      name: 'disabled with the exchange no longer busy: navy again',
      busy: 'false',
      expect: { background: 'rgb(27, 58, 99)', image: 'none', colour: 'rgb(157, 178, 206)', border: '1px solid rgb(27, 58, 99)', cursor: 'not-allowed', opacity: '1' },
    },
  ];
  for (const c of cases) {
    it(`paints the send button ${c.name}`, async () => {
      await page.evaluate((busy) => {
        const composer = document.getElementById('composer');
        if (busy === null) composer.removeAttribute('data-exchange-busy');
        else composer.setAttribute('data-exchange-busy', busy);
        document.getElementById('btn-send').disabled = true;
      }, c.busy);
      assert.deepEqual(await sendButton(page), c.expect, c.name);
    });
  }

  it('marks a provisional answer with an orange edge and meta line', async () => {
    const style = await page.evaluate(() => {
      const item = document.createElement('li');
      item.setAttribute('data-exchange-provisional', 'true');
      const meta = document.createElement('p');
      meta.setAttribute('data-exchange-meta', '');
      meta.textContent = window.SelkaExchange.PROVISIONAL_LABEL;
      const body = document.createElement('p');
      body.textContent = 'An earlier answer.';
      item.append(meta, body);
      document.getElementById('thread').append(item);
      const of = (element) => getComputedStyle(element);
      const shown = {
        edge: `${of(item).borderLeftWidth} ${of(item).borderLeftStyle} ${of(item).borderLeftColor}`,
        meta: of(meta).color,
        body: of(body).color,
      };
      item.remove();
      return shown;
    });
    assert.deepEqual([style.edge, style.meta], [`2px solid ${ORANGE}`, ORANGE]);
    assert.notEqual(style.body, ORANGE);
  });

  it('answers in the page with the texts node sees', async () => {
    const answers = await page.evaluate(() => {
      const events = [
        { seq: 1, type: 'user.message.committed', text: 'What changed?' },
        { seq: 2, schema: 'ormin.selka.exchange.v1', type: 'selka.exchange.phase', turn_id: 't', reply_to: 1, phase: 'web_countdown', countdown: 3, at: 1767258000 },
      ];
      return [
        window.SelkaExchange.project(events, 'current', 1767258000 * 1000).label,
        window.SelkaDirectiveWords.describe({ verb: 'PROPOSE', args: { action: 'fs.list', target: 'canon:ui', risk: 'read_only' } }).text,
      ];
    });
    assert.deepEqual(answers, ['Surfing for a better answer in 3… hang tight!', 'Look through ui in canon · read only']);
  });
});
