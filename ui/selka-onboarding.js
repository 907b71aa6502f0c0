// The onboarding walk-through: one modal dialog over the onboarding record, eight phases
// from this computer to the welcome home. Every step is written with `selka_onboarding`
// "save" (the step moved to and the whole working preferences) and shown from the native
// answer; the walk-through connects, grants, signs in and spends nothing. In the phase
// "you" the owner also decides on local reading through `selka_local_profile`.
//
// What needs no page (the screens of a phase, the step order, the record's admission,
// the list rules, the settle time) is pure and exported; the view reads its one state,
// calls those and writes the dialog. Every native call runs through one work queue, so
// the view never sends a step based on an answer it has not taken yet.
(function (root) {
  'use strict';

  const SCHEMA = 'ormin.selka.onboarding.v1';
  const PROFILE_SCHEMA = 'ormin.selka.local-profile.v1';
  const PROFILE_PERMISSION_VERSION = 'local-profile-consent-v1';
  const COMMAND = 'selka_onboarding';
  const PROFILE_COMMAND = 'selka_local_profile';
  const CORE_COMMAND = 'selka_core_request';
  const COMPLETION_ACKNOWLEDGEMENT = 'LOCAL_PREFERENCES_ONLY';
  const PROFILE_ACKNOWLEDGEMENT = 'READ_SELECTED_LOCAL_PROFILE_SOURCES';
  const PATH_INVALID_CODE = 'LOCAL_PROFILE_PATH_INVALID';

  const SETTLE_MS = 8000;
  const SETTLE_TICK_MS = 200;
  const MAX_ACTIVE_SOURCES = 2;
  const MAX_INTERESTS = 8;
  const INTEREST_MAX = 40;
  const AGE_MAX = 120;

  const PHASES = Object.freeze(
    [
      ['machine', 'Our new home'],
      ['selka', 'Meeting Selka'],
      ['intelligence', "Selka's mind"],
      ['mail', 'Your mail'],
      ['you', 'You'],
      ['people', 'Your people'],
      ['trust', 'Trust'],
      ['welcome', 'Welcome home'],
    ].map(([id, title]) => Object.freeze({ id, title })),
  );
  const PHASE_IDS = Object.freeze(PHASES.map((phase) => phase.id));
  const PROVIDERS = Object.freeze(['OpenAI', 'Anthropic', 'Google', 'Mistral', 'DeepSeek', 'OpenRouter', 'Cohere', 'Local', 'Custom']);
  const MAIL_KINDS = Object.freeze(['WORK', 'PERSONAL', 'PRIVATE', 'OTHER']);
  const PROFILE_PERMISSIONS = Object.freeze(['UNSET', 'ALLOW', 'DENY']);
  // What the owner reads for a stored word: the words themselves are the record's.
  const PERMISSION_WORDS = Object.freeze({ UNSET: 'Not chosen yet', ALLOW: 'Allowed', DENY: 'Not allowed' });
  const MAIL_KIND_WORDS = Object.freeze({ WORK: 'Work', PERSONAL: 'Personal', PRIVATE: 'Private', OTHER: 'Other' });
  const PROFILE_SOURCE_NOT_FOUND = 'LOCAL_PROFILE_SOURCE_NOT_FOUND';

  // The screens on which the two easy buttons are offered.
  const EASY_SCREENS = Object.freeze(['I-01', 'I-04', 'I-05', 'I-08', 'I-09', 'trust/main']);

  const TEXT = Object.freeze({
    dialog: 'Your Selka setup',
    localSetup: 'Local setup · connections and authority keep their verified state',
    phases: 'Setup phases',
    phase: 'Phase',
    step: 'Step',
    of: 'of',
    reading: 'Reading private native setup preferences…',
    readFailed: 'Native preferences could not be read.',
    retry: 'Retry',
    close: 'Close setup',
    reload: 'Reload saved setup',
    reloadNote: 'Reloading uses the latest saved setup and discards unsaved edits.',
    continue: 'Continue',
    back: 'Back',
    skipSection: 'Skip this whole section',
    saveLeave: 'Save and leave',
    letSelka: 'Let Selka figure it out',
    skipStep: 'Skip this step',
    easyNote: 'Careful defaults: one worker at a time, a 30-second task limit, and Selka asks first.',
    localOnly: 'This step records local preferences only. Nothing is connected, granted, signed in or spent.',
    unsupported: 'Unsupported native onboarding state.',
    unavailable: 'Native onboarding unavailable.',
    failed: 'Native onboarding request failed.',
    notCommitted: 'Native preference completion not committed.',
    profileUnsupported: 'Unsupported native local-profile state.',
    profileUnavailable: 'Native local-profile service is unavailable.',
    pathHelp: 'Use the full path, starting with /, without ~ or .. segments. Copy it from your file manager.',
    machineIdentity: 'Machine identity',
    noMachineId: 'Native machine identity unavailable',
    machineCheck: 'Machine check',
    machineUnavailable: 'Machine check results are unavailable.',
    identityUnavailable: 'Product identity unavailable.',
    nameYourSelka: 'Name your Selka',
    protectionNote: 'No password is asked for here. Protection stays unverified and held until you verify it.',
    protection: 'Protection · ',
    notConnected: 'NOT CONNECTED',
    remove: 'Remove',
    provider: 'Provider',
    label: 'Label',
    addSource: 'Add source',
    noSources: 'No intelligence added yet.',
    chooseActive: 'Choose up to two active sources.',
    chooseReplace: 'Choose one to replace.',
    replace: 'Replace',
    with: 'with',
    keepCurrent: 'Keep current selections',
    sources: 'Sources',
    active: 'Active selections',
    route: 'Route',
    plan: 'Plan',
    roles: 'Planned roles',
    dailyBudget: 'Daily budget',
    workers: 'Workers at once',
    timeout: 'Task time limit in seconds',
    address: 'Mail address',
    kind: 'Kind',
    addAddress: 'Add address',
    noMail: 'No mail address added yet.',
    yourName: 'Your name',
    whereYouAre: 'Where you are',
    describe: 'How you describe yourself',
    age: 'Your age',
    comfort: 'Technology comfort',
    interests: 'Interests, skills or things to learn',
    addInterest: 'Add interest',
    interestInvalid: 'Use 1 to 40 characters for an interest.',
    interestsFull: 'You can save up to 8 interests.',
    interestRepeated: 'That interest is already here.',
    permission: 'Local reading · ',
    allowProfile: 'Allow local profile',
    notNow: 'Not now',
    scrub: 'Scrub selected local data',
    scrubbed: 'Selected local data read again.',
    formsRead:
      'Selka reads .txt and .md notes with lines such as “My name: Robin”, “Place: Lisbon”, “Family: Ben | brother” or “Interest: chess”, calendar files (.ics), tables with a header row (.csv) and JSON files (.json).',
    sourceNotFound: 'Nothing was found at that path on this computer.',
    path: 'Full path of a file or folder',
    addPath: 'Add this source',
    profileNote: 'Selka reads only the files and folders you choose, on this computer, after you allow it.',
    personName: 'Name',
    relation: 'Relation',
    addPerson: 'Add person',
    noPeople: 'No one added yet.',
    summaryMachine: 'This computer',
    summarySources: 'Sources and selections',
    summaryProfileSources: 'Local profile sources',
    summaryMail: 'Mail accounts',
    summaryPeople: 'People',
    summaryTrust: 'Trust',
    noneChosenYet: 'None chosen yet',
    complete: 'Save these local preferences',
    pause: 'This eight-second pause is for review.',
    secondsLeft: 'Seconds left',
    saved: 'Local preferences · SAVED',
    providersState: 'Providers and mail · NOT CONNECTED',
    passwordState: 'Password protection · UNVERIFIED',
    authorityState: 'Action authority · NOT GRANTED',
    review: 'Review preferences',
    open: 'Open Selka',
  });

  // The screens after the pronoun choice speak of Selka as the owner chose; "SHE" reads
  // the headings below as written.
  const PRONOUN_HEADINGS = Object.freeze({
    HE: Object.freeze({
      'you/welcome': 'He would like to welcome you, too.',
      'you/about': 'A little about his human.',
      'trust/main': 'How much should Selka do on his own?',
    }),
    THEY: Object.freeze({
      'you/welcome': 'They would like to welcome you, too.',
      'you/about': 'A little about their human.',
      'trust/main': 'How much should Selka do on their own?',
    }),
  });

  // The heading of a screen for the chosen pronouns.
  function headingOf(screen, pronouns) {
    const chosen = PRONOUN_HEADINGS[pronouns];
    return (chosen && chosen[screen]) || HEADINGS[screen] || null;
  }

  const HEADINGS = Object.freeze({
    'machine/identity': "Welcome home. Let's meet this computer.",
    'selka/meet': "Welcome home. She's been waiting to meet you.",
    'selka/identity': 'Who is your Selka to you?',
    'selka/protection': 'Keeping your home safe.',
    'I-00': 'Bring the intelligence you already use.',
    'I-01': 'Where would you like Selka to think?',
    'I-02': 'Add your intelligence.',
    'I-03': 'Check this machine.',
    'I-04': 'Choose your active intelligence.',
    'I-05': 'How should Selka choose?',
    'I-06': 'Your work preferences.',
    'I-08': 'Set work boundaries.',
    'I-09': 'Set cost and resource limits.',
    'I-10': 'Review your intelligence.',
    'I-11': 'Your intelligence preferences are ready.',
    'mail/main': 'Where your world arrives.',
    'you/welcome': 'She would like to welcome you, too.',
    'you/about': 'A little about her human.',
    'you/profile': 'May Selka scrub your local data?',
    'people/main': 'Who is close to you?',
    'trust/main': 'How much should Selka do on her own?',
  });

  const CHOICES = Object.freeze({
    pronouns: [['SHE', 'She'], ['HE', 'He'], ['THEY', 'They']],
    thinking: [['LOCAL', 'Local'], ['ONLINE', 'Online'], ['BOTH', 'Local + online']],
    route: [['SELKA_CHOOSES', 'Selka chooses'], ['LOCAL_FIRST', 'Local first'], ['ONLINE_FIRST', 'Online first'], ['ASK_BEFORE_SWITCHING', 'Ask before switching']],
    plan: [['BASIC', 'Basic'], ['CODER', 'Coder']],
    trust: [['ASK', 'Ask me first'], ['PREAPPROVED', 'Pre-approved only'], ['HAND_OFF', 'Prepare, then hand off']],
    human_intro: [['YES', 'Yes, let’s meet'], ['NOT_NOW', 'Not now']],
    tech_comfort: [['JUST_WORK', 'Just make it work'], ['KNOW_MY_WAY', 'I know my way around'], ['ADVANCED', 'Advanced'], ['BUILDER', 'Builder or developer']],
  });

  // ---- Pure rules -------------------------------------------------------------------------

  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const copy = (value) => JSON.parse(JSON.stringify(value));
  const isGeneration = (value) => Number.isSafeInteger(value) && value >= 0;
  // eslint-disable-next-line no-control-regex
  const CONTROL = /[\u0000-\u001F\u007F-\u009F]/;

  function defaults() {
    return {
      selka_name: 'Selka',
      pronouns: 'THEY',
      user_name: '',
      location: '',
      thinking: null,
      sources: [],
      active_source_ids: [],
      route: 'SELKA_CHOOSES',
      plan: 'BASIC',
      workers: [],
      limits: { daily_budget: null, workers: 1, timeout_seconds: 30 },
      mail: [],
      family: [],
      trust: 'ASK',
      plearn_teasers: false,
      profile_permission: 'UNSET',
      human_intro: 'UNSET',
      user_identity: '',
      user_age: null,
      tech_comfort: null,
      interests: [],
    };
  }

  function intelligenceSteps(p) {
    const thinking = isObject(p) ? p.thinking : null;
    const steps = ['I-00', 'I-01', 'I-02'];
    if (thinking === 'LOCAL' || thinking === 'BOTH') steps.push('I-03');
    return steps.concat(['I-04', 'I-05', 'I-06', 'I-08', 'I-09', 'I-10', 'I-11']);
  }

  // The screens of a phase as the working preferences make them.
  function subs(phase, p) {
    switch (phase) {
      case 'machine':
        return ['identity'];
      case 'selka':
        return ['meet', 'identity', 'protection'];
      case 'intelligence':
        return intelligenceSteps(p);
      case 'you':
        return isObject(p) && p.human_intro === 'NOT_NOW' ? ['welcome', 'profile'] : ['welcome', 'main', 'about', 'profile'];
      case 'welcome':
        return ['review'];
      case 'mail':
      case 'people':
      case 'trust':
        return ['main'];
      default:
        return [];
    }
  }

  function resumeSub(phase, sub, p) {
    const screens = subs(phase, p);
    return screens.includes(sub) ? sub : screens[0];
  }

  // An onboarding answer taken whole, or refused: the view shows nothing it cannot read.
  function normalize(answer) {
    const data = isObject(answer) && answer.ok === true ? answer.data : null;
    const prefs = isObject(data) ? data.preferences : null;
    const lists = ['sources', 'mail', 'family', 'workers', 'active_source_ids'];
    const admitted =
      isObject(data) &&
      data.schema === SCHEMA &&
      isGeneration(data.generation) &&
      PHASE_IDS.includes(data.phase) &&
      typeof data.completed === 'boolean' &&
      isObject(prefs) &&
      lists.every((key) => Array.isArray(prefs[key])) &&
      (prefs.interests === undefined || Array.isArray(prefs.interests));
    if (!admitted) throw new Error(TEXT.unsupported);
    const record = copy(data);
    record.preferences = Object.assign(defaults(), copy(prefs));
    return record;
  }

  // Where Next and Back lead; the first and the last phase hold their ends.
  function nextStep(phase, sub, p) {
    const screens = subs(phase, p);
    const at = screens.indexOf(sub);
    if (at >= 0 && at < screens.length - 1) return { phase, sub: screens[at + 1] };
    const index = PHASE_IDS.indexOf(phase);
    if (index < 0 || index === PHASE_IDS.length - 1) return { phase, sub: resumeSub(phase, sub, p) };
    const following = PHASE_IDS[index + 1];
    return { phase: following, sub: subs(following, p)[0] };
  }

  function previousStep(phase, sub, p) {
    const screens = subs(phase, p);
    const at = screens.indexOf(sub);
    if (at > 0) return { phase, sub: screens[at - 1] };
    const index = PHASE_IDS.indexOf(phase);
    if (index <= 0) return { phase, sub: resumeSub(phase, sub, p) };
    const earlier = PHASE_IDS[index - 1];
    const screens2 = subs(earlier, p);
    return { phase: earlier, sub: screens2[screens2.length - 1] };
  }

  // "Skip this whole section" leads here from each phase that offers it.
  const SKIP_TARGETS = Object.freeze({
    selka: { phase: 'intelligence', sub: 'I-00' },
    intelligence: { phase: 'mail', sub: 'main' },
    mail: { phase: 'you', sub: 'welcome' },
    you: { phase: 'people', sub: 'main' },
    people: { phase: 'trust', sub: 'main' },
    trust: { phase: 'welcome', sub: 'review' },
  });

  const CAREFUL_LIMITS = () => ({ daily_budget: null, workers: 1, timeout_seconds: 30 });

  // "Let Selka figure it out" on I-00: careful choices drawn from the sources already
  // added; nothing is taken away but the planned workers.
  function recommended(p) {
    const next = copy(p);
    const local = next.sources.some((source) => source.provider === 'Local');
    const online = next.sources.some((source) => source.provider !== 'Local');
    if (next.thinking === null || next.thinking === undefined) {
      if (local && online) next.thinking = 'BOTH';
      else if (local) next.thinking = 'LOCAL';
      else if (online) next.thinking = 'ONLINE';
    }
    next.route = 'SELKA_CHOOSES';
    next.plan = 'BASIC';
    next.workers = [];
    next.limits = CAREFUL_LIMITS();
    next.trust = 'ASK';
    if (next.active_source_ids.length === 0 && next.sources.length > 0) next.active_source_ids = [next.sources[0].id];
    return next;
  }

  // The easy choice of a screen, applied to a copy.
  function easyChoice(screen, p) {
    const next = copy(p);
    if (screen === 'I-01') next.thinking = 'BOTH';
    else if (screen === 'I-04') next.active_source_ids = next.sources.slice(0, MAX_ACTIVE_SOURCES).map((source) => source.id);
    else if (screen === 'I-05') next.route = 'SELKA_CHOOSES';
    else if (screen === 'I-08' || screen === 'trust/main') next.trust = 'ASK';
    else if (screen === 'I-09') next.limits = CAREFUL_LIMITS();
    return next;
  }

  // "<prefix>n" with the smallest n ≥ 1 no record holds, so a removed id is used again.
  function freeId(prefix, records) {
    const taken = new Set(records.map((record) => record.id));
    let n = 1;
    while (taken.has(`${prefix}${n}`)) n += 1;
    return `${prefix}${n}`;
  }

  function removeSource(p, id) {
    const next = copy(p);
    next.sources = next.sources.filter((source) => source.id !== id);
    next.active_source_ids = next.active_source_ids.filter((active) => active !== id);
    next.workers = next.workers.filter((worker) => worker.source_id !== id);
    return next;
  }

  // Selecting a source: deselect an active one, add one while there is room, or ask which
  // to replace (the answer's `replace` is the id waiting for that choice).
  function toggleActive(p, id) {
    const next = copy(p);
    if (next.active_source_ids.includes(id)) {
      next.active_source_ids = next.active_source_ids.filter((active) => active !== id);
      return { p: next, replace: null };
    }
    if (next.active_source_ids.length < MAX_ACTIVE_SOURCES) {
      next.active_source_ids.push(id);
      return { p: next, replace: null };
    }
    return { p: next, replace: id };
  }

  function interestProblem(list, text) {
    const trimmed = typeof text === 'string' ? text.trim() : '';
    const length = Array.from(trimmed).length;
    if (length < 1 || length > INTEREST_MAX || CONTROL.test(trimmed)) return TEXT.interestInvalid;
    if (list.length >= MAX_INTERESTS) return TEXT.interestsFull;
    const folded = trimmed.toLowerCase();
    if (list.some((item) => String(item).toLowerCase() === folded)) return TEXT.interestRepeated;
    return null;
  }

  // The path pre-check of the profile source form: a full path on this platform, with no
  // ".." segment and no control character. The local profile command judges it again.
  function isLocalPath(path) {
    if (typeof path !== 'string' || !path.startsWith('/')) return false;
    if (CONTROL.test(path)) return false;
    return !path.split('/').includes('..');
  }

  // Milliseconds of the settle pause left at `now` for a record completed at `completedAt`.
  function settleRemaining(completedAt, now) {
    const start = Number.isSafeInteger(completedAt) ? completedAt : now;
    return Math.min(SETTLE_MS, Math.max(0, start + SETTLE_MS - now));
  }

  // A local profile answer the view can use, or the reason it cannot.
  function admitProfile(answer) {
    const data = isObject(answer) && answer.ok === true ? answer.data : null;
    if (
      isObject(data) &&
      data.schema === PROFILE_SCHEMA &&
      data.permission_version === PROFILE_PERMISSION_VERSION &&
      isGeneration(data.generation) &&
      PROFILE_PERMISSIONS.includes(data.permission) &&
      Array.isArray(data.sources)
    ) {
      return { profile: data, reason: null };
    }
    const said = isObject(answer) && typeof answer.error === 'string' && answer.error !== '' ? answer.error : null;
    return { profile: null, reason: said || TEXT.profileUnsupported };
  }

  // The two product texts of the meet screen, only from a names record that passes.
  function productText(names, member) {
    const passes =
      isObject(names) &&
      names.NAMING_LAW_ID === 'ORMIN_PUBLIC_NAMING_LAW_V1' &&
      typeof names.NAMING_LAW_SHA256 === 'string' &&
      /^[0-9a-f]{64}$/.test(names.NAMING_LAW_SHA256) &&
      names.WORDMARK_AUTHORITY_ID === 'ORMIN_SELKA_WORDMARK_PRIMARY_V2' &&
      names.MODULES_ADD_IDENTITIES === false &&
      typeof names[member] === 'string' &&
      names[member] !== '';
    return passes ? names[member] : null;
  }

  function failureText(error) {
    if (typeof error === 'string' && error !== '') return error;
    if (error && typeof error.message === 'string' && error.message !== '') return error.message;
    return TEXT.failed;
  }

  // ---- The view ---------------------------------------------------------------------------

  function mount(container, options = {}) {
    const given = isObject(options) ? options : {};
    if (!container || typeof container.appendChild !== 'function' || typeof given.invoke !== 'function') {
      throw new Error(TEXT.unavailable);
    }
    const doc = container.ownerDocument;
    const invoke = given.invoke;
    const ownerStop = given.ownerStop && typeof given.ownerStop.appendChild === 'function' ? given.ownerStop : null;
    const onProfile = typeof given.onProfile === 'function' ? given.onProfile : () => {};
    const onDone = typeof given.onDone === 'function' ? given.onDone : () => {};
    const onLater = typeof given.onLater === 'function' ? given.onLater : () => {};
    const now = typeof given.now === 'function' ? given.now : () => Date.now();
    const setTick = typeof given.setInterval === 'function' ? given.setInterval : root.setInterval.bind(root);
    const clearTick = typeof given.clearInterval === 'function' ? given.clearInterval : root.clearInterval.bind(root);

    const state = {
      model: null,
      envelope: null,
      machine: null,
      profile: null,
      phase: 'machine',
      sub: 'identity',
      p: defaults(),
      replaceId: null,
      settleUntil: null,
      error: '',
      busy: false,
      // View-only: the after-completion screen ('settle', 'done'), the failed first read,
      // typed input not yet captured, the list editors' notes.
      screen: null,
      readFailed: false,
      drafts: {},
      note: '',
      chosenNote: '',
      profileNote: '',
      fresh: false,
    };
    let queue = Promise.resolve();
    let disposed = false;
    let closed = false;
    let timer = null;
    const returnFocus = doc.activeElement;
    const stopHome = ownerStop ? { parent: ownerStop.parentNode, next: ownerStop.nextSibling } : null;

    // ---- Element helpers ----

    function make(tag, className, text, skip) {
      const element = doc.createElement(tag);
      if (className) element.className = className;
      if (text !== undefined && text !== null) element.textContent = String(text);
      if (skip) element.setAttribute('data-i18n-skip', '');
      return element;
    }

    function button(text, action, { primary = false, skip = false, disabled = false, pressed } = {}) {
      const element = make('button', primary ? 'sob-button primary' : 'sob-button', text, skip);
      element.type = 'button';
      element.disabled = disabled || state.busy;
      if (pressed !== undefined) element.setAttribute('aria-pressed', String(pressed));
      element.addEventListener('click', action);
      return element;
    }

    // Our words stay lines of their own; the owner's or the native side's text beside them
    // is never looked up.
    function line(tag, className, parts) {
      const element = make(tag, className);
      for (const [text, ours] of parts) {
        if (text === '' || text === null || text === undefined) continue;
        element.appendChild(make('span', null, text, !ours));
      }
      return element;
    }

    // A label beside its control (not around it), so the control's name is the label's
    // words alone.
    function labelled(labelText, control, bind) {
      const wrap = make('div', 'sob-field');
      const label = make('label', null, labelText);
      control.id = `sob-${bind.replace(/[^a-z_]/g, '-')}`;
      label.htmlFor = control.id;
      wrap.append(label, control);
      return wrap;
    }

    function field(labelText, bind, { type = 'text', max, min, maxLength, value } = {}) {
      const input = make('input', 'sob-input');
      input.type = type;
      input.dataset.bind = bind;
      if (maxLength !== undefined) input.maxLength = maxLength;
      if (min !== undefined) input.min = String(min);
      if (max !== undefined) input.max = String(max);
      const shown = Object.prototype.hasOwnProperty.call(state.drafts, bind) ? state.drafts[bind] : value;
      input.value = shown === null || shown === undefined ? '' : String(shown);
      return labelled(labelText, input, bind);
    }

    function choiceRow(key, onPick) {
      const row = make('div', 'sob-choices');
      row.setAttribute('role', 'group');
      for (const [value, words] of CHOICES[key]) {
        row.appendChild(
          button(words, () => (onPick ? onPick(value) : pick(key, value)), { pressed: state.p[key] === value }),
        );
      }
      return row;
    }

    // The words of a stored choice, as its button reads; the stored word when none.
    function choiceWord(key, value) {
      const found = CHOICES[key].find(([choice]) => choice === value);
      return found ? found[1] : value;
    }

    function pick(key, value) {
      state.p[key] = value;
      render();
    }

    // ---- Inputs and capture ----

    // Typed values survive a render: they are kept as drafts until the step is saved.
    function stash() {
      if (state.fresh) return;
      for (const input of container.querySelectorAll('[data-bind]')) state.drafts[input.dataset.bind] = input.value;
    }

    function draft(key) {
      return Object.prototype.hasOwnProperty.call(state.drafts, key) ? state.drafts[key] : undefined;
    }

    function numberOrNull(text) {
      const trimmed = String(text).trim();
      return trimmed === '' ? null : Number(trimmed);
    }

    function capture() {
      stash();
      const p = state.p;
      for (const key of ['selka_name', 'user_name', 'location']) {
        if (draft(key) !== undefined) p[key] = draft(key).trim();
      }
      const about = state.phase === 'you' && state.sub === 'about' && p.human_intro === 'YES';
      if (about && draft('user_identity') !== undefined) p.user_identity = draft('user_identity').trim();
      if (about && draft('user_age') !== undefined) {
        const age = numberOrNull(draft('user_age'));
        p.user_age = age === null || !Number.isFinite(age) ? null : Math.min(AGE_MAX, Math.max(0, Math.floor(age)));
      }
      const limits = Object.assign(CAREFUL_LIMITS(), isObject(p.limits) ? p.limits : {});
      for (const key of ['daily_budget', 'workers', 'timeout_seconds']) {
        const text = draft(`limits.${key}`);
        if (text !== undefined) limits[key] = numberOrNull(text);
      }
      p.limits = limits;
    }

    // ---- The work queue ----

    function enqueue(job) {
      const run = queue.then(async () => {
        if (disposed) return;
        stash();
        state.busy = true;
        state.error = '';
        render();
        try {
          await job();
        } catch (error) {
          if (!disposed) state.error = failureText(error);
        }
        if (disposed) return;
        state.busy = false;
        render();
      });
      queue = run.catch(() => {});
      return queue;
    }

    async function call(command, request) {
      return invoke(command, { request });
    }

    function take(record, answer) {
      state.model = record;
      state.envelope = answer;
      state.p = record.preferences;
      state.phase = record.phase;
      state.sub = resumeSub(record.phase, record.sub, state.p);
      state.replaceId = null;
      state.drafts = {};
      state.note = '';
      state.chosenNote = '';
      state.profileNote = '';
      state.screen = null;
      // The fields on show belong to the record just replaced: none of them is kept.
      state.fresh = true;
    }

    function reportProfile(answer) {
      try {
        onProfile(answer);
      } catch (_) {
        // The page's panel is its own; a failure there does not stop the walk-through.
      }
    }

    function loseProfile(reason) {
      state.profile = null;
      state.p.profile_permission = 'UNSET';
      reportProfile({ ok: false, data: null, status: 'UNAVAILABLE', error: reason });
    }

    function acceptProfile(answer) {
      const { profile, reason } = admitProfile(answer);
      if (!profile) {
        loseProfile(reason);
        return false;
      }
      state.profile = profile;
      state.p.profile_permission = profile.permission;
      reportProfile(answer);
      return true;
    }

    async function readProfile() {
      try {
        acceptProfile(await call(PROFILE_COMMAND, { op: 'get' }));
      } catch (error) {
        loseProfile(failureText(error));
      }
    }

    function read() {
      return enqueue(async () => {
        let answer;
        try {
          answer = await call(COMMAND, { op: 'get' });
          if (disposed) return;
          take(normalize(answer), answer);
          state.readFailed = false;
        } catch (error) {
          if (state.model === null) state.readFailed = true;
          throw error;
        }
        if (state.model.completed) beginSettle();
        await readProfile();
        try {
          const status = await call(CORE_COMMAND, { action: 'status' });
          state.machine = isObject(status) && status.ok === true && isObject(status.core) && status.core.machine !== undefined ? status.core.machine : null;
        } catch (_) {
          // The machine record is shown when there is one; its absence says so itself.
        }
      });
    }

    async function save(target) {
      capture();
      const answer = await call(COMMAND, {
        op: 'save',
        expected_generation: state.model.generation,
        phase: target.phase,
        sub: target.sub,
        preferences: copy(state.p),
      });
      if (disposed) return;
      take(normalize(answer), answer);
    }

    function saveTo(target, after) {
      return enqueue(async () => {
        await save(target);
        if (after) after();
      });
    }

    // ---- Settle ----

    function stopTimer() {
      if (timer !== null) clearTick(timer);
      timer = null;
    }

    function beginSettle() {
      stopTimer();
      const completedAt = state.model ? state.model.completed_at_ms : null;
      const moment = now();
      const remaining = settleRemaining(completedAt, moment);
      if (remaining <= 0) {
        state.settleUntil = null;
        state.screen = 'done';
        return;
      }
      state.settleUntil = moment + remaining;
      state.screen = 'settle';
      timer = setTick(settleTick, SETTLE_TICK_MS);
    }

    function secondsLeft() {
      if (state.settleUntil === null) return 0;
      return Math.ceil(Math.max(0, state.settleUntil - now()) / 1000);
    }

    // Only the seconds and the button change: the focus stays where the owner put it.
    function settleTick() {
      if (disposed || closed) return;
      const seconds = secondsLeft();
      const count = container.querySelector('.sob-seconds');
      if (count && count.textContent !== String(seconds)) count.textContent = String(seconds);
      const open = container.querySelector('[data-sob-open]');
      if (open) open.disabled = state.busy || seconds > 0;
      if (seconds <= 0) stopTimer();
    }

    // ---- Actions ----

    function screenKey() {
      return state.phase === 'intelligence' ? state.sub : `${state.phase}/${state.sub}`;
    }

    function continueAllowed() {
      const key = screenKey();
      const p = state.p;
      if (key === 'I-01') return p.thinking !== null && p.thinking !== undefined;
      if (key === 'I-04') return p.active_source_ids.length > 0;
      if (key === 'you/welcome') return p.human_intro === 'YES' || p.human_intro === 'NOT_NOW';
      if (key === 'you/profile') return p.profile_permission === 'ALLOW' || p.profile_permission === 'DENY';
      return true;
    }

    function skipSection() {
      const from = state.phase;
      const target = SKIP_TARGETS[from];
      if (!target) return;
      enqueue(async () => {
        if (from === 'you') {
          if (!state.profile) await readProfile();
          if (!state.profile) throw new Error(TEXT.profileUnavailable);
          if (state.profile.permission === 'UNSET') await profileCall('deny');
        }
        if (from === 'trust') state.p.trust = 'ASK';
        await save(target);
      });
    }

    function easy(screen) {
      capture();
      state.p = easyChoice(screen, state.p);
      saveTo(nextStep(state.phase, state.sub, state.p));
    }

    // One local profile action on the profile last read (read first when there is none).
    // A failure forgets the profile and tells the page; a failed source choice reads the
    // profile again and words a refused path as the path help.
    async function profileCall(op, extra = {}) {
      if (!state.profile) await readProfile();
      if (!state.profile) throw new Error(TEXT.profileUnavailable);
      const request = Object.assign({ op, expected_generation: state.profile.generation }, extra);
      let failure;
      try {
        const answer = await call(PROFILE_COMMAND, request);
        if (acceptProfile(answer)) return;
        failure = admitProfile(answer).reason;
      } catch (error) {
        failure = failureText(error);
        loseProfile(failure);
      }
      if (op === 'select_source') {
        await readProfile();
        if (failure === PATH_INVALID_CODE) throw new Error(TEXT.pathHelp);
        if (failure === PROFILE_SOURCE_NOT_FOUND) throw new Error(TEXT.sourceNotFound);
      }
      throw new Error(failure);
    }

    function profileAction(op, extra = {}) {
      return enqueue(async () => {
        state.profileNote = '';
        await profileCall(op, extra);
        // The read leaves nothing new on this screen: say that it happened.
        if (op === 'refresh') state.profileNote = TEXT.scrubbed;
        if (op !== 'select_source') return;
        // The field empties for the next path only while it still holds the one just
        // added: a path the owner began while this answer was on its way stays.
        stash();
        if (String(draft('profile_path') || '').trim() === extra.path) clearDrafts('profile_path');
      });
    }

    function addSelectedPath() {
      stash();
      const path = String(draft('profile_path') || '').trim();
      if (!isLocalPath(path)) {
        state.error = TEXT.pathHelp;
        render();
        return;
      }
      profileAction('select_source', { path });
    }

    function complete() {
      enqueue(async () => {
        await save({ phase: 'welcome', sub: 'review' });
        if (disposed) return;
        const answer = await call(COMMAND, {
          op: 'complete',
          expected_generation: state.model.generation,
          acknowledgement: COMPLETION_ACKNOWLEDGEMENT,
        });
        if (disposed) return;
        const record = normalize(answer);
        if (record.completed !== true) throw new Error(TEXT.notCommitted);
        take(record, answer);
        beginSettle();
      });
    }

    // Closing pauses the view: the page gets back its focus and its owner stop.
    function close() {
      if (closed) return;
      closed = true;
      stopTimer();
      container.hidden = true;
      for (const name of ['role', 'aria-modal', 'aria-label', 'aria-busy']) container.removeAttribute(name);
      restoreOwnerStop();
      if (returnFocus && typeof returnFocus.focus === 'function' && returnFocus.isConnected) returnFocus.focus();
    }

    function restoreOwnerStop() {
      if (!ownerStop || !stopHome || !stopHome.parent) return;
      if (ownerStop.parentNode === stopHome.parent) return;
      const next = stopHome.next && stopHome.next.parentNode === stopHome.parent ? stopHome.next : null;
      stopHome.parent.insertBefore(ownerStop, next);
    }

    function later() {
      close();
      onLater();
    }

    function finish() {
      const preferences = copy(state.p);
      close();
      onDone(preferences);
    }

    // ---- Screens ----

    function addForm(className, fields, submitWords, onSubmit) {
      const form = make('form', `sob-form ${className}`);
      for (const element of fields) form.appendChild(element);
      const submit = make('button', 'sob-button', submitWords);
      submit.type = 'submit';
      submit.disabled = state.busy;
      form.appendChild(submit);
      form.addEventListener('submit', (event) => {
        event.preventDefault();
        stash();
        onSubmit(form);
      });
      return form;
    }

    function select(labelText, bind, values, chosen, words) {
      const element = make('select', 'sob-input');
      element.dataset.bind = bind;
      for (const value of values) {
        const word = words && words[value];
        const option = make('option', null, word || value, !word);
        option.value = value;
        element.appendChild(option);
      }
      element.value = draft(bind) !== undefined ? draft(bind) : chosen;
      return labelled(labelText, element, bind);
    }

    function requiredField(labelText, bind, maxLength, type = 'text') {
      const wrap = field(labelText, bind, { maxLength, type });
      wrap.querySelector('input').required = true;
      return wrap;
    }

    // The named fields start empty again: their drafts go, and the controls on show are
    // no longer read back at the next render.
    function clearDrafts(...keys) {
      for (const key of keys) {
        delete state.drafts[key];
        for (const control of container.querySelectorAll('[data-bind]')) {
          if (control.dataset.bind === key) control.removeAttribute('data-bind');
        }
      }
    }

    function sourceList(withActions) {
      const list = make('ul', 'sob-list');
      for (const source of state.p.sources) {
        const item = make('li', 'sob-item');
        item.appendChild(make('span', 'sob-item-label', source.label, true));
        item.appendChild(make('span', 'sob-item-meta', source.provider, true));
        item.appendChild(make('span', 'sob-badge', TEXT.notConnected));
        if (withActions) {
          const remove = button(TEXT.remove, () => {
            state.p = removeSource(state.p, source.id);
            render();
          });
          item.appendChild(remove);
        }
        list.appendChild(item);
      }
      return list;
    }

    function sourcesScreen(body) {
      const p = state.p;
      const provider = p.thinking === 'LOCAL' ? 'Local' : 'OpenAI';
      body.appendChild(
        addForm(
          'sob-source-form',
          [select(TEXT.provider, 'source_provider', PROVIDERS, provider), requiredField(TEXT.label, 'source_label', 80)],
          TEXT.addSource,
          () => {
            const label = String(draft('source_label') || '').trim();
            if (label === '' || Array.from(label).length > 80) return;
            const chosen = PROVIDERS.includes(draft('source_provider')) ? draft('source_provider') : provider;
            p.sources.push({ id: freeId('source-', p.sources), provider: chosen, label });
            clearDrafts('source_label', 'source_provider');
            render();
          },
        ),
      );
      if (p.sources.length === 0) body.appendChild(make('p', 'sob-empty', TEXT.noSources));
      else body.appendChild(sourceList(true));
    }

    function activeScreen(body) {
      const p = state.p;
      body.appendChild(make('p', 'sob-text', TEXT.chooseActive));
      const row = make('div', 'sob-choices');
      row.setAttribute('role', 'group');
      for (const source of p.sources) {
        row.appendChild(
          button(
            source.label,
            () => {
              const toggled = toggleActive(state.p, source.id);
              state.p = toggled.p;
              state.replaceId = toggled.replace;
              render();
            },
            { skip: true, pressed: p.active_source_ids.includes(source.id) },
          ),
        );
      }
      if (p.sources.length === 0) body.appendChild(make('p', 'sob-empty', TEXT.noSources));
      else body.appendChild(row);
      const waiting = p.sources.find((source) => source.id === state.replaceId);
      if (!waiting) return;
      const choice = make('div', 'sob-replace');
      choice.setAttribute('role', 'group');
      choice.appendChild(make('p', 'sob-text', TEXT.chooseReplace));
      for (const activeId of p.active_source_ids) {
        const current = p.sources.find((source) => source.id === activeId);
        if (!current) continue;
        const replace = make('button', 'sob-button');
        replace.type = 'button';
        replace.disabled = state.busy;
        replace.append(make('span', null, TEXT.replace), ' ', make('span', null, current.label, true), ' ', make('span', null, TEXT.with), ' ', make('span', null, waiting.label, true));
        replace.addEventListener('click', () => {
          state.p.active_source_ids = state.p.active_source_ids.map((id) => (id === activeId ? waiting.id : id));
          state.replaceId = null;
          render();
        });
        choice.appendChild(replace);
      }
      choice.appendChild(
        button(TEXT.keepCurrent, () => {
          state.replaceId = null;
          render();
        }),
      );
      body.appendChild(choice);
    }

    function machineRecord(body) {
      if (state.machine !== null && state.machine !== undefined) {
        body.appendChild(make('h3', 'sob-subheading', TEXT.machineCheck));
        body.appendChild(make('pre', 'sob-json', JSON.stringify(state.machine, null, 2), true));
      } else {
        body.appendChild(make('p', 'sob-empty', TEXT.machineUnavailable));
      }
    }

    function limitsScreen(body) {
      const limits = isObject(state.p.limits) ? state.p.limits : CAREFUL_LIMITS();
      body.appendChild(field(TEXT.dailyBudget, 'limits.daily_budget', { type: 'number', min: 0, max: 100000, value: limits.daily_budget }));
      body.appendChild(field(TEXT.workers, 'limits.workers', { type: 'number', min: 1, max: 8, value: limits.workers }));
      body.appendChild(field(TEXT.timeout, 'limits.timeout_seconds', { type: 'number', min: 1, max: 120, value: limits.timeout_seconds }));
    }

    // A row's value is a text (the owner's or the record's, unless `ours`) or a list of
    // parts, each [text, is data].
    function summary(rows) {
      const list = make('dl', 'sob-summary');
      for (const [term, value, ours] of rows) {
        list.appendChild(make('dt', null, term));
        if (!Array.isArray(value)) {
          list.appendChild(make('dd', null, value, !ours));
          continue;
        }
        const item = make('dd');
        for (const [text, data] of value) item.appendChild(data ? make('span', null, text, true) : make('span', null, text));
        list.appendChild(item);
      }
      return list;
    }

    // "Sources 3 · Active selections 1", or in words when there is none of either: two
    // bare counts ("0 · 0") said nothing of what they counted.
    function sourcesSummary(p) {
      if (p.sources.length === 0 && p.active_source_ids.length === 0) return [[TEXT.noneChosenYet, false]];
      return [[TEXT.sources, false], [` ${p.sources.length} · `, true], [TEXT.active, false], [` ${p.active_source_ids.length}`, true]];
    }

    function intelligenceReview(body) {
      const p = state.p;
      body.appendChild(
        summary([
          [TEXT.sources, p.sources.length],
          [TEXT.active, p.active_source_ids.length],
          [TEXT.route, p.route],
          [TEXT.plan, p.plan],
          [TEXT.roles, p.workers.length],
        ]),
      );
    }

    function mailScreen(body) {
      const p = state.p;
      if (state.chosenNote) body.appendChild(make('p', 'sob-note', state.chosenNote)).setAttribute('role', 'status');
      body.appendChild(
        addForm(
          'sob-mail-form',
          [requiredField(TEXT.address, 'mail_address', 254, 'email'), select(TEXT.kind, 'mail_kind', MAIL_KINDS, 'PERSONAL', MAIL_KIND_WORDS)],
          TEXT.addAddress,
          () => {
            const address = String(draft('mail_address') || '').trim();
            if (address === '') return;
            const kind = MAIL_KINDS.includes(draft('mail_kind')) ? draft('mail_kind') : 'PERSONAL';
            p.mail.push({ id: freeId('mail-', p.mail), address, kind });
            clearDrafts('mail_address', 'mail_kind');
            render();
          },
        ),
      );
      if (p.mail.length === 0) {
        body.appendChild(make('p', 'sob-empty', TEXT.noMail));
        return;
      }
      const list = make('ul', 'sob-list');
      for (const account of p.mail) {
        const item = make('li', 'sob-item');
        item.appendChild(make('span', 'sob-item-label', account.address, true));
        item.appendChild(make('span', 'sob-item-meta', MAIL_KIND_WORDS[account.kind] || account.kind, !MAIL_KIND_WORDS[account.kind]));
        item.appendChild(make('span', 'sob-badge', TEXT.notConnected));
        item.appendChild(
          button(TEXT.remove, () => {
            state.p.mail = state.p.mail.filter((entry) => entry.id !== account.id);
            render();
          }),
        );
        list.appendChild(item);
      }
      body.appendChild(list);
    }

    // Only a "yes" to the welcome lets the view ask about the owner; the native side
    // refuses these answers without it.
    function aboutScreen(body) {
      const p = state.p;
      if (p.human_intro !== 'YES') return;
      body.appendChild(field(TEXT.describe, 'user_identity', { maxLength: 40, value: p.user_identity }));
      body.appendChild(field(TEXT.age, 'user_age', { type: 'number', min: 0, max: AGE_MAX, value: p.user_age }));
      body.appendChild(make('p', 'sob-label', TEXT.comfort));
      body.appendChild(choiceRow('tech_comfort'));
      body.appendChild(
        addForm('sob-interest-form', [field(TEXT.interests, 'interest', { maxLength: 80 })], TEXT.addInterest, () => {
          const text = String(draft('interest') || '');
          const problem = interestProblem(state.p.interests, text);
          state.note = problem || '';
          if (!problem) {
            state.p.interests.push(text.trim());
            clearDrafts('interest');
          }
          render();
        }),
      );
      if (state.note) body.appendChild(make('p', 'sob-note', state.note)).setAttribute('role', 'status');
      const list = make('ul', 'sob-list');
      p.interests.forEach((interest, index) => {
        const item = make('li', 'sob-item');
        item.appendChild(make('span', 'sob-item-label', interest, true));
        item.appendChild(
          button(TEXT.remove, () => {
            state.p.interests.splice(index, 1);
            render();
          }),
        );
        list.appendChild(item);
      });
      body.appendChild(list);
    }

    function profileScreen(body) {
      const profile = state.profile;
      body.appendChild(make('p', 'sob-text', TEXT.profileNote));
      body.appendChild(line('p', 'sob-status', [[TEXT.permission, true], [PERMISSION_WORDS[state.p.profile_permission] || state.p.profile_permission, true]]));
      const actions = make('div', 'sob-choices');
      actions.appendChild(
        button(TEXT.allowProfile, () => profileAction('allow', { acknowledgement: PROFILE_ACKNOWLEDGEMENT }), {
          pressed: state.p.profile_permission === 'ALLOW',
        }),
      );
      actions.appendChild(button(TEXT.notNow, () => profileAction('deny'), { pressed: state.p.profile_permission === 'DENY' }));
      body.appendChild(actions);
      if (!profile || profile.permission !== 'ALLOW') return;
      body.appendChild(addForm('sob-path-form', [field(TEXT.path, 'profile_path', { maxLength: 4096 })], TEXT.addPath, addSelectedPath));
      body.appendChild(make('p', 'sob-text', TEXT.formsRead));
      const list = make('ul', 'sob-list');
      for (const source of profile.sources) {
        if (!isObject(source)) continue;
        const item = make('li', 'sob-item');
        item.appendChild(make('span', 'sob-item-label', source.label, true));
        item.appendChild(make('span', 'sob-item-meta', source.path, true));
        list.appendChild(item);
      }
      body.appendChild(list);
      if (profile.sources.length > 0) body.appendChild(button(TEXT.scrub, () => profileAction('refresh')));
      if (state.profileNote) body.appendChild(make('p', 'sob-note', state.profileNote)).setAttribute('role', 'status');
    }

    function peopleScreen(body) {
      const p = state.p;
      body.appendChild(
        addForm(
          'sob-person-form',
          [requiredField(TEXT.personName, 'person_name', 80), requiredField(TEXT.relation, 'person_relation', 80)],
          TEXT.addPerson,
          () => {
            const name = String(draft('person_name') || '').trim();
            const relation = String(draft('person_relation') || '').trim();
            if (name === '' || relation === '') return;
            p.family.push({ name, relation });
            clearDrafts('person_name', 'person_relation');
            render();
          },
        ),
      );
      if (p.family.length === 0) {
        body.appendChild(make('p', 'sob-empty', TEXT.noPeople));
        return;
      }
      const list = make('ul', 'sob-list');
      p.family.forEach((person, index) => {
        const item = make('li', 'sob-item');
        item.appendChild(make('span', 'sob-item-label', person.name, true));
        item.appendChild(make('span', 'sob-item-meta', person.relation, true));
        item.appendChild(
          button(TEXT.remove, () => {
            state.p.family.splice(index, 1);
            render();
          }),
        );
        list.appendChild(item);
      });
      body.appendChild(list);
    }

    function reviewScreen(body) {
      const p = state.p;
      const machineId = state.envelope && typeof state.envelope.machine_id === 'string' ? state.envelope.machine_id : TEXT.noMachineId;
      body.appendChild(
        summary([
          [TEXT.summaryMachine, machineId],
          [TEXT.summarySources, sourcesSummary(p)],
          [TEXT.summaryMail, p.mail.length],
          [TEXT.summaryPeople, p.family.length],
          ...(state.profile ? [[TEXT.summaryProfileSources, state.profile.sources.length]] : []),
          [TEXT.summaryTrust, choiceWord('trust', p.trust), true],
        ]),
      );
    }

    function settleScreen(body) {
      body.appendChild(make('p', 'sob-text', TEXT.pause));
      const countdown = make('p', 'sob-countdown');
      countdown.appendChild(make('span', 'sob-seconds', String(secondsLeft()), true));
      countdown.appendChild(make('span', 'sob-seconds-label', TEXT.secondsLeft));
      body.appendChild(countdown);
      const states = make('ul', 'sob-states');
      for (const words of [TEXT.saved, TEXT.providersState, TEXT.passwordState, TEXT.authorityState]) states.appendChild(make('li', null, words));
      body.appendChild(states);
    }

    // The heading of the screen on show, with the owner's names kept out of the lines.
    function heading() {
      const p = state.p;
      const key = state.screen || screenKey();
      const named = (before, name, after) => {
        const element = make('h2', 'sob-heading');
        element.append(make('span', null, before), ' ', make('span', null, name, true));
        element.append(/^[A-Za-z]/.test(after) ? ' ' : '', make('span', null, after));
        return element;
      };
      let element;
      const selka = p.selka_name || 'Selka';
      if (key === 'you/main') element = named('What should', selka, 'call you?');
      else if (key === 'welcome/review' || key === 'done') {
        element = p.user_name ? named('Welcome home,', p.user_name, '.') : make('h2', 'sob-heading', 'Welcome home.');
      } else if (key === 'settle') element = named('Meet', selka, '.');
      else element = make('h2', 'sob-heading', headingOf(key, p.pronouns) || TEXT.dialog);
      element.tabIndex = -1;
      return element;
    }

    function screenBody(body) {
      const key = state.screen || screenKey();
      const p = state.p;
      switch (key) {
        case 'machine/identity': {
          const id = state.envelope && typeof state.envelope.machine_id === 'string' ? state.envelope.machine_id : null;
          body.appendChild(make('h3', 'sob-subheading', TEXT.machineIdentity));
          body.appendChild(id ? make('p', 'sob-code', id, true) : make('p', 'sob-empty', TEXT.noMachineId));
          if (state.machine !== null && state.machine !== undefined) machineRecord(body);
          break;
        }
        case 'selka/meet': {
          const names = root.SelkaProductNames;
          const awareness = productText(names, 'ENGINE_AWARENESS_COPY');
          const identity = productText(names, 'PUBLIC_IDENTITY');
          body.appendChild(make('p', 'sob-text', awareness || TEXT.identityUnavailable));
          body.appendChild(identity ? make('p', 'sob-text', identity, true) : make('p', 'sob-text', TEXT.identityUnavailable));
          break;
        }
        case 'selka/identity':
          body.appendChild(choiceRow('pronouns'));
          body.appendChild(field(TEXT.nameYourSelka, 'selka_name', { maxLength: 24, value: p.selka_name }));
          break;
        case 'selka/protection': {
          body.appendChild(make('p', 'sob-text', TEXT.protectionNote));
          const protection = state.envelope && typeof state.envelope.protection === 'string' ? state.envelope.protection : '';
          body.appendChild(line('p', 'sob-status', [[TEXT.protection, true], [protection, false]]));
          break;
        }
        case 'I-00':
          body.appendChild(button(TEXT.letSelka, () => recommend(), { primary: true }));
          break;
        case 'I-01':
          body.appendChild(choiceRow('thinking'));
          break;
        case 'I-02':
          sourcesScreen(body);
          break;
        case 'I-03':
          machineRecord(body);
          break;
        case 'I-04':
          activeScreen(body);
          break;
        case 'I-05':
          body.appendChild(choiceRow('route'));
          break;
        case 'I-06':
          body.appendChild(choiceRow('plan'));
          break;
        case 'I-08':
        case 'trust/main':
          body.appendChild(choiceRow('trust'));
          break;
        case 'I-09':
          limitsScreen(body);
          break;
        case 'I-10':
          intelligenceReview(body);
          break;
        case 'mail/main':
          mailScreen(body);
          break;
        case 'you/welcome':
          body.appendChild(choiceRow('human_intro'));
          break;
        case 'you/main':
          body.appendChild(field(TEXT.yourName, 'user_name', { maxLength: 80, value: p.user_name }));
          body.appendChild(field(TEXT.whereYouAre, 'location', { maxLength: 100, value: p.location }));
          break;
        case 'you/about':
          aboutScreen(body);
          break;
        case 'you/profile':
          profileScreen(body);
          break;
        case 'people/main':
          peopleScreen(body);
          break;
        case 'welcome/review':
          reviewScreen(body);
          break;
        case 'settle':
          settleScreen(body);
          break;
        default:
          break;
      }
      if (EASY_SCREENS.includes(key) && state.model && !state.model.completed) {
        const easyRow = make('div', 'sob-easy');
        easyRow.appendChild(make('p', 'sob-note', TEXT.easyNote));
        easyRow.appendChild(button(TEXT.letSelka, () => easy(key)));
        easyRow.appendChild(button(TEXT.skipStep, () => saveTo(nextStep(state.phase, state.sub, state.p))));
        body.appendChild(easyRow);
      }
    }

    function recommend() {
      capture();
      state.p = recommended(state.p);
      // The walk leaps ahead four phases: the next screen says what was chosen.
      saveTo({ phase: 'mail', sub: 'main' }, () => {
        state.chosenNote = TEXT.easyNote;
      });
    }

    function footer() {
      const bar = make('div', 'sob-actions');
      const screen = state.screen;
      if (screen === 'settle') {
        const open = button(TEXT.open, finish, { primary: true, disabled: secondsLeft() > 0 });
        open.setAttribute('data-sob-open', '');
        bar.appendChild(open);
        return bar;
      }
      if (screen === 'done') {
        bar.appendChild(button(TEXT.review, () => saveTo({ phase: 'machine', sub: 'identity' })));
        const open = button(TEXT.open, finish, { primary: true });
        open.setAttribute('data-sob-open', '');
        bar.appendChild(open);
        return bar;
      }
      const p = state.p;
      bar.appendChild(
        button(TEXT.back, () => saveTo(previousStep(state.phase, state.sub, p)), { disabled: state.phase === 'machine' }),
      );
      if (state.phase === 'welcome') {
        bar.appendChild(button(TEXT.complete, complete, { primary: true }));
      } else {
        bar.appendChild(
          button(TEXT.continue, () => saveTo(nextStep(state.phase, state.sub, state.p)), {
            primary: true,
            disabled: !continueAllowed(),
          }),
        );
      }
      const completed = state.model && state.model.completed;
      if (!completed && SKIP_TARGETS[state.phase]) bar.appendChild(button(TEXT.skipSection, skipSection));
      bar.appendChild(
        button(TEXT.saveLeave, () => saveTo({ phase: state.phase, sub: resumeSub(state.phase, state.sub, state.p) }, later)),
      );
      bar.appendChild(button(TEXT.close, later));
      return bar;
    }

    function alert() {
      if (!state.error) return null;
      const box = make('div', 'sob-alert');
      box.setAttribute('role', 'alert');
      box.appendChild(make('p', 'sob-alert-text', state.error, !OWN_ERRORS.has(state.error)));
      if (state.model) {
        box.appendChild(make('p', 'sob-note', TEXT.reloadNote));
        const row = make('div', 'sob-actions');
        row.appendChild(button(TEXT.reload, () => read()));
        row.appendChild(button(TEXT.close, later));
        box.appendChild(row);
      }
      return box;
    }

    function counter(tag, className, word, k, n, code) {
      const element = make(tag, className);
      if (code) element.append(make('span', 'sob-code', code, true), ' · ');
      element.append(make('span', null, word), ' ', make('span', null, String(k), true), ' ', make('span', null, TEXT.of), ' ', make('span', null, String(n), true));
      return element;
    }

    // ---- Render ----

    const shell = make('div', 'sob-shell');

    function phaseList(current) {
      const nav = make('nav', 'sob-phases');
      nav.setAttribute('aria-label', TEXT.phases);
      const list = make('ol');
      PHASES.forEach((phase, index) => {
        const item = make('li', 'sob-phase');
        item.append(make('span', 'sob-phase-number', String(index + 1), true), make('span', 'sob-phase-title', phase.title));
        if (phase.id === current) item.setAttribute('aria-current', 'step');
        list.appendChild(item);
      });
      nav.appendChild(list);
      return nav;
    }

    function header(current) {
      const head = make('header', 'sob-header');
      const mark = make('img', 'sob-wordmark');
      mark.src = 'assets/wordmark.svg';
      mark.alt = 'ORMIN.SELKA';
      mark.setAttribute('data-i18n-skip', '');
      head.appendChild(mark);
      const titles = make('div', 'sob-titles');
      const index = PHASE_IDS.indexOf(current);
      const phaseLine = counter('p', 'sob-phase-line', TEXT.phase, index + 1, PHASES.length);
      phaseLine.append(' · ', make('span', null, PHASES[index].title));
      titles.appendChild(phaseLine);
      titles.appendChild(make('p', 'sob-note', TEXT.localSetup));
      head.appendChild(titles);
      const stopSlot = make('div', 'sob-stop');
      if (ownerStop) stopSlot.appendChild(ownerStop);
      head.appendChild(stopSlot);
      return head;
    }

    // The field the owner is typing in, when a render comes while they type (an answer
    // arriving late on a busy computer): the same field on the same screen takes the
    // focus and caret back, so no keystroke lands elsewhere and "Add" acts on all of it.
    const shownScreen = () => (state.model ? `${state.screen || screenKey()}` : 'machine');

    function typingField(screen) {
      const active = container.ownerDocument ? container.ownerDocument.activeElement : null;
      if (!active || !container.contains(active) || !active.dataset || !active.dataset.bind) return null;
      const caret = typeof active.selectionStart === 'number' ? [active.selectionStart, active.selectionEnd] : null;
      return { bind: active.dataset.bind, caret, screen };
    }

    function refocus(typing, screen) {
      if (!typing || typing.screen !== screen) return false;
      const again = Array.from(container.querySelectorAll('[data-bind]')).find((control) => control.dataset.bind === typing.bind);
      if (!again) return false;
      again.focus({ preventScroll: true });
      if (typing.caret && typeof again.setSelectionRange === 'function') {
        try {
          again.setSelectionRange(typing.caret[0], typing.caret[1]);
        } catch (_) {
          // An email field has no caret to set; the focus is what matters.
        }
      }
      return true;
    }

    function render() {
      if (disposed || closed) return;
      const typing = state.fresh ? null : typingField(shownScreen());
      stash();
      container.setAttribute('aria-busy', String(state.busy));
      const body = make('main', 'sob-body');
      const current = state.model ? state.phase : 'machine';
      body.dataset.phase = current;
      body.dataset.sub = state.screen || (state.model ? state.sub : 'identity');
      let focusTarget;
      if (!state.model) {
        focusTarget = make('h2', 'sob-heading', state.readFailed ? TEXT.readFailed : TEXT.dialog);
        focusTarget.tabIndex = -1;
        body.appendChild(focusTarget);
        if (!state.readFailed) body.appendChild(make('p', 'sob-text', TEXT.reading));
        const failure = alert();
        if (failure) body.appendChild(failure);
        if (state.readFailed) {
          const bar = make('div', 'sob-actions');
          bar.appendChild(button(TEXT.retry, () => read(), { primary: true }));
          bar.appendChild(button(TEXT.close, later));
          body.appendChild(bar);
        }
      } else {
        if (!state.screen) {
          const screens = subs(state.phase, state.p);
          const code = state.phase === 'intelligence' ? state.sub : null;
          body.appendChild(counter('p', 'sob-step', TEXT.step, screens.indexOf(state.sub) + 1, screens.length, code));
        }
        focusTarget = heading();
        body.appendChild(focusTarget);
        if (!state.screen) body.appendChild(make('p', 'sob-text sob-local', TEXT.localOnly));
        screenBody(body);
        const failure = alert();
        if (failure) body.appendChild(failure);
        body.appendChild(footer());
      }
      shell.replaceChildren(header(current), phaseList(current), body);
      state.fresh = false;
      if (!refocus(typing, shownScreen())) {
        focusTarget.focus({ preventScroll: true });
      }
    }

    const OWN_ERRORS = new Set([
      TEXT.unsupported,
      TEXT.failed,
      TEXT.notCommitted,
      TEXT.profileUnsupported,
      TEXT.profileUnavailable,
      TEXT.pathHelp,
      TEXT.sourceNotFound,
    ]);

    // ---- Keys: kept inside the dialog ----

    function focusables() {
      return Array.from(
        container.querySelectorAll('button, input, select, textarea, a[href], [tabindex]:not([tabindex="-1"])'),
      ).filter((element) => !element.disabled && !element.closest('[hidden]'));
    }

    function onKey(event) {
      event.stopPropagation();
      if (event.type !== 'keydown' || event.key !== 'Tab') return;
      const list = focusables();
      if (list.length === 0) {
        event.preventDefault();
        return;
      }
      const at = list.indexOf(doc.activeElement);
      let next;
      if (event.shiftKey) next = at <= 0 ? list[list.length - 1] : list[at - 1];
      else next = at < 0 || at === list.length - 1 ? list[0] : list[at + 1];
      event.preventDefault();
      next.focus();
    }

    const KEY_EVENTS = ['keydown', 'keyup', 'keypress'];
    for (const type of KEY_EVENTS) container.addEventListener(type, onKey);

    container.replaceChildren(shell);
    container.setAttribute('role', 'dialog');
    container.setAttribute('aria-modal', 'true');
    container.setAttribute('aria-label', TEXT.dialog);
    container.hidden = false;
    render();
    const ready = read();

    function destroy() {
      if (disposed) return;
      close();
      disposed = true;
      stopTimer();
      for (const type of KEY_EVENTS) container.removeEventListener(type, onKey);
      container.replaceChildren();
      container.hidden = true;
    }

    return Object.freeze({ ready, whenIdle: () => queue, destroy });
  }

  const api = Object.freeze({
    SCHEMA,
    PHASES,
    PROVIDERS,
    mount,
    defaults,
    intelligenceSteps,
    subs,
    resumeSub,
    normalize,
    nextStep,
    previousStep,
    recommended,
    easyChoice,
    headingOf,
    freeId,
    removeSource,
    toggleActive,
    interestProblem,
    isLocalPath,
    settleRemaining,
    admitProfile,
  });
  root.SelkaOnboarding = api;
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
