// Dates and times on the page, written for the language the owner chose in the picker.
//
// One rule for the whole page: every date or time a view shows goes through `format`
// with one of the named styles below, in the locale of the chosen language (never the
// browser's), and the locale alone decides 12 or 24 hours, the digits and the order of
// the parts. So one screen never mixes "4:06 PM", "16:06" and "04:06 PM", and a view
// that redraws on `onLanguage` follows a switch at once. The language layer does not
// look these values up: a view marks them `data-i18n-skip`.
(function (root) {
  'use strict';

  // The language tag of each of the picker's languages. Arabic keeps Western digits
  // ("nu-latn"): the counts, years and sizes the views write are Western digits, and a
  // date in Arabic-Indic digits beside them mixed both kinds in one view.
  const LOCALES = Object.freeze({ en: 'en', zh: 'zh-Hans', hi: 'hi', es: 'es', ar: 'ar-u-nu-latn' });
  const FALLBACK = 'en';

  const STYLES = Object.freeze({
    time: Object.freeze({ hour: 'numeric', minute: '2-digit' }),
    weekday: Object.freeze({ weekday: 'long' }),
    weekdayShort: Object.freeze({ weekday: 'short' }),
    monthYear: Object.freeze({ month: 'long', year: 'numeric' }),
    dayMonth: Object.freeze({ weekday: 'short', month: 'short', day: 'numeric' }),
    date: Object.freeze({ weekday: 'short', month: 'short', day: 'numeric', year: 'numeric' }),
    dateLong: Object.freeze({ weekday: 'long', month: 'long', day: 'numeric', year: 'numeric' }),
    dateShort: Object.freeze({ year: 'numeric', month: 'short', day: 'numeric' }),
    dateTime: Object.freeze({ year: 'numeric', month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' }),
  });

  const formatters = new Map();

  function chosenLanguage() {
    const layer = root.SelkaI18n;
    return layer && typeof layer.language === 'string' ? layer.language : FALLBACK;
  }

  // The tag for a language code; an unknown code is English.
  function locale(code) {
    const language = code === undefined ? chosenLanguage() : code;
    return Object.prototype.hasOwnProperty.call(LOCALES, language) ? LOCALES[language] : LOCALES[FALLBACK];
  }

  function formatter(tag, style, timeZone) {
    const key = `${tag}|${style}|${timeZone || ''}`;
    let made = formatters.get(key);
    if (!made) {
      const options = { ...STYLES[style] };
      if (timeZone) options.timeZone = timeZone;
      made = new Intl.DateTimeFormat(tag, options);
      formatters.set(key, made);
    }
    return made;
  }

  function isDate(value) {
    return Object.prototype.toString.call(value) === '[object Date]' && Number.isFinite(value.getTime());
  }

  // `date` (a Date or milliseconds) in a named style; options: {language, timeZone}.
  // An unknown style, an invalid date or a zone the engine does not know give "".
  function format(date, style, options) {
    const when = typeof date === 'number' ? new Date(date) : date;
    if (!isDate(when) || !Object.prototype.hasOwnProperty.call(STYLES, style)) return '';
    const language = options && options.language;
    const timeZone = options && typeof options.timeZone === 'string' ? options.timeZone : '';
    try {
      return formatter(locale(language), style, timeZone).format(when);
    } catch (_) {
      return '';
    }
  }

  // "5 minutes ago", "hace 5 minutos", "5 分钟前": `count` whole units before now. The
  // view picks the unit and rounds; a count that is not a finite number of a unit the
  // engine knows gives "".
  function relative(count, unit, options) {
    if (typeof count !== 'number' || !Number.isFinite(count)) return '';
    const language = options && options.language;
    try {
      return new Intl.RelativeTimeFormat(locale(language), { numeric: 'always' }).format(-Math.abs(count), unit);
    } catch (_) {
      return '';
    }
  }

  // The short "… ago" of a past time, which the commit strip and the repository cards
  // show: upper bounds in seconds, the divisor of the count, the words after it and the
  // unit the count is in.
  const AGO_STEPS = Object.freeze([
    [5400, 60, ' min ago', 'minute'],
    [129600, 3600, ' h ago', 'hour'],
    [2592000, 86400, ' days ago', 'day'],
    [31536000, 2592000, ' months ago', 'month'],
    [Infinity, 31536000, ' years ago', 'year'],
  ]);
  const JUST_NOW_BELOW_S = 90;
  const JUST_NOW = 'just now';

  // {count, words, unit} for `seconds` (a Unix time) before `nowMs` (default now), or
  // null for "just now"; a time ahead of now is "just now" too.
  function agoStep(seconds, nowMs) {
    const now = nowMs === undefined ? Date.now() : nowMs;
    const d = Math.max(0, Math.round(now / 1000 - Number(seconds)));
    if (!(d >= JUST_NOW_BELOW_S)) return null;
    const [, divisor, words, unit] = AGO_STEPS.find(([below]) => d < below);
    return { count: Math.round(d / divisor), words, unit };
  }

  // "just now", "2 min ago", "3 years ago": the English words.
  function ago(seconds, nowMs) {
    const step = agoStep(seconds, nowMs);
    return step === null ? JUST_NOW : step.count + step.words;
  }

  // The relative time as shown: the English words in English; in another language the
  // same count and unit by `relative`, since a line that carries a number is no line the
  // language layer could look up. "just now" alone is the layer's to translate.
  function shownAgo(seconds, nowMs) {
    const layer = root.SelkaI18n;
    if (!layer || layer.language === 'en') return ago(seconds, nowMs);
    const step = agoStep(seconds, nowMs);
    if (step === null) return layer.t(JUST_NOW);
    return relative(step.count, step.unit) || ago(seconds, nowMs);
  }

  // Calls `handler` after every language switch, once the layer has rewritten the page;
  // gives back the function that stops it.
  function onLanguage(handler, target) {
    const on = target || root;
    if (!on || typeof on.addEventListener !== 'function' || typeof handler !== 'function') return () => {};
    const listener = () => handler(chosenLanguage());
    on.addEventListener('selka-language', listener);
    return () => on.removeEventListener('selka-language', listener);
  }

  const api = Object.freeze({
    LOCALES,
    STYLES: Object.freeze(Object.keys(STYLES)),
    locale,
    format,
    relative,
    ago,
    shownAgo,
    onLanguage,
  });
  if (typeof module === 'object' && module.exports) module.exports = api;
  root.SelkaTimeFormat = api;
})(typeof window !== 'undefined' ? window : globalThis);
