// The language layer: the page in English, Chinese, Hindi, Spanish or Arabic.
//
// Views write every line in its source wording; that wording is the line's key. As a
// line reaches the page (a text node, or one of four attributes) the layer swaps the
// whole known line for the chosen language's wording, and swaps it back when the
// language changes. It only swaps exact, known lines: people's own words, typed text
// and the wordmark are never touched, and a line nobody translated shows as written.
//
// No other script calls the layer except the packs, which register their entries; the
// views are translated without knowing of it. This is the page's first script: it
// chooses the language and publishes `SelkaI18n` while the head is parsed, so the root
// carries the right direction before any of the body shows, and it starts watching
// the body once the document is parsed.
(function (root) {
  'use strict';

  if (!root || !root.document) return;
  const document = root.document;

  // ---- Languages -------------------------------------------------------------------

  // In the picker's order. `region` spells the flag as its two regional indicators.
  const LANGUAGES = Object.freeze([
    { code: 'en', name: 'English', native: 'English', dir: 'ltr', tag: 'en', region: 'US', place: 'United States' },
    { code: 'zh', name: 'Chinese (Mandarin)', native: '中文（简体）', dir: 'ltr', tag: 'zh-Hans', region: 'CN', place: 'China' },
    { code: 'hi', name: 'Hindi', native: 'हिन्दी', dir: 'ltr', tag: 'hi', region: 'IN', place: 'India' },
    { code: 'es', name: 'Spanish', native: 'Español', dir: 'ltr', tag: 'es', region: 'MX', place: 'Mexico' },
    { code: 'ar', name: 'Arabic', native: 'العربية', dir: 'rtl', tag: 'ar', region: 'SA', place: 'Saudi Arabia' },
  ]);
  const BY_CODE = new Map(LANGUAGES.map((language) => [language.code, language]));
  const STORAGE_KEY = 'selka.language.v1';
  const CHANGE_EVENT = 'selka-language';
  const PICKER_ID = 'selka-language-picker';

  // People's words, typed text, code and the wordmark: never looked up, nor anything
  // inside them.
  const NEVER_TRANSLATED = [
    '[data-i18n-skip]',
    'textarea',
    'input',
    'script',
    'style',
    'code',
    'pre',
    '[contenteditable]',
    '#thread .message-body',
    '.records-file-text',
    '.gmail-preview li',
    '.ormin-wordmark',
    '.wm',
    '[data-wordmark]',
  ].join(', ');
  // Text sitting directly in these is the person's own (a draft beside its label);
  // elements inside them are handled as usual.
  const OWN_TEXT = ['.draft > p', '#thread .message-body', '.gmail-preview li', '.mail-draft-text'].join(', ');
  const SKIP_MARK = '[data-i18n-skip]';
  const COMPOSED_MARK = 'data-i18n-composed';
  const ATTRIBUTES = Object.freeze(['placeholder', 'aria-label', 'title', 'alt']);
  // A line without a Latin letter ("42", "—", a time) is not a UI line in any pack.
  const LATIN_LETTER = /[A-Za-z]/;

  function isTextBox(element) {
    return element.localName === 'textarea' || element.localName === 'input';
  }

  // ---- Packs and lookup -----------------------------------------------------------

  // code -> { entries: Map(source line -> text), rules: [{ pattern, to }] }
  const packs = new Map();

  function sourceLine(text) {
    return String(text).replace(/\s+/g, ' ').trim();
  }

  function packOf(code) {
    let pack = packs.get(code);
    if (!pack) {
      pack = { entries: new Map(), rules: [] };
      packs.set(code, pack);
    }
    return pack;
  }

  function addEntries(pack, entries) {
    if (entries === null || typeof entries !== 'object') return;
    for (const key of Object.keys(entries)) {
      const value = entries[key];
      if (typeof value === 'string' && value !== '') pack.entries.set(key, value);
    }
  }

  function addRules(pack, rules) {
    if (!Array.isArray(rules)) return;
    for (const rule of rules) {
      if (rule === null || typeof rule !== 'object') continue;
      if (typeof rule.from !== 'string' || typeof rule.to !== 'string') continue;
      try {
        pack.rules.push({ pattern: new RegExp(rule.from), to: rule.to });
      } catch (error) {
        // A rule that does not compile serves no line; the rest of the pack still does.
      }
    }
  }

  // The shown text of a line in `code`, or null. The English entry is the fallback of
  // every other language: a plain-speech rewrite is a better start than the source,
  // and the language's own entry for that rewrite better still.
  function lookupIn(code, text) {
    const line = sourceLine(text);
    if (line === '') return null;
    const pack = packs.get(code);
    if (pack) {
      const own = pack.entries.get(line);
      if (own !== undefined) return own;
    }
    if (code !== 'en') {
      const english = packs.get('en');
      const rewrite = english ? english.entries.get(line) : undefined;
      if (rewrite !== undefined) {
        const translated = pack ? pack.entries.get(rewrite) : undefined;
        return translated !== undefined ? translated : rewrite;
      }
    }
    if (pack) {
      for (const rule of pack.rules) {
        if (rule.pattern.test(line)) return line.replace(rule.pattern, rule.to);
      }
    }
    return null;
  }

  // ---- Layer state ----------------------------------------------------------------

  let current = chooseAtLoad();
  // Text node -> { source, written }; element -> Map(attribute -> { source, shown }).
  // Weak, so content a view throws away is forgotten with it.
  const textMemory = new WeakMap();
  const attributeMemory = new WeakMap();
  let observer = null;

  function storedChoice() {
    try {
      return root.localStorage.getItem(STORAGE_KEY);
    } catch (error) {
      return null;
    }
  }

  function storeChoice(code) {
    try {
      root.localStorage.setItem(STORAGE_KEY, code);
    } catch (error) {
      // Kept for this run only.
    }
  }

  // Only a pick is stored: the browser's language and the default are chosen afresh at
  // every load.
  function chooseAtLoad() {
    const stored = storedChoice();
    if (typeof stored === 'string' && BY_CODE.has(stored)) return stored;
    const navigatorLanguage = (root.navigator && root.navigator.language) || 'en';
    const primary = String(navigatorLanguage).toLowerCase().split('-')[0];
    return BY_CODE.has(primary) ? primary : 'en';
  }

  // ---- Translating the page -------------------------------------------------------

  function writeText(node, memory, value) {
    memory.written = value;
    node.data = value;
  }

  // `checked`: the caller's walk already knows the parent is outside the
  // never-translated list.
  function translateText(node, checked) {
    const parent = node.parentElement;
    if (!parent) return;
    if (!checked && parent.closest(NEVER_TRANSLATED)) return;
    if (parent.matches(OWN_TEXT)) return;
    let memory = textMemory.get(node);
    const source = memory ? memory.source : node.data;
    if (!LATIN_LETTER.test(source)) return;
    // English shows every source line as written until its pack arrives.
    const english = packs.get('en');
    const result = current === 'en' && (!english || english.entries.size === 0) ? null : lookupIn(current, source);
    if (result === null) {
      if (memory && node.data !== memory.source) writeText(node, memory, memory.source);
      return;
    }
    if (!memory) {
      memory = { source, written: null };
      textMemory.set(node, memory);
    }
    const leading = /^\s*/.exec(source)[0];
    const trailing = /\s*$/.exec(source)[0];
    const shown = leading + result + trailing;
    if (node.data !== shown) writeText(node, memory, shown);
  }

  function translateAttributes(element) {
    if (element.closest(SKIP_MARK)) return;
    if (!isTextBox(element) && element.closest(NEVER_TRANSLATED)) return;
    translateOwnAttributes(element);
  }

  function translateOwnAttributes(element) {
    // A view that builds an attribute from lines it looked up itself (a count between
    // two phrases) keeps it: looked up whole, such a value could never match.
    if (element.hasAttribute(COMPOSED_MARK)) return;
    let memories = attributeMemory.get(element);
    for (const name of ATTRIBUTES) {
      if (!element.hasAttribute(name)) continue;
      const value = element.getAttribute(name);
      const memory = memories ? memories.get(name) : undefined;
      const source = memory && value === memory.shown ? memory.source : value;
      const result = lookupIn(current, source);
      if (result !== null) {
        if (!memories) {
          memories = new Map();
          attributeMemory.set(element, memories);
        }
        memories.set(name, { source, shown: result });
        if (value !== result) element.setAttribute(name, result);
      } else if (memory && value === memory.shown && memory.shown !== memory.source) {
        memories.set(name, { source: memory.source, shown: memory.source });
        element.setAttribute(name, memory.source);
      }
    }
  }

  function translateSubtree(node) {
    if (node.nodeType === Node.TEXT_NODE) {
      translateText(node, false);
      return;
    }
    const type = node.nodeType;
    if (type !== Node.ELEMENT_NODE && type !== Node.DOCUMENT_NODE && type !== Node.DOCUMENT_FRAGMENT_NODE) return;
    if (type === Node.ELEMENT_NODE) {
      if (isTextBox(node)) {
        if (!node.closest(SKIP_MARK)) translateOwnAttributes(node);
        return;
      }
      if (node.closest(NEVER_TRANSLATED)) return;
      translateOwnAttributes(node);
    }
    const walker = document.createTreeWalker(node, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT, {
      acceptNode(visited) {
        if (visited.nodeType === Node.TEXT_NODE) return NodeFilter.FILTER_ACCEPT;
        if (isTextBox(visited)) {
          // The walk turns back at every skip mark above, so only the box's own
          // mark is left to ask about.
          if (!visited.hasAttribute('data-i18n-skip')) translateOwnAttributes(visited);
          return NodeFilter.FILTER_REJECT;
        }
        return visited.matches(NEVER_TRANSLATED) ? NodeFilter.FILTER_REJECT : NodeFilter.FILTER_ACCEPT;
      },
    });
    for (let visited = walker.nextNode(); visited; visited = walker.nextNode()) {
      if (visited.nodeType === Node.TEXT_NODE) translateText(visited, true);
      else translateOwnAttributes(visited);
    }
  }

  function markPicker() {
    const host = document.getElementById(PICKER_ID);
    if (!host) return;
    for (const button of host.querySelectorAll('[data-selka-language-pick]')) {
      button.setAttribute('aria-pressed', button.getAttribute('data-selka-language-pick') === current ? 'true' : 'false');
    }
  }

  // The title is looked up from its source, as a text node is: looked up as it reads,
  // a title shown in one language would stay in it after a switch to a language with
  // no word for it.
  let titleMemory = null; // { source, written }
  function translateTitle() {
    const reads = document.title;
    if (!reads) return;
    if (!titleMemory || reads !== titleMemory.written) titleMemory = { source: reads, written: reads };
    const title = lookupIn(current, titleMemory.source);
    const shown = title === null ? titleMemory.source : title;
    titleMemory.written = shown;
    if (reads !== shown) document.title = shown;
  }

  function translatePage() {
    const language = BY_CODE.get(current);
    const html = document.documentElement;
    if (html) {
      html.setAttribute('lang', language.tag);
      html.setAttribute('data-selka-lang', language.code);
      html.setAttribute('data-selka-dir', language.dir);
    }
    translateTitle();
    if (document.body) translateSubtree(document.body);
    markPicker();
  }

  // ---- The picker -------------------------------------------------------------------

  function flagOf(region) {
    return String.fromCodePoint(...Array.from(region, (letter) => 0x1f1e6 + letter.charCodeAt(0) - 65));
  }

  function buildPicker() {
    const host = document.getElementById(PICKER_ID);
    if (!host || host.firstElementChild) return;
    for (const language of LANGUAGES) {
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'selka-lang-pick';
      button.setAttribute('data-selka-language-pick', language.code);
      button.setAttribute('lang', language.tag);
      // Each language names itself in its own script, whatever the page shows.
      button.setAttribute('data-i18n-skip', '');
      button.title = `${language.name} · ${language.place}`;
      const flag = document.createElement('span');
      flag.className = 'selka-lang-flag';
      flag.setAttribute('aria-hidden', 'true');
      flag.textContent = flagOf(language.region);
      const name = document.createElement('span');
      name.className = 'selka-lang-name';
      name.dir = language.dir;
      name.textContent = language.native;
      button.append(flag, name);
      button.addEventListener('click', () => setLanguage(language.code));
      host.appendChild(button);
    }
    markPicker();
  }

  // ---- Watching the page ------------------------------------------------------------

  function handleRecords(records) {
    for (const record of records) {
      if (record.type === 'characterData') {
        const node = record.target;
        const memory = textMemory.get(node);
        // The layer's own write comes back as a record too: pass it over.
        if (memory && memory.written === node.data) continue;
        // The page wrote new source text: the node starts over from it.
        textMemory.delete(node);
        translateText(node, false);
      } else if (record.type === 'attributes') {
        // A write of the layer's own finds the attribute already showing its text.
        if (record.target.nodeType === Node.ELEMENT_NODE) translateAttributes(record.target);
      } else {
        for (const added of record.addedNodes) translateSubtree(added);
      }
    }
  }

  function start() {
    if (observer || !document.body) return;
    observer = new MutationObserver(handleRecords);
    observer.observe(document.body, {
      subtree: true,
      childList: true,
      characterData: true,
      attributes: true,
      attributeFilter: ATTRIBUTES.slice(),
    });
    translatePage();
  }

  function whenParsed() {
    buildPicker();
    start();
  }

  // ---- The global -------------------------------------------------------------------

  function register(code, entries, rules) {
    if (!BY_CODE.has(code)) return;
    const pack = packOf(code);
    addEntries(pack, entries);
    addRules(pack, rules);
    if (code === current) translatePage();
  }

  function setLanguage(code) {
    if (!BY_CODE.has(code)) return false;
    current = code;
    storeChoice(code);
    translatePage();
    try {
      root.dispatchEvent(new CustomEvent(CHANGE_EVENT, { detail: { lang: code } }));
    } catch (error) {
      // The switch has happened; a listener's failure does not undo it.
    }
    return true;
  }

  function t(source) {
    const shown = lookupIn(current, source);
    return shown === null ? source : shown;
  }

  function coverage(code) {
    const pack = packs.get(code);
    return pack ? pack.entries.size : 0;
  }

  const languages = Object.freeze(
    LANGUAGES.map((language) =>
      Object.freeze({ code: language.code, name: language.name, native: language.native, dir: language.dir }),
    ),
  );

  root.SelkaI18n = Object.freeze({
    register,
    setLanguage,
    get language() {
      return current;
    },
    languages,
    t,
    coverage,
    // Where the layer never looks (selectors), for tools that walk the page as it does.
    neverTranslated: NEVER_TRANSLATED,
    ownText: OWN_TEXT,
  });

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', whenParsed, { once: true });
  else whenParsed();
})(typeof window !== 'undefined' ? window : undefined);
