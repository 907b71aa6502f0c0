'use strict';
// The page's one rule for dates and times: the chosen language's locale decides, never
// the engine's default, so a screen never mixes "4:06 PM" and "16:06"; relative times
// and the language switch hook.

const assert = require('node:assert/strict');
const { describe, it } = require('node:test');

const { loadScripts } = require('../lib/load-script.js');

// 16:06 on Monday 14 December 2026, in UTC.
const AT = Date.UTC(2026, 11, 14, 16, 6);
const UTC = { timeZone: 'UTC' };

function withLanguage(code) {
  const window = loadScripts(['selka-time-format.js']);
  if (code !== null) window.SelkaI18n = { language: code, t: (line) => line };
  return window;
}

describe('SelkaTimeFormat', () => {
  it('publishes one frozen global', () => {
    const { SelkaTimeFormat } = withLanguage(null);
    assert.ok(Object.isFrozen(SelkaTimeFormat));
    assert.deepEqual(Object.keys(SelkaTimeFormat.LOCALES), ['en', 'zh', 'hi', 'es', 'ar']);
  });

  it('formats a time and a date in the chosen language, one hour cycle per language', () => {
    const cases = [
      { language: 'en', time: '4:06 PM', date: 'Mon, Dec 14, 2026', weekday: 'Monday' },
      { language: 'zh', time: '16:06', date: '2026年12月14日周一', weekday: '星期一' },
      { language: 'es', time: '16:06', date: 'lun, 14 dic 2026', weekday: 'lunes' },
      { language: 'hi', time: '4:06 pm', date: 'सोम, 14 दिस॰ 2026', weekday: 'सोमवार' },
      { language: 'ar', time: '4:06 م', date: 'الاثنين، 14 ديسمبر 2026', weekday: 'الاثنين' },
      // A language the picker does not offer, and no language layer at all, are English.
      { language: 'fr', time: '4:06 PM', date: 'Mon, Dec 14, 2026', weekday: 'Monday' },
      { language: null, time: '4:06 PM', date: 'Mon, Dec 14, 2026', weekday: 'Monday' },
    ];
    const plainSpaces = (text) => text.replace(/[\u202f\u00a0]/g, ' ');
    for (const c of cases) {
      const { SelkaTimeFormat } = withLanguage(c.language);
      assert.equal(plainSpaces(SelkaTimeFormat.format(AT, 'time', UTC)), c.time, `${c.language}: time`);
      assert.equal(SelkaTimeFormat.format(new Date(AT), 'date', UTC), c.date, `${c.language}: date`);
      assert.equal(SelkaTimeFormat.format(AT, 'weekday', UTC), c.weekday, `${c.language}: weekday`);
    }
  });

  it('lets a caller name the language, and follows a switch of the layer at once', () => {
    const window = withLanguage('en');
    const { SelkaTimeFormat } = window;
    assert.equal(SelkaTimeFormat.format(AT, 'time', { ...UTC, language: 'zh' }), '16:06');
    window.SelkaI18n.language = 'es';
    assert.equal(SelkaTimeFormat.format(AT, 'time', UTC), '16:06');
    assert.equal(SelkaTimeFormat.locale(), 'es');
    assert.equal(SelkaTimeFormat.locale('zh'), 'zh-Hans');
  });

  it('gives nothing for what it cannot format', () => {
    const { SelkaTimeFormat } = withLanguage('en');
    const cases = [
      ['an invalid date', new Date(NaN), 'time', UTC],
      ['a text', '2026-12-14', 'time', UTC],
      ['an unknown style', AT, 'century', UTC],
      ['an unknown zone', AT, 'time', { timeZone: 'Mars/Olympus' }],
    ];
    for (const [name, date, style, options] of cases) assert.equal(SelkaTimeFormat.format(date, style, options), '', name);
  });

  it('tells a relative time in the chosen language', () => {
    const cases = [
      ['en', 5, 'minute', '5 minutes ago'],
      ['es', 2, 'hour', 'hace 2 horas'],
      ['zh', 3, 'day', '3天前'],
      ['en', 1, 'month', '1 month ago'],
      ['en', 2, 'fortnight', ''],
      ['en', NaN, 'minute', ''],
    ];
    for (const [language, count, unit, text] of cases) {
      const { SelkaTimeFormat } = withLanguage(language);
      assert.equal(SelkaTimeFormat.relative(count, unit), text, `${language} ${count} ${unit}`);
    }
  });

  it('shows the short "ago" in English words and in the chosen language otherwise', () => {
    const NOW_MS = Date.UTC(2026, 11, 14, 10, 0);
    const NOW_S = NOW_MS / 1000;
    const DAY_S = 86_400;
    const cases = [
      { language: null, at: NOW_S - 45 * DAY_S, text: '2 months ago' },
      { language: 'en', at: NOW_S - 45 * DAY_S, text: '2 months ago' },
      { language: 'en', at: NOW_S - 10, text: 'just now' },
      { language: 'es', at: NOW_S - 45 * DAY_S, text: 'hace 2 meses' },
      { language: 'zh', at: NOW_S - 45 * DAY_S, text: '2个月前' },
      { language: 'es', at: NOW_S - 5400, text: 'hace 2 horas' },
      // "just now" carries no number: the language layer's own line.
      { language: 'es', at: NOW_S - 10, text: '[just now]' },
      { language: 'zh', at: NOW_S + 3600, text: '[just now]' },
    ];
    for (const c of cases) {
      const window = withLanguage(c.language);
      if (c.language !== null) window.SelkaI18n.t = (line) => `[${line}]`;
      assert.equal(window.SelkaTimeFormat.shownAgo(c.at, NOW_MS), c.text, `${c.language} ${NOW_S - c.at} s`);
    }
  });

  it('calls a handler on every language switch until it is stopped', () => {
    const window = withLanguage('en');
    const seen = [];
    const stop = window.SelkaTimeFormat.onLanguage((code) => seen.push(code));
    window.SelkaI18n.language = 'ar';
    window.dispatchEvent(new Event('selka-language'));
    stop();
    window.dispatchEvent(new Event('selka-language'));
    assert.deepEqual(seen, ['ar']);
  });
});
