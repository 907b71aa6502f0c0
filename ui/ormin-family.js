// The family ledger: one panel with six tabs over the family records (accounts, mail,
// interests, projects, products, care), the review queue of mail and local actions, the
// mail policy with the Manor's last answer, the day read aloud, and the two exports. It
// speaks to the native side only through `selka_family` ({request}).
//
// Operations run strictly one after another; while one runs every button is disabled
// and the container is `aria-busy`. Everything taken from the state, the Manor or the
// owner is set as text and marked `data-i18n-skip` (JSON as text, two-space indent); a
// page word and an owner's text never share an element ("Remove" and the name stand in
// two). A refusal of the native side reads "Operation unavailable." with its code beside
// it in an element of its own.
(function (root) {
  'use strict';

  const COMMAND = 'selka_family';
  const SCHEMA = 'ormin.selka.family.v1';
  const POSTWELL = 'postwell';
  const RELEASE_AFTER_MS = 1000;
  const JSON_INDENT = 2;
  const MAX_SAFE_GENERATION = Number.MAX_SAFE_INTEGER;

  const TABS = Object.freeze(['accounts', 'mail', 'interests', 'projects', 'products', 'care']);
  const TAB_LABELS = Object.freeze({
    accounts: 'Accounts',
    mail: 'Mail',
    interests: 'Interests',
    projects: 'Projects',
    products: 'Products',
    care: 'Care',
  });

  const ACTIONS = Object.freeze([
    Object.freeze({ action: 'WRITE_EMAIL', label: 'Write a reply' }),
    Object.freeze({ action: 'AUTO_REPLY', label: 'Apply reply policy' }),
    Object.freeze({ action: 'JUNK', label: 'Move to junk' }),
    Object.freeze({ action: 'BLACKLIST', label: 'Blacklist sender' }),
    Object.freeze({ action: 'FILE_MEMORY', label: 'File a memory' }),
    Object.freeze({ action: 'CALENDAR_EVENT', label: 'Create calendar event' }),
    Object.freeze({ action: 'MOBILE_SYNC', label: 'Prepare mobile handoff' }),
  ]);
  const MAIL_ACTIONS = Object.freeze(['WRITE_EMAIL', 'AUTO_REPLY', 'JUNK', 'BLACKLIST']);
  const UNPLANNED_NOTE_ACTIONS = Object.freeze(['WRITE_EMAIL', 'AUTO_REPLY', 'JUNK']);

  // The payload form of each action: [field, label, kind, most characters, required].
  const PAYLOAD_FIELDS = Object.freeze({
    WRITE_EMAIL: [['text', 'Action text', 'area', 2048, true]],
    AUTO_REPLY: [['text', 'Action text', 'area', 2048, true]],
    JUNK: [],
    BLACKLIST: [],
    FILE_MEMORY: [
      ['title', 'Memory title', 'text', 160, true],
      ['text', 'Memory text', 'area', 2048, true],
    ],
    CALENDAR_EVENT: [
      ['title', 'Event title', 'text', 160, true],
      ['start', 'Start (local time)', 'datetime-local', 0, true],
      ['end', 'End (local time)', 'datetime-local', 0, true],
      ['notes', 'Event notes', 'area', 2048, false],
    ],
    MOBILE_SYNC: [['note', 'Mobile note', 'area', 2048, true]],
  });

  const PROVIDERS = Object.freeze(['Gmail', 'Yahoo', 'Outlook', 'Proton', 'iCloud', 'AOL', 'Zoho', 'Fastmail', 'GMX', 'Tuta', 'Other']);
  const CATEGORIES = Object.freeze([
    ['WORK', 'Work'],
    ['PERSONAL', 'Personal'],
    ['PRIVATE', 'Private'],
    ['OTHER', 'Other'],
  ]);
  const PROJECT_STATUSES = Object.freeze([
    ['IDEA', 'Idea'],
    ['ACTIVE', 'Active'],
    ['DONE', 'Done'],
  ]);
  const POLICY_BOXES = Object.freeze([
    ['auto_reply', 'Automatic replies'],
    ['auto_junk', 'Automatic junk handling'],
    ['auto_memory', 'File admitted mail memories'],
    ['calendar_sync', 'Calendar synchronization'],
    ['mobile_sync', 'Mobile synchronization'],
  ]);
  const PRODUCT_LINKS = Object.freeze([
    ['information_url', 'Product information'],
    ['review_url', 'User reviews'],
    ['youtube_url', 'YouTube review'],
    ['referral_url', 'Referral destination'],
  ]);
  const RECORD_COLLECTIONS = Object.freeze(['memories', 'events', 'mobile']);
  const SYNC_SHOWN = Object.freeze(['MANOR_COMMITTED', 'HOLD']);
  const HELP_NOTE = 'Please check in with me. This is a local help request, not a delivered alert.';

  const TEXT = Object.freeze({
    containerUnavailable: 'Family container unavailable',
    unsupported: 'Unsupported family data.',
    nativeUnavailable: 'Native operation unavailable.',
    serviceUnavailable: 'Native family service unavailable.',
    dataUnavailable: 'Native family data unavailable.',
    operationUnavailable: 'Operation unavailable.',
    actionUnavailable: 'Action unavailable.',
    tokenUnavailable: 'Approval token unavailable.',
    exportUnavailable: 'Native export unavailable.',
    selectMessage: 'Select an admitted account and fresh message.',
    chooseLocal: 'Choose a local action.',
    badTime: 'Supply a valid event time.',
    badDestination: 'Use a configured HTTPS product destination.',
    postwellUnavailable: 'Postwell navigation unavailable.',
    voiceUnavailable: 'Local voice unavailable.',
    voicePlaying: 'Playing with a local voice.',
    voiceStopped: 'Voice stopped.',
    mailUnavailable: 'Admitted mail unavailable.',
    mailFailed: 'Mail unavailable',
    mailUnsupported: 'Mail reader returned unsupported data.',
    noSubject: '(No subject)',
    unknown: 'Unknown',
    reading: 'Reading native family data',
    readingBusy: 'Reading native family data…',
    workingIdle: 'reading native data',
    yourDay: 'Your day.',
  });

  // ---- The pure core ----------------------------------------------------------------

  function isObject(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }

  function isText(value) {
    return typeof value === 'string';
  }

  function filled(value) {
    return isText(value) && value !== '';
  }

  function list(value) {
    return Array.isArray(value) ? value : [];
  }

  function displayForm(code) {
    if (!filled(code)) return TEXT.unknown;
    const words = code.toLowerCase().split('_').join(' ');
    return words.charAt(0).toUpperCase() + words.slice(1);
  }

  // The data test: the schema, and a generation that is a safe whole number from 0.
  function acceptsData(data) {
    return (
      isObject(data) &&
      data.schema === SCHEMA &&
      Number.isSafeInteger(data.generation) &&
      data.generation >= 0 &&
      data.generation <= MAX_SAFE_GENERATION
    );
  }

  // The failure text of an answer whose `ok` is not true.
  function answerError(answer) {
    const error = isObject(answer) ? answer.error : undefined;
    if (isText(error)) return error;
    if (isObject(error) && isText(error.message)) return error.message;
    return TEXT.nativeUnavailable;
  }

  function emptyState() {
    return {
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
      policy: {},
    };
  }

  function pad(number, width) {
    return String(number).padStart(width, '0');
  }

  const LOCAL_TIME = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2})(?:\.\d{1,3})?)?$/;

  // A local date and time ("2026-12-14T09:30") as the UTC instant with whole seconds
  // and a final "Z", or null for a time that does not exist as written.
  function localToUtc(text) {
    if (!isText(text)) return null;
    const match = LOCAL_TIME.exec(text.trim());
    if (!match) return null;
    const [year, month, day, hour, minute] = match.slice(1, 6).map(Number);
    const second = match[6] === undefined ? 0 : Number(match[6]);
    const moment = new Date(year, month - 1, day, hour, minute, second);
    moment.setFullYear(year);
    if (
      Number.isNaN(moment.getTime()) ||
      moment.getMonth() !== month - 1 ||
      moment.getDate() !== day ||
      hour > 23 ||
      minute > 59 ||
      second > 59
    ) {
      return null;
    }
    const utc = new Date(Math.floor(moment.getTime() / 1000) * 1000);
    return utc.toISOString().replace(/\.\d{3}Z$/, 'Z');
  }

  function blacklistLines(text) {
    const lines = [];
    for (const line of (isText(text) ? text : '').split(/\r\n|\r|\n/)) {
      const trimmed = line.trim();
      if (trimmed !== '' && !lines.includes(trimmed)) lines.push(trimmed);
    }
    return lines;
  }

  function safeUrl(value, allowedHosts) {
    if (!isText(value) || !value.startsWith('https://')) return null;
    const rest = value.slice('https://'.length);
    const end = rest.search(/[/?#]/);
    const authority = end === -1 ? rest : rest.slice(0, end);
    if (authority === '' || /[@:%\\]/.test(authority)) return null;
    let url;
    try {
      url = new URL(value);
    } catch (error) {
      return null;
    }
    if (url.protocol !== 'https:' || url.username !== '' || url.password !== '') return null;
    const host = url.hostname.toLowerCase();
    const hosts = list(allowedHosts).filter(isText);
    return hosts.includes(host) ? url.href : null;
  }

  function normalizeMail(result) {
    const feed = isObject(result) && isObject(result.feed) ? result.feed : {};
    if (isObject(result) && (result.availability === 'UNAVAILABLE' || feed.availability === 'UNAVAILABLE')) {
      throw new Error(TEXT.mailUnavailable);
    }
    if (isObject(result) && result.ok === false) throw new Error(filled(result.error) ? result.error : TEXT.mailFailed);
    const data = isObject(result) && isObject(result.data) ? result.data : {};
    const holder = isObject(result) ? result : {};
    const rows = [result, holder.messages, holder.items, feed.messages, data.messages, data.items].find(Array.isArray);
    if (!rows) throw new Error(TEXT.mailUnsupported);
    return rows.filter(isObject).map((row) => ({
      ...row,
      id: String(row.message_id !== undefined ? row.message_id : row.id !== undefined ? row.id : ''),
      account_id: String(row.account_id !== undefined ? row.account_id : ''),
      subject: filled(row.subject) ? row.subject : TEXT.noSubject,
      body_excerpt: [row.body_excerpt, row.snippet, row.preview].find(isText) || '',
    }));
  }

  // The terms of an item's review plan: [label, value] pairs of those present.
  function reviewPlan(item) {
    const plan = isObject(item.review_plan) ? item.review_plan : null;
    const body = plan && isObject(plan.payload) ? plan.payload : isObject(item.payload) ? item.payload : {};
    const pick = (...values) => values.find((value) => value !== undefined && value !== null && value !== '');
    const source = plan && isObject(plan.source) ? plan.source : {};
    const terms = [
      ['Action', displayForm(pick(plan && plan.action, item.action))],
      ['Account', pick(plan && plan.account_id, item.account_id)],
      ['Message', pick(plan && plan.message_id, item.message_id)],
      ['Recipient', pick(body.recipient, item.recipient)],
      ['Subject', body.subject],
      ['Draft', body.text],
      ['Source mailbox', source.mailbox],
      ['Destination mailbox', pick(body.target, body.destination)],
    ].filter(([, value]) => value !== undefined && value !== null && value !== '');
    return {
      heading: plan ? 'Immutable transport plan' : 'Queued local review',
      terms: terms.map(([label, value]) => [label, isText(value) ? value : JSON.stringify(value)]),
      plan,
      body,
      transportNote: !plan && UNPLANNED_NOTE_ACTIONS.includes(item.action),
    };
  }

  function asJson(value) {
    return JSON.stringify(value === undefined ? null : value, null, JSON_INDENT);
  }

  function payloadFor(action, values) {
    const get = (name) => (isText(values[name]) ? values[name].trim() : '');
    switch (action) {
      case 'CALENDAR_EVENT': {
        const start = localToUtc(get('start'));
        const end = localToUtc(get('end'));
        if (start === null || end === null) return { error: TEXT.badTime };
        return { payload: { title: get('title'), start, end, notes: get('notes') } };
      }
      case 'FILE_MEMORY':
        return { payload: { title: get('title'), text: get('text') } };
      case 'MOBILE_SYNC':
        return { payload: { note: get('note') } };
      case 'WRITE_EMAIL':
      case 'AUTO_REPLY':
        return { payload: { text: get('text') } };
      default:
        return { payload: {} };
    }
  }

  function withId(record, id) {
    return filled(id) ? { id, ...record } : record;
  }

  // One builder per request the ledger sends; `generation` is the loaded state's.
  const requests = Object.freeze({
    get: () => ({ op: 'get' }),
    learnMail: (generation) => ({ op: 'learn_mail', expected_generation: generation }),
    accountPut: (generation, account) => ({
      op: 'account_put',
      expected_generation: generation,
      account: withId(
        { name: account.name, address: account.address, provider: account.provider, category: account.category },
        account.id,
      ),
    }),
    interestPut: (generation, interest) => ({
      op: 'interest_put',
      expected_generation: generation,
      interest: withId({ topic: interest.topic, label: interest.label }, interest.id),
    }),
    projectPut: (generation, project) => ({
      op: 'project_put',
      expected_generation: generation,
      project: withId(
        {
          title: project.title,
          next_step: project.next_step,
          status: project.status,
          interest_ids: project.interest_ids,
          product_ids: project.product_ids,
        },
        project.id,
      ),
    }),
    productRecord: (generation, product) => ({
      op: 'product_record',
      expected_generation: generation,
      product: withId(
        {
          product_id: product.product_id,
          title: product.title,
          notes: product.notes,
          information_url: product.information_url,
          review_url: product.review_url,
          youtube_url: product.youtube_url,
          referral_url: product.referral_url,
        },
        product.id,
      ),
    }),
    policyPut: (generation, policy) => ({ op: 'policy_put', expected_generation: generation, policy }),
    queue: (generation, action, payload, message) => ({
      op: 'queue',
      expected_generation: generation,
      action,
      payload,
      ...(message ? { account_id: message.account_id, message_id: message.message_id } : {}),
    }),
    approve: (generation, id, token) => ({ op: 'approve', expected_generation: generation, id, token }),
    cancel: (generation, id) => ({ op: 'cancel', expected_generation: generation, id }),
    retry: (generation, id) => ({ op: 'retry', expected_generation: generation, id }),
    remove: (generation, kind, id) => ({ op: `${kind}_remove`, expected_generation: generation, id }),
    pluginPut: (generation, id) => ({ op: 'plugin_put', expected_generation: generation, plugin: { id, status: 'DISABLED' } }),
    exportOf: (generation, kind) => ({ op: `${kind}_export`, expected_generation: generation }),
  });

  // The one utterance of "Read my day aloud".
  function dayText(data) {
    const parts = [TEXT.yourDay];
    for (const event of list(data.events)) if (isObject(event) && filled(event.title)) parts.push(event.title);
    for (const project of list(data.projects)) {
      if (!isObject(project) || project.status === 'DONE') continue;
      parts.push(`${isText(project.title) ? project.title : ''}. ${isText(project.next_step) ? project.next_step : ''}`);
    }
    return parts.join(' ');
  }

  // A refusal as the alert shows it: the page's line and the refusal's own text.
  function failureOf(error) {
    if (isText(error)) return error === '' ? { line: TEXT.operationUnavailable, detail: null } : { line: TEXT.operationUnavailable, detail: error };
    if (error instanceof LedgerError) return { line: error.message === '' ? TEXT.operationUnavailable : error.message, detail: null };
    if (error instanceof AnswerError) return { line: null, detail: error.message };
    const message = error && isText(error.message) ? error.message : '';
    return message === '' ? { line: TEXT.operationUnavailable, detail: null } : { line: null, detail: message };
  }

  // The ledger's own texts, which the page translates.
  class LedgerError extends Error {}
  // The `error` of a native answer: shown as written.
  class AnswerError extends Error {}

  // ---- The view -----------------------------------------------------------------------

  function mountFamily(container, options) {
    if (!container || typeof container.appendChild !== 'function' || typeof root.document === 'undefined') {
      throw new Error(TEXT.containerUnavailable);
    }
    const given = isObject(options) ? options : {};
    const invoke = typeof given.invoke === 'function' ? given.invoke : null;
    const openPostwell = typeof given.openPostwell === 'function' ? given.openPostwell : null;
    const catalog = isObject(given.catalog) ? given.catalog : root.SelkaCapabilityCatalog || { entries: [] };
    const onWork = typeof given.onWork === 'function' ? given.onWork : null;
    const compact = given.compact === true;
    const doc = container.ownerDocument || root.document;

    const state = {
      data: null,
      tab: TABS.includes(given.initialTab) ? given.initialTab : 'accounts',
      mail: [],
      selected: null,
      busy: false,
      error: null,
      notice: '',
      account: null,
      interest: null,
      project: null,
      product: null,
      action: 'WRITE_EMAIL',
      localAction: 'CALENDAR_EVENT',
      connectorHold: '',
      policySync: null,
      export: null,
      // What the owner typed in each form, kept across draws.
      drafts: { account: {}, interest: {}, project: {}, product: {}, policy: null, queue: {}, local: {} },
    };
    let disposed = false;
    let queue = Promise.resolve();
    let utterance = null;
    const downloads = new Map(); // address -> timer
    container.classList.add('ormin-family');

    function shown() {
      return state.data || emptyState();
    }

    function catalogEntry(id) {
      return list(catalog.entries).find((entry) => isObject(entry) && entry.id === id) || null;
    }

    // ---- Calls

    async function call(request) {
      if (!invoke) throw new LedgerError(TEXT.serviceUnavailable);
      const answer = await invoke(COMMAND, { request });
      if (!isObject(answer) || answer.ok !== true) throw new AnswerError(answerError(answer));
      return answer;
    }

    function accept(data) {
      if (!acceptsData(data)) throw new LedgerError(TEXT.unsupported);
      state.data = data;
    }

    async function read() {
      const answer = await call(requests.get());
      accept(answer.data);
      state.policySync = null;
    }

    function generation() {
      if (state.data === null) throw new LedgerError(TEXT.dataUnavailable);
      return state.data.generation;
    }

    async function change(build, after) {
      const request = build(generation());
      const answer = await call(request);
      if (answer.data !== undefined) accept(answer.data);
      else await read();
      state.connectorHold = isText(answer.connector_hold) ? answer.connector_hold : '';
      if (request.op === 'policy_put') {
        const sync = answer.policy_sync;
        state.policySync = isObject(sync) && SYNC_SHOWN.includes(sync.status) ? sync : null;
      }
      if (after) after(answer);
      return answer;
    }

    function report(active, operation, label) {
      if (!onWork) return;
      try {
        onWork({ active, operation, label });
      } catch (error) {
        // The page's bookkeeping never stops the ledger.
      }
    }

    function operation(label, name, work) {
      const run = async () => {
        if (disposed) return;
        state.busy = true;
        state.error = null;
        state.notice = label;
        draw();
        report(true, name, label);
        try {
          await work();
          state.notice = '';
        } catch (error) {
          state.error = failureOf(error);
          state.notice = '';
        } finally {
          state.busy = false;
          report(false, name, label);
          if (!disposed) draw();
        }
      };
      queue = queue.then(run, run);
      return queue;
    }

    // ---- Drawing helpers

    function el(tag, className, text) {
      const element = doc.createElement(tag);
      if (className) element.className = className;
      if (text !== undefined) element.textContent = text;
      return element;
    }

    // Text of the state, the Manor or the owner: never looked up.
    function own(tag, className, text) {
      const element = el(tag, className, text === undefined || text === null ? '' : String(text));
      element.setAttribute('data-i18n-skip', '');
      return element;
    }

    function jsonBlock(value, className) {
      return own('pre', className || 'ormin-family-json', asJson(value));
    }

    function button(label, onClick, extra) {
      const control = el('button', 'ormin-family-button');
      control.type = 'button';
      control.append(el('span', '', label));
      if (extra !== undefined) control.append(own('span', '', ` ${extra}`));
      control.disabled = state.busy;
      control.addEventListener('click', (event) => {
        event.preventDefault();
        if (state.busy || disposed) return;
        onClick();
      });
      return control;
    }

    function heading(tag, text) {
      return el(tag, 'ormin-family-heading', text);
    }

    function note(text) {
      return el('p', 'ormin-family-note', text);
    }

    function card(...children) {
      const article = el('article', 'ormin-family-card');
      article.append(...children.filter(Boolean));
      return article;
    }

    function draftOf(form) {
      return state.drafts[form];
    }

    let fieldCount = 0;
    function field(form, name, label, kind, most, required, extra) {
      fieldCount += 1;
      const id = `ormin-family-${form}-${name}-${fieldCount}`;
      const wrap = el('div', 'ormin-family-field');
      const caption = el('label', '', label);
      caption.htmlFor = id;
      let input;
      if (kind === 'area') input = el('textarea');
      else if (kind === 'select') {
        input = el('select');
        for (const [value, text, ownText] of extra) {
          const option = ownText ? own('option', '', text) : el('option', '', text);
          option.value = value;
          input.append(option);
        }
      } else {
        input = el('input');
        input.type = kind;
      }
      input.id = id;
      input.name = name;
      if (most > 0) input.maxLength = most;
      if (required) input.required = true;
      const draft = draftOf(form);
      const value = draft[name];
      if (value !== undefined) input.value = value;
      else if (kind === 'select' && extra.length > 0) draft[name] = input.value;
      input.addEventListener('input', () => {
        draft[name] = input.value;
      });
      input.addEventListener('change', () => {
        draft[name] = input.value;
      });
      if (kind !== 'select' && kind !== 'area') input.setAttribute('data-i18n-skip', '');
      wrap.append(caption, input);
      return wrap;
    }

    function box(label, checked, onChange, ownLabel) {
      const wrap = el('label', 'ormin-family-box');
      const input = el('input');
      input.type = 'checkbox';
      input.checked = checked;
      input.addEventListener('change', () => onChange(input.checked));
      wrap.append(input, ownLabel ? own('span', '', label) : el('span', '', label));
      return wrap;
    }

    function form(name, children, submitLabel, onSubmit, submitDisabled) {
      const element = el('form', 'ormin-family-form');
      element.dataset.form = name;
      element.noValidate = false;
      element.append(...children.filter(Boolean));
      const submit = el('button', 'ormin-family-button', submitLabel);
      submit.type = 'submit';
      submit.disabled = state.busy || submitDisabled === true;
      element.append(submit);
      element.addEventListener('submit', (event) => {
        event.preventDefault();
        if (state.busy || disposed) return;
        onSubmit();
      });
      return element;
    }

    function emptyLine(items, text) {
      return items.length === 0 ? el('p', 'ormin-family-empty', text) : null;
    }

    // ---- Actions

    function save(name, makeRequest, after) {
      return operation(`Saving ${name}`, 'save', async () => {
        const build = makeRequest();
        await change(build, after);
      });
    }

    function trimmed(draft, name) {
      return isText(draft[name]) ? draft[name].trim() : '';
    }

    function saveAccount() {
      const draft = draftOf('account');
      return save('account', () => (generation_) =>
        requests.accountPut(generation_, {
          id: trimmed(draft, 'id'),
          name: trimmed(draft, 'name'),
          address: trimmed(draft, 'address'),
          provider: trimmed(draft, 'provider') || PROVIDERS[0],
          category: trimmed(draft, 'category') || 'PERSONAL',
        }), () => {
        state.drafts.account = {};
        state.account = null;
      });
    }

    function saveInterest() {
      const draft = draftOf('interest');
      const editing = state.interest;
      return save('interest', () => (generation_) =>
        requests.interestPut(generation_, {
          id: editing ? editing.id : '',
          topic: trimmed(draft, 'topic'),
          label: trimmed(draft, 'label'),
        }), () => {
        state.drafts.interest = {};
        state.interest = null;
      });
    }

    function saveProject() {
      const draft = draftOf('project');
      const editing = state.project;
      return save('project', () => (generation_) =>
        requests.projectPut(generation_, {
          id: editing ? editing.id : '',
          title: trimmed(draft, 'title'),
          next_step: trimmed(draft, 'next_step'),
          status: trimmed(draft, 'status') || 'IDEA',
          interest_ids: list(draft.interest_ids).slice(),
          product_ids: list(draft.product_ids).slice(),
        }), () => {
        state.drafts.project = {};
        state.project = null;
      });
    }

    function saveProduct() {
      const draft = draftOf('product');
      const editing = state.product;
      return save('product', () => {
        const entry = editing ? catalogEntry(editing.product_id) : null;
        const hosts = entry ? entry.allowed_hosts : [];
        const record = { id: editing ? editing.id : '', product_id: editing ? editing.product_id : '' };
        record.title = trimmed(draft, 'title');
        record.notes = trimmed(draft, 'notes');
        for (const [name] of PRODUCT_LINKS) {
          record[name] = trimmed(draft, name);
          if (record[name] !== '' && safeUrl(record[name], hosts) === null) throw new LedgerError(TEXT.badDestination);
        }
        return (generation_) => requests.productRecord(generation_, record);
      }, () => {
        state.drafts.product = {};
        state.product = null;
      });
    }

    function policyDraft() {
      if (state.drafts.policy === null) {
        const policy = isObject(shown().policy) ? shown().policy : {};
        const draft = {};
        for (const [name] of POLICY_BOXES) draft[name] = policy[name] === true;
        draft.reply_template = isText(policy.reply_template) ? policy.reply_template : '';
        draft.blacklist = list(policy.blacklist).filter(isText).join('\n');
        state.drafts.policy = draft;
      }
      return state.drafts.policy;
    }

    function savePolicy() {
      const draft = policyDraft();
      return save('policy', () => {
        const policy = {};
        for (const [name] of POLICY_BOXES) policy[name] = draft[name] === true;
        policy.reply_template = isText(draft.reply_template) ? draft.reply_template.trim() : '';
        policy.blacklist = blacklistLines(draft.blacklist);
        return (generation_) => requests.policyPut(generation_, policy);
      }, () => {
        state.drafts.policy = null;
      });
    }

    function saveQueue() {
      const draft = draftOf('queue');
      const action = state.action;
      return save('queue', () => {
        const message = state.mail.find((row) => row.id === state.selected);
        if (!message || !filled(message.id) || !filled(message.account_id)) throw new LedgerError(TEXT.selectMessage);
        const built = payloadFor(action, draft);
        if (built.error) throw new LedgerError(built.error);
        return (generation_) => requests.queue(generation_, action, built.payload, { account_id: message.account_id, message_id: message.id });
      }, () => {
        state.drafts.queue = {};
      });
    }

    function saveLocal() {
      const draft = draftOf('local');
      const action = state.localAction;
      return save('local-queue', () => {
        if (MAIL_ACTIONS.includes(action)) throw new LedgerError(TEXT.chooseLocal);
        const built = payloadFor(action, draft);
        if (built.error) throw new LedgerError(built.error);
        return (generation_) => requests.queue(generation_, action, built.payload, null);
      }, () => {
        state.drafts.local = {};
      });
    }

    function remove(kind, id) {
      return operation(`Removing ${kind}`, 'remove', () => change((generation_) => requests.remove(generation_, kind, id)));
    }

    function queueItem(id) {
      const item = list(shown().queue).find((entry) => isObject(entry) && entry.id === id);
      if (!item) throw new LedgerError(TEXT.actionUnavailable);
      return item;
    }

    function review(op, id) {
      return operation(`${displayForm(op)} action`, op, () => {
        const item = queueItem(id);
        if (op === 'approve') {
          if (!filled(item.approval_token)) throw new LedgerError(TEXT.tokenUnavailable);
          return change((generation_) => requests.approve(generation_, id, item.approval_token));
        }
        return change((generation_) => requests[op](generation_, id));
      });
    }

    function prepareExport(kind) {
      return operation(`Preparing ${kind} export`, 'export', async () => {
        const answer = await call(requests.exportOf(generation(), kind));
        const file = answer[kind];
        if (!isObject(file) || !isText(file.filename) || !isText(file.content)) throw new LedgerError(TEXT.exportUnavailable);
        state.export = { filename: file.filename, content: file.content };
        if (isText(file.integrity_sha256)) state.export.integrity_sha256 = file.integrity_sha256;
      });
    }

    function helpRequest() {
      return operation('Preparing local help request', 'queue', () =>
        change((generation_) => requests.queue(generation_, 'MOBILE_SYNC', { note: HELP_NOTE }, null)),
      );
    }

    function download() {
      const file = state.export;
      if (!file || typeof root.URL === 'undefined' || typeof root.Blob === 'undefined') return;
      // The content string itself: the text area's value would have its line ends changed.
      const address = root.URL.createObjectURL(new root.Blob([file.content], { type: 'application/octet-stream' }));
      const anchor = el('a');
      anchor.href = address;
      anchor.download = file.filename;
      anchor.hidden = true;
      container.append(anchor);
      anchor.click();
      anchor.remove();
      const timer = root.setTimeout(() => release(address), RELEASE_AFTER_MS);
      downloads.set(address, timer);
    }

    function release(address) {
      if (!downloads.has(address)) return;
      root.clearTimeout(downloads.get(address));
      downloads.delete(address);
      root.URL.revokeObjectURL(address);
    }

    function speech() {
      return typeof root.speechSynthesis === 'object' && root.speechSynthesis !== null && typeof root.SpeechSynthesisUtterance === 'function'
        ? root.speechSynthesis
        : null;
    }

    function stopOwnVoice() {
      const synth = speech();
      if (utterance !== null && synth) synth.cancel();
      utterance = null;
    }

    function readAloud() {
      const synth = speech();
      const voice = synth ? list(synth.getVoices()).find((candidate) => candidate && candidate.localService === true) : null;
      if (!voice) {
        state.error = { line: TEXT.voiceUnavailable, detail: null };
        draw();
        return;
      }
      stopOwnVoice();
      const spoken = new root.SpeechSynthesisUtterance(dayText(shown()));
      spoken.voice = voice;
      utterance = spoken;
      synth.speak(spoken);
      state.error = null;
      state.notice = TEXT.voicePlaying;
      draw();
    }

    function stopVoice() {
      stopOwnVoice();
      state.notice = TEXT.voiceStopped;
      draw();
    }

    function openTab(tab) {
      state.tab = tab;
      state.error = null;
      state.notice = '';
      draw();
    }

    function toPostwell() {
      if (!openPostwell) {
        state.error = { line: TEXT.postwellUnavailable, detail: null };
        draw();
        return;
      }
      try {
        openPostwell(POSTWELL);
      } catch (error) {
        state.error = failureOf(error);
        draw();
      }
    }

    function startProject(from) {
      state.tab = 'projects';
      state.project = null;
      state.drafts.project = {
        title: isText(from.title) ? from.title : '',
        next_step: '',
        status: 'IDEA',
        interest_ids: from.interest ? [from.id] : [],
        product_ids: from.interest ? [] : [from.id],
      };
      state.error = null;
      draw();
    }

    // ---- Drawing

    function drawHeader() {
      const header = el('header', 'ormin-family-header');
      const mark = el('img', 'ormin-family-wordmark');
      mark.src = 'assets/wordmark.svg';
      mark.alt = 'ORMIN.SELKA';
      mark.setAttribute('data-i18n-skip', '');
      header.append(
        el('p', 'ormin-family-kicker', 'Your connected life'),
        mark,
        el('p', 'ormin-family-tagline', 'Rarev, era rovo!'),
        el('h2', 'ormin-family-title', 'Ormin family'),
        note('Mail, interests and projects carried forward under your authority.'),
        button('Refresh family data', () => operation(TEXT.reading, 'get', read)),
      );
      return header;
    }

    function drawTabs() {
      const bar = el('nav', 'ormin-family-tabs');
      bar.setAttribute('aria-label', 'Ormin family sections');
      for (const tab of TABS) {
        const control = button(TAB_LABELS[tab], () => openTab(tab));
        control.dataset.tab = tab;
        if (tab === state.tab) control.setAttribute('aria-current', 'page');
        bar.append(control);
      }
      return bar;
    }

    function drawFeedback() {
      const line = el('div', 'ormin-family-feedback');
      if (state.error) {
        const alert = el('p', 'ormin-family-error');
        alert.setAttribute('role', 'alert');
        if (state.error.line) alert.append(el('span', '', state.error.line));
        if (state.error.detail) alert.append(own('span', 'ormin-family-error-detail', ` ${state.error.detail}`));
        line.append(alert);
      }
      if (state.connectorHold !== '') {
        const hold = el('p', 'ormin-family-hold');
        hold.append(el('span', '', 'Connector held:'), own('span', '', ` ${state.connectorHold}`));
        line.append(hold);
      }
      if (state.policySync) {
        const sync = el('div', 'ormin-family-sync');
        const lead = el('p');
        lead.append(el('span', '', 'Last Manor policy response:'), own('span', 'ormin-family-sync-status', ` ${state.policySync.status}`));
        sync.append(lead, jsonBlock(state.policySync));
        line.append(sync);
      }
      const status = el('p', 'ormin-family-status');
      status.setAttribute('role', 'status');
      if (state.busy) status.append(el('span', '', 'Working ·'), el('span', '', ` ${state.notice || TEXT.workingIdle}`));
      else if (state.notice !== '') status.append(el('span', '', state.notice));
      line.append(status);
      return line;
    }

    function actionsRow(...controls) {
      const row = el('div', 'ormin-family-actions');
      row.append(...controls.filter(Boolean));
      return row;
    }

    function drawAccounts() {
      const data = shown();
      const section = el('section', 'ormin-family-tab');
      const editing = state.account;
      if (!draftOf('account').category) draftOf('account').category = 'PERSONAL';
      const children = [
        field('account', 'name', 'Account name', 'text', 100, true),
        field('account', 'address', 'Email address', 'email', 254, true),
        field('account', 'provider', 'Provider', 'select', 0, false, PROVIDERS.map((p) => [p, p, true])),
        field('account', 'category', 'Account category', 'select', 0, false, CATEGORIES.map(([v, l]) => [v, l, false])),
        field('account', 'id', 'Connector account ID (if configured)', 'text', 160, false),
      ];
      const accountForm = form('account', children, 'Save account', saveAccount);
      if (editing) {
        accountForm.append(button('Cancel edit', () => {
          state.account = null;
          state.drafts.account = {};
          draw();
        }));
      }
      section.append(
        heading('h3', 'Mail accounts'),
        note('Keep work, personal, private and other accounts separate. Account preferences do not grant provider access. Existing admitted mail stays governed by its account.'),
        note('Inbox preview is unavailable here. Open Postwell for authorized mail.'),
        button('Open Postwell', toPostwell),
        accountForm,
      );
      const accounts = list(data.accounts).filter(isObject);
      for (const account of accounts) {
        const name = filled(account.name) ? account.name : account.address;
        const meta = [account.address, account.provider, displayForm(account.category)].filter(filled).join(' · ');
        section.append(
          card(
            own('h4', '', name),
            own('p', '', meta),
            filled(account.connection_status) ? own('p', '', displayForm(account.connection_status)) : el('p', '', 'Connection unavailable'),
            isObject(account.readiness) && filled(account.readiness.reason)
              ? own('p', '', account.readiness.reason)
              : el('p', '', 'Saved preference; connector admission is separate.'),
            actionsRow(
              button('Edit', () => {
                state.account = account;
                state.drafts.account = {
                  id: isText(account.id) ? account.id : '',
                  name: isText(account.name) ? account.name : '',
                  address: isText(account.address) ? account.address : '',
                  provider: PROVIDERS.includes(account.provider) ? account.provider : PROVIDERS[0],
                  category: CATEGORIES.some(([v]) => v === account.category) ? account.category : 'PERSONAL',
                };
                draw();
              }, name),
              button('Remove', () => remove('account', account.id), name),
            ),
          ),
        );
      }
      const empty = emptyLine(accounts, 'No account preferences yet.');
      if (empty) section.append(empty);
      return section;
    }

    function payloadFields(form_, action) {
      const fields = PAYLOAD_FIELDS[action] || [];
      if (fields.length === 0) return [note('The sender and destination come from the admitted message. Selka will show the native action result.')];
      const draft = draftOf(form_);
      if ((action === 'WRITE_EMAIL' || action === 'AUTO_REPLY') && draft.text === undefined) {
        const policy = isObject(shown().policy) ? shown().policy : {};
        draft.text = isText(policy.reply_template) ? policy.reply_template : '';
      }
      return fields.map(([name, label, kind, most, required]) => field(form_, name, label, kind, most, required));
    }

    function actionSelect(form_, actions, current, onChoose, label) {
      const wrap = el('div', 'ormin-family-field');
      const id = `ormin-family-${form_}-action`;
      const caption = el('label', '', label);
      caption.htmlFor = id;
      const select = el('select');
      select.id = id;
      for (const entry of ACTIONS.filter((candidate) => actions.includes(candidate.action))) {
        const option = el('option', '', entry.label);
        option.value = entry.action;
        select.append(option);
      }
      select.value = current;
      select.addEventListener('change', () => {
        onChoose(select.value);
        draw();
      });
      wrap.append(caption, select);
      return wrap;
    }

    function drawQueue(section) {
      const items = list(shown().queue).filter(isObject);
      const wrap = el('div', 'ormin-family-queue');
      wrap.append(heading('h3', 'Action receipts'));
      for (const item of items) {
        const plan = reviewPlan(item);
        const status = filled(item.status) ? item.status : item.state;
        const ids = [item.id, item.message_id].filter(filled).join(' · ');
        const terms = el('dl', 'ormin-family-terms');
        for (const [label, value] of plan.terms) terms.append(el('dt', '', label), own('dd', '', value));
        const parts = [
          own('h4', '', displayForm(item.action)),
          own('p', 'ormin-family-item-status', displayForm(status)),
          own('p', '', ids),
        ];
        if (item.execution_status !== undefined) {
          const line = el('p');
          line.append(el('span', '', 'Native execution:'), own('span', '', ` ${isText(item.execution_status) ? item.execution_status : JSON.stringify(item.execution_status)}`));
          parts.push(line);
        }
        if (item.last_code !== undefined) {
          const line = el('p');
          line.append(el('span', '', 'Native result:'), own('span', '', ` ${isText(item.last_code) ? item.last_code : JSON.stringify(item.last_code)}`));
          parts.push(line);
        }
        parts.push(heading('h5', plan.heading), terms);
        if (plan.plan) {
          const fold = el('details');
          fold.append(el('summary', '', 'Bound plan and source proofs'), jsonBlock(plan.plan));
          parts.push(fold);
        } else {
          parts.push(jsonBlock(plan.body));
        }
        if (plan.transportNote) parts.push(note('Transport plan unavailable. Delivery requires an admitted connector and a current native plan.'));
        if (item.receipt !== undefined) {
          const receipt = el('div', 'ormin-family-receipt');
          receipt.append(el('p', '', 'Completion receipt'), jsonBlock(item.receipt));
          parts.push(receipt);
        } else {
          parts.push(el('p', '', 'No verified completion receipt.'));
        }
        if (item.result !== undefined) parts.push(jsonBlock(item.result));
        const controls = [];
        if (status === 'AWAITING_REVIEW' && filled(item.approval_token)) controls.push(button('Approve', () => review('approve', item.id), item.id));
        if (status === 'APPROVED_NEEDS_CONNECTOR' && item.retry_available === true) controls.push(button('Retry', () => review('retry', item.id), item.id));
        if (status === 'AWAITING_REVIEW' || status === 'APPROVED_NEEDS_CONNECTOR') controls.push(button('Cancel', () => review('cancel', item.id), item.id));
        parts.push(actionsRow(...controls));
        const article = card(...parts);
        article.dataset.item = isText(item.id) ? item.id : '';
        wrap.append(article);
      }
      const empty = emptyLine(items, 'No queued actions.');
      if (empty) wrap.append(empty);
      section.append(wrap);
    }

    function drawRecords(section) {
      const fold = el('details', 'ormin-family-records');
      fold.append(el('summary', '', 'Memory, calendar and mobile records'));
      const data = shown();
      for (const name of RECORD_COLLECTIONS) {
        const records = list(data[name]);
        fold.append(heading('h4', displayForm(name)));
        fold.append(records.length > 0 ? jsonBlock(records) : el('p', '', `No ${name} records.`));
      }
      section.append(fold);
    }

    // What learning did shows where it lands: the interests it inferred or extended, each
    // with the messages that taught it (none when no admitted mail taught anything).
    function learnMail() {
      return operation('Learning from admitted mail', 'learn_mail', () =>
        change((g) => requests.learnMail(g), () => {
          state.tab = 'interests';
        }),
      );
    }

    function drawMail() {
      const section = el('section', 'ormin-family-tab');
      section.append(
        heading('h3', 'OrminPostwell'),
        note('Inbox preview is unavailable here. Open Postwell for authorized mail. Existing Family policies, action receipts and local records stay here.'),
        actionsRow(
          button('Open Postwell', toPostwell),
          button('Learn from admitted mail', learnMail),
        ),
      );
      const messages = el('div', 'ormin-family-messages');
      for (const message of state.mail) {
        messages.append(
          card(
            own('h4', '', message.subject),
            own('p', '', message.body_excerpt),
            button('Select', () => {
              state.selected = message.id;
              draw();
            }, message.subject),
          ),
        );
      }
      if (state.mail.length === 0) messages.append(el('p', 'ormin-family-empty', 'Inbox preview is unavailable here. Open Postwell for authorized mail.'));
      section.append(messages);
      const chosen = state.mail.find((row) => row.id === state.selected);
      section.append(heading('h4', 'Selected message'));
      section.append(chosen ? own('p', '', chosen.subject) : el('p', '', 'Select an admitted message to prepare an action.'));
      section.append(
        form(
          'queue',
          [
            actionSelect('queue', ACTIONS.map((entry) => entry.action), state.action, (value) => {
              state.action = value;
            }, 'Action'),
            ...payloadFields('queue', state.action),
          ],
          'Queue action',
          saveQueue,
          !chosen,
        ),
      );
      const policy = policyDraft();
      const fold = el('details', 'ormin-family-policy');
      const boxes = POLICY_BOXES.map(([name, label]) =>
        box(label, policy[name] === true, (checked) => {
          policy[name] = checked;
        }),
      );
      const policyFields = [
        ...boxes,
        field('policy', 'reply_template', 'Reply template', 'area', 2048, false),
        field('policy', 'blacklist', 'Blacklisted senders (one per line)', 'area', 4096, false),
        note('A policy preference does not create a connection or widen existing authority. The native service admits each action.'),
      ];
      fold.append(el('summary', '', 'Mail action policies'), form('policy', policyFields, 'Save policies', savePolicy));
      section.append(fold);
      drawQueue(section);
      drawRecords(section);
      return section;
    }

    function interestCard(interest) {
      const label = filled(interest.label) ? interest.label : interest.topic;
      const evidence = el('ul', 'ormin-family-evidence');
      const entries = Array.isArray(interest.provenance) ? interest.provenance : list(interest.evidence);
      for (const proof of entries.filter(isObject)) {
        const lead = [proof.evidence, proof.subject, proof.message_id, proof.source].find(filled);
        const rest = [
          proof.sender,
          filled(proof.account_id) ? proof.account_id : proof.source_account,
          proof.message_id,
          proof.message_revision !== undefined ? `revision ${proof.message_revision}` : undefined,
          filled(proof.body_sha256) ? `body ${proof.body_sha256}` : undefined,
          filled(proof.scope) ? `scope ${proof.scope}` : undefined,
        ].filter((part) => part !== undefined && part !== null && part !== '');
        const row = el('li');
        row.append(lead ? own('b', '', lead) : el('b', '', 'Evidence'));
        if (rest.length > 0) row.append(own('span', '', ` · ${rest.join(' · ')}`));
        evidence.append(row);
      }
      const kind = filled(interest.status) ? interest.status : filled(interest.source) ? interest.source : 'USER_STATED';
      return card(
        own('h4', '', label),
        own('p', '', [displayForm(kind), interest.topic].filter(filled).join(' · ')),
        evidence,
        actionsRow(
          button('Edit', () => {
            state.interest = interest;
            state.drafts.interest = { topic: isText(interest.topic) ? interest.topic : '', label: isText(interest.label) ? interest.label : '' };
            draw();
          }, label),
          button('Remove', () => remove('interest', interest.id), label),
          button('Start project from', () => startProject({ id: interest.id, title: interest.label, interest: true }), label),
        ),
      );
    }

    function drawInterests() {
      const section = el('section', 'ormin-family-tab');
      const interestForm = form(
        'interest',
        [field('interest', 'topic', 'Interest topic', 'text', 80, true), field('interest', 'label', 'Interest label', 'text', 160, true)],
        'Save interest',
        saveInterest,
      );
      if (state.interest) interestForm.append(button('Cancel edit', () => {
        state.interest = null;
        state.drafts.interest = {};
        draw();
      }));
      section.append(
        heading('h3', 'Your interests'),
        note('Keep the topics you choose and correct what Selka learns. Each mail-derived interest keeps its evidence.'),
        interestForm,
      );
      const interests = list(shown().interests).filter(isObject);
      for (const interest of interests) section.append(interestCard(interest));
      const empty = emptyLine(interests, 'No interests recorded.');
      if (empty) section.append(empty);
      return section;
    }

    function toggleIn(draft, name, id, checked) {
      const ids = list(draft[name]).filter((entry) => entry !== id);
      if (checked) ids.push(id);
      draft[name] = ids;
    }

    function drawProjects() {
      const data = shown();
      const section = el('section', 'ormin-family-tab');
      const draft = draftOf('project');
      const editing = state.project;
      const interests = list(data.interests).filter(isObject);
      const interestBoxes = el('fieldset', 'ormin-family-boxes');
      interestBoxes.append(el('legend', '', 'Related interests'));
      if (interests.length === 0) interestBoxes.append(el('p', '', 'Add an interest first.'));
      for (const interest of interests) {
        interestBoxes.append(
          box(filled(interest.label) ? interest.label : interest.id, list(draft.interest_ids).includes(interest.id), (checked) => toggleIn(draft, 'interest_ids', interest.id, checked), true),
        );
      }
      const productBoxes = el('fieldset', 'ormin-family-boxes');
      productBoxes.append(el('legend', '', 'Related product evidence'));
      const linked = editing ? list(editing.product_ids) : [];
      let keepsEarlierLink = false;
      for (const product of list(data.products).filter(isObject)) {
        const inCatalog = catalogEntry(product.product_id) !== null;
        if (inCatalog || linked.includes(product.id)) {
          if (!inCatalog) keepsEarlierLink = true;
          productBoxes.append(
            box(isText(product.title) ? product.title : product.id, list(draft.product_ids).includes(product.id), (checked) => toggleIn(draft, 'product_ids', product.id, checked), true),
          );
        } else {
          const line = el('p');
          line.append(own('span', '', product.title), el('span', '', ' · saved evidence, read-only'));
          productBoxes.append(line);
        }
      }
      const children = [
        field('project', 'title', 'Project title', 'text', 160, true),
        field('project', 'next_step', 'Next step', 'area', 2048, false),
        field('project', 'status', 'Project status', 'select', 0, false, PROJECT_STATUSES.map(([v, l]) => [v, l, false])),
        interestBoxes,
        productBoxes,
      ];
      if (keepsEarlierLink) {
        children.push(note('This saved project keeps an earlier capability link. You can keep it while editing this project, or clear the link below. It cannot be selected for a new project.'));
      }
      const projectForm = form('project', children, 'Save project', saveProject);
      if (editing) projectForm.append(button('Cancel edit', () => {
        state.project = null;
        state.drafts.project = {};
        draw();
      }));
      section.append(
        heading('h3', 'Projects taking shape'),
        note('Turn your interests and product evidence into a project with a next step you can change.'),
        projectForm,
      );
      const projects = list(data.projects).filter(isObject);
      for (const project of projects) {
        const labels = list(project.interest_ids).map((id) => {
          const interest = interests.find((entry) => entry.id === id);
          return interest && filled(interest.label) ? interest.label : id;
        });
        section.append(
          card(
            own('h4', '', project.title),
            own('p', '', displayForm(project.status)),
            own('p', '', project.next_step),
            own('p', '', labels.filter(filled).join(' · ')),
            actionsRow(
              button('Edit', () => {
                state.project = project;
                state.drafts.project = {
                  title: isText(project.title) ? project.title : '',
                  next_step: isText(project.next_step) ? project.next_step : '',
                  status: PROJECT_STATUSES.some(([v]) => v === project.status) ? project.status : 'IDEA',
                  interest_ids: list(project.interest_ids).slice(),
                  product_ids: list(project.product_ids).slice(),
                };
                draw();
              }, project.title),
              button('Remove', () => remove('project', project.id), project.title),
            ),
          ),
        );
      }
      const empty = emptyLine(projects, 'No projects recorded.');
      if (empty) section.append(empty);
      return section;
    }

    function drawProducts() {
      const data = shown();
      const section = el('section', 'ormin-family-tab');
      section.append(heading('h3', 'Product evidence'), note('Saved product evidence stays here for reading and export.'));
      if (state.product) {
        const productForm = form(
          'product',
          [
            field('product', 'title', 'Product title', 'text', 160, true),
            field('product', 'notes', 'Product notes', 'area', 2048, false),
            ...PRODUCT_LINKS.map(([name, label]) => field('product', name, label, 'url', 2048, false)),
          ],
          'Save product',
          saveProduct,
        );
        productForm.append(button('Cancel edit', () => {
          state.product = null;
          state.drafts.product = {};
          draw();
        }));
        section.append(productForm);
      }
      const products = list(data.products).filter(isObject);
      for (const product of products) {
        const entry = catalogEntry(product.product_id);
        const hosts = entry ? entry.allowed_hosts : [];
        const links = el('ul', 'ormin-family-links');
        for (const [name, label] of PRODUCT_LINKS) {
          const address = safeUrl(product[name], hosts);
          const row = el('li');
          if (address !== null) {
            const link = el('a', '', label);
            link.href = address;
            link.target = '_blank';
            link.rel = 'noopener noreferrer';
            link.referrerPolicy = 'no-referrer';
            row.append(link);
          } else {
            row.append(el('span', '', `${label} unavailable`));
          }
          links.append(row);
        }
        const parts = [own('h4', '', product.title), own('p', '', product.notes), links];
        if (filled(product.referral_url)) {
          parts.push(note('This is an owner-supplied referral destination. Ormin may earn a commission; a referral link does not establish product quality.'));
        }
        if (entry) {
          parts.push(
            actionsRow(
              button('Edit', () => {
                state.product = product;
                const draft = { title: isText(product.title) ? product.title : '', notes: isText(product.notes) ? product.notes : '' };
                for (const [name] of PRODUCT_LINKS) draft[name] = isText(product[name]) ? product[name] : '';
                state.drafts.product = draft;
                draw();
              }, product.title),
              button('Start project from', () => startProject({ id: product.id, title: product.title, interest: false }), product.title),
            ),
          );
        } else {
          const line = el('p');
          line.append(
            el('span', '', 'This capability is no longer offered:'),
            own('span', '', ` ${isText(product.product_id) ? product.product_id : ''}`),
            el('span', '', '. Your notes remain.'),
          );
          parts.push(line);
        }
        section.append(card(...parts));
      }
      const empty = emptyLine(products, 'No product evidence recorded.');
      if (empty) section.append(empty);
      const earlier = list(data.plugins).filter((plugin) => isObject(plugin) && catalogEntry(plugin.id) === null);
      if (earlier.length > 0) {
        section.append(heading('h4', 'Earlier saved preferences'), note('Removing a saved choice keeps your notes and references.'));
        for (const plugin of earlier) {
          section.append(
            card(
              own('h5', '', plugin.id),
              plugin.status === 'DISABLED' ? el('p', '', 'Removed') : own('p', '', displayForm(plugin.status)),
              plugin.status === 'SAVED'
                ? button('Remove saved preference', () => operation('Saving module choice', 'plugin_put', () => change((g) => requests.pluginPut(g, plugin.id))))
                : null,
            ),
          );
        }
      }
      return section;
    }

    function drawCare() {
      const data = shown();
      const section = el('section', 'ormin-family-tab ormin-family-care');
      const localActions = ACTIONS.map((entry) => entry.action).filter((action) => !MAIL_ACTIONS.includes(action));
      section.append(
        heading('h3', 'Your daily life'),
        note('A calm view with larger controls. Voice plays only after your click, using an available local browser voice. Mobile records and help requests stay local until a real recipient and delivery path are admitted.'),
        actionsRow(
          button('Read my day aloud', readAloud),
          button('Stop voice', stopVoice),
          button('Prepare a help request', helpRequest),
          button('Prepare mobile handoff', () => prepareExport('mobile')),
          button('Export calendar', () => prepareExport('calendar')),
        ),
        heading('h4', 'Add a local record'),
        note('Calendar events, memories and mobile notes can be prepared without mail. Review approves a local record; export and any external delivery are separate actions.'),
        form(
          'local',
          [
            actionSelect('local', localActions, state.localAction, (value) => {
              state.localAction = value;
            }, 'Local action'),
            ...payloadFields('local', state.localAction),
          ],
          'Queue local action',
          saveLocal,
        ),
        heading('h4', 'My day'),
      );
      const events = list(data.events).filter(isObject);
      for (const event of events) {
        const when = filled(event.end) ? `${isText(event.start) ? event.start : ''} — ${event.end}` : event.start;
        section.append(card(own('h5', '', event.title), own('p', '', when), own('p', '', event.notes)));
      }
      const empty = emptyLine(events, 'No calendar events recorded.');
      if (empty) section.append(empty);
      for (const project of list(data.projects).filter((entry) => isObject(entry) && entry.status !== 'DONE')) {
        section.append(
          card(own('h5', '', project.title), filled(project.next_step) ? own('p', '', project.next_step) : el('p', '', 'No next step supplied.')),
        );
      }
      drawRecords(section);
      drawQueue(section);
      return section;
    }

    function drawExport() {
      const file = state.export;
      const wrap = el('section', 'ormin-family-export');
      const area = el('textarea', 'ormin-family-export-content');
      area.readOnly = true;
      area.value = file.content;
      area.setAttribute('aria-label', 'Export contents');
      area.setAttribute('data-i18n-skip', '');
      wrap.append(own('h3', '', file.filename), note('Private local data. Share only with someone you intend to receive it.'), area);
      if (isText(file.integrity_sha256)) {
        const line = el('p', 'ormin-family-integrity');
        line.append(el('span', '', 'Integrity SHA256:'), own('span', '', ` ${file.integrity_sha256}`));
        wrap.append(line);
      }
      wrap.append(button('Download', download, file.filename));
      return wrap;
    }

    const DRAWERS = { accounts: drawAccounts, mail: drawMail, interests: drawInterests, projects: drawProjects, products: drawProducts, care: drawCare };

    // Where the keys were, found again in the ledger drawn anew: a field by its id, a tab
    // by its name, any other control by its place among the ledger's controls and its
    // words. Without it a press on a tab would leave the keys nowhere, and the next Tab
    // would start again at the ledger's first control.
    const CONTROLS = 'button, input, select, textarea, summary, a[href]';
    let keptPlace = null;
    function placeOf(node) {
      if (!node || !container.contains(node) || node === container) return null;
      if (node.id) return { find: () => doc.getElementById(node.id) };
      if (node.dataset && node.dataset.tab) {
        const tab = node.dataset.tab;
        return { find: () => Array.from(container.querySelectorAll('.ormin-family-tabs [data-tab]')).find((control) => control.dataset.tab === tab) || null };
      }
      const index = Array.from(container.querySelectorAll(CONTROLS)).indexOf(node);
      if (index < 0) return null;
      const words = node.textContent;
      return {
        find: () => {
          const control = container.querySelectorAll(CONTROLS)[index];
          return control && control.textContent === words ? control : null;
        },
      };
    }

    function draw() {
      if (disposed) return;
      fieldCount = 0;
      // A control disabled while an operation runs lets the keys go nowhere: its place is
      // kept, and it takes them back once the operation ended, unless the owner moved on.
      const nowhere = !doc.activeElement || doc.activeElement === doc.body;
      const focused = placeOf(doc.activeElement) || (nowhere ? keptPlace : null);
      const nodes = [drawHeader()];
      if (!compact) nodes.push(drawTabs());
      nodes.push(drawFeedback());
      if (state.data === null) nodes.push(el('p', 'ormin-family-empty', state.busy ? TEXT.readingBusy : TEXT.dataUnavailable));
      else nodes.push(DRAWERS[state.tab]());
      if (state.export) nodes.push(drawExport());
      // The ledger is drawn anew on every change; the owner's place on the page stays.
      const scroller = scrollerOf(container);
      const top = scroller ? scroller.scrollTop : 0;
      container.replaceChildren(...nodes);
      if (state.busy) {
        container.setAttribute('aria-busy', 'true');
        for (const control of container.querySelectorAll('button, input, select, textarea')) {
          if (control.tagName === 'BUTTON') control.disabled = true;
        }
      } else container.setAttribute('aria-busy', 'false');
      const again = focused ? focused.find() : null;
      if (again && !again.disabled) again.focus({ preventScroll: true });
      keptPlace = state.busy ? focused : null;
      if (scroller && scroller.scrollTop !== top) scroller.scrollTop = top;
    }

    // The element that scrolls the ledger: the nearest ancestor that scrolls, else the
    // page.
    function scrollerOf(element) {
      const view = doc.defaultView;
      for (let node = element.parentElement; node && view; node = node.parentElement) {
        const overflow = view.getComputedStyle(node).overflowY;
        if ((overflow === 'auto' || overflow === 'scroll') && node.scrollHeight > node.clientHeight) return node;
      }
      return doc.scrollingElement || null;
    }

    function onLanguage() {
      draw();
    }

    if (typeof root.addEventListener === 'function') root.addEventListener('selka-language', onLanguage);
    draw();
    const ready = operation(TEXT.reading, 'get', read);

    function whenIdle() {
      return queue.then(
        () => undefined,
        () => undefined,
      );
    }

    function dispose() {
      if (disposed) return;
      disposed = true;
      stopOwnVoice();
      for (const address of Array.from(downloads.keys())) release(address);
      if (typeof root.removeEventListener === 'function') root.removeEventListener('selka-language', onLanguage);
      container.removeAttribute('aria-busy');
      container.replaceChildren();
    }

    return Object.freeze({ ready, whenIdle, dispose });
  }

  const api = Object.freeze({
    mountFamily,
    mount: mountFamily,
    safeUrl,
    normalizeMail,
    displayForm,
    acceptsData,
    answerError,
    localToUtc,
    blacklistLines,
    reviewPlan,
    payloadFor,
    requests,
    dayText,
    TEXT,
  });
  root.SelkaFamily = api;
  if (typeof module === 'object' && module && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
