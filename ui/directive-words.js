// Directive words: a directive that a Manor reply carries, or a proposal's action,
// target and risk, read as a short phrase without machine syntax ("Look through ui in
// canon · read only"). The needs rail and the conversation show these phrases; the
// directive's raw text is never handed back, so a painter cannot show it by mistake.
//
// Pure: no page element, command, storage or timer. Every answer is plain text that the
// painter sets with textContent.
(function (root) {
  'use strict';

  // ---- Values ----------------------------------------------------------------------

  const ACTION_PHRASES = Object.freeze({
    'fs.list': 'look through',
    'fs.read': 'read',
    'fs.search': 'search',
    'git.log': 'read the history of',
    'git.diff': 'compare the changes in',
    'git.status': 'check the state of',
    'service.status': 'check',
    'service.restart': 'restart',
    'service.stop': 'stop',
    'service.start': 'start',
    'mail.send': 'send an email to',
    'web.search': 'search the web for',
  });

  const RISK_WORDS = Object.freeze({
    read_only: 'read only',
    readonly: 'read only',
    local_mutation: 'changes local files',
    mutation: 'makes changes',
    service_control: 'controls a service',
    deployment: 'deploys',
    external_communication: 'reaches outside the Manor',
    destructive: 'deletes or overwrites',
  });

  const VERB_WORDS = Object.freeze({ PROPOSE: 'Proposed', ASK: 'Asked', NOTE: 'Noted' });
  const DEFAULT_VERB = 'PROPOSE';

  const WHOLE_MACHINE = 'the whole machine';
  const SOME_TARGET = 'a target';
  const NOTHING_SAID = 'Something for your yes';
  const PLAN_RISK_JOIN = ' · ';
  const PROPOSE_HOVER = 'Waiting for your yes in the Quarry window; nothing has run.';

  const DROPPED_PREFIX = /^(?:svc|service|host|repo|root):/i;
  const ROOT_PATH = /^([A-Za-z][\w.-]*):(.+)$/;
  const HOST_PAIR = /^([^@]+?)\s*@\s*([^@]+)$/;
  const BARE_HOME = /^\/(?:home\/[^/\s]+|root|Users\/[^/\s]+)\/?$/;
  const FILE_SEGMENT = /^(.+)\.([A-Za-z0-9]{1,6})$/;

  // Each form a directive or a tool call writes that an owner should not have to read.
  const MACHINE_TEXT = Object.freeze([
    /\[\[|\]\]/, // directive brackets
    /\b[a-z][a-z0-9]*(?:\.[a-z][a-z0-9_]*)+\b/, // dotted lower-case id (fs.list)
    /[A-Za-z_][\w.-]*=\S/, // key=value
    /\b[A-Za-z][A-Za-z0-9]*_[A-Za-z0-9_]*\b/, // snake_case word
    /\b[A-Za-z][\w-]*:[\w.~-]*[\w/.~-]/, // name:path target (canon:ui)
    /(?:^|[\s("'])(?:~?\/)[\w.~-]/, // absolute path
    /(?:^|\s)--?[A-Za-z][\w-]*/, // shell flag
    /\brcpt-[0-9a-f]+\b/i, // receipt id
  ]);

  // ---- Helpers ---------------------------------------------------------------------

  function text(value) {
    return typeof value === 'string' ? value.trim() : '';
  }

  // Hyphens and underscores become blanks; runs of blanks collapse.
  function words(value) {
    return text(value).replace(/[-_]+/g, ' ').replace(/\s+/g, ' ').trim();
  }

  function capitalise(value) {
    return value ? value.charAt(0).toUpperCase() + value.slice(1) : value;
  }

  function lastSegment(value) {
    const parts = value.split('/').filter((part) => part !== '');
    return parts.length ? parts[parts.length - 1] : '';
  }

  function segmentWords(segment) {
    const file = FILE_SEGMENT.exec(segment);
    if (file && file[1] !== '') return 'the ' + words(file[1]) + ' file';
    return words(segment);
  }

  // ---- Public functions ------------------------------------------------------------

  function action(id) {
    const raw = text(id);
    if (raw === '') return '';
    const key = raw.toLowerCase();
    if (Object.prototype.hasOwnProperty.call(ACTION_PHRASES, key)) return ACTION_PHRASES[key];
    // An id never holds a blank: an action written as a sentence ("Send a reminder to
    // water the plants at 19:00") is already the owner's words, and cut at its last ":"
    // it would read "00". It is shown as written unless it carries machine text.
    if (/\s/.test(raw) && !isMachineText(raw)) return raw.replace(/\s+/g, ' ');
    const parts = raw.split(/[.:/]/).filter((part) => part !== '');
    return parts.length ? words(parts[parts.length - 1]).toLowerCase() : '';
  }

  function target(value) {
    let raw = text(value);
    if (raw === '') return SOME_TARGET;
    if (raw === '/' || raw === '~' || raw === '~/' || BARE_HOME.test(raw)) return WHOLE_MACHINE;
    const pair = HOST_PAIR.exec(raw);
    if (pair) return words(pair[1]) + ' on ' + words(pair[2]);
    if (DROPPED_PREFIX.test(raw)) raw = raw.replace(DROPPED_PREFIX, '');
    const rooted = ROOT_PATH.exec(raw);
    if (rooted) {
      const inner = segmentWords(lastSegment(rooted[2]));
      const rootWords = words(rooted[1]);
      if (inner && rootWords) return inner + ' in ' + rootWords;
      return inner || rootWords || SOME_TARGET;
    }
    return segmentWords(lastSegment(raw)) || SOME_TARGET;
  }

  function risk(word) {
    const raw = text(word);
    if (raw === '') return '';
    const key = raw.toLowerCase();
    if (Object.prototype.hasOwnProperty.call(RISK_WORDS, key)) return RISK_WORDS[key];
    return words(raw).toLowerCase();
  }

  function verb(word) {
    const raw = text(word);
    if (raw === '') return VERB_WORDS[DEFAULT_VERB];
    const key = raw.toUpperCase();
    if (Object.prototype.hasOwnProperty.call(VERB_WORDS, key)) return VERB_WORDS[key];
    return capitalise(raw.toLowerCase());
  }

  function isMachineText(value) {
    if (typeof value !== 'string') return false;
    return MACHINE_TEXT.some((pattern) => pattern.test(value));
  }

  // {verb, args: {action, target, risk, why}} → {text, title}. Only words built here or
  // a `why` free of machine text leave this function.
  function describe(directive) {
    const source = directive !== null && typeof directive === 'object' ? directive : {};
    const args = source.args !== null && typeof source.args === 'object' ? source.args : {};
    const doing = action(args.action);
    const on = text(args.target) !== '' ? target(args.target) : '';
    let plan = [doing, on].filter((part) => part !== '').join(' ');
    const riskWords = risk(args.risk);
    if (plan !== '' && riskWords !== '') plan += PLAN_RISK_JOIN + riskWords;
    if (isMachineText(plan)) plan = '';
    const why = isMachineText(args.why) ? '' : words(args.why);

    const shown = why || plan;
    const isPropose = verb(source.verb) === VERB_WORDS.PROPOSE;
    const hover = [];
    if (plan !== '') hover.push(capitalise(plan) + '.');
    if (isPropose) hover.push(PROPOSE_HOVER);
    return Object.freeze({ text: shown ? capitalise(shown) : NOTHING_SAID, title: hover.join(' ') });
  }

  // ---- The global --------------------------------------------------------------------

  const SelkaDirectiveWords = Object.freeze({
    ACTION_PHRASES,
    RISK_WORDS,
    VERB_WORDS,
    action,
    target,
    risk,
    verb,
    isMachineText,
    describe,
  });

  if (root) root.SelkaDirectiveWords = SelkaDirectiveWords;
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') {
    module.exports = SelkaDirectiveWords;
  }
})(typeof window !== 'undefined' ? window : undefined);
