// The decision pane: the Manor's open proposals with their facts, the owner's "NOT NOW"
// with a note, and the history of decisions. Nothing here approves: in this edition an
// approval is held by the native side, so the only decision the pane sends is a refusal,
// and only for an action the native check would let through.
//
// The pure parts (the owner-key test, the note's length, the cards and the history) are
// members of the global and tested in node; the view reads them and writes text.
(function (root) {
  'use strict';

  // The owner's own pointer: a trusted click with a click count (a script's click() is
  // not trusted, and a keyboard activation has no count).
  function ownerPointer(event) {
    return Boolean(event) && event.isTrusted === true && event.detail >= 1;
  }

  // ---- Values ----------------------------------------------------------------------

  const QUEUE_SCHEMA = 'ormin.selka.desktop.open-proposals.v1';
  const ROUTING_SCHEMA = 'ormin.selka.rc-proposal.v1';
  const PLANNING_ONLY = 'PLANNING_ONLY';
  // The actions only the owner key may decide; the native decision refuses the same
  // seven, read the same way, so the pane never offers a decline that would be refused.
  const OWNER_KEY_WORDS = Object.freeze(['restore', 'unseal', 'grant', 'grants', 'resume', 'kill', 'cold']);
  // Counted in Unicode scalar values, like the native check.
  const NOTE_LIMIT = 280;
  const HISTORY_TYPES = new Set(['quarry.decision.committed', 'quarry.proposal.refused', 'desktop.route.consent']);
  const RESULT_TYPES = new Set(['quarry.receipt.committed', 'quarry.proposal.execution_failed']);
  const CREATED = 'quarry.proposal.created';
  const ROUTE_CONSENT = 'desktop.route.consent';

  const TEXT = Object.freeze({
    unavailable: 'The Manor decision queue is unavailable.',
    plans: 'PLANS RECORDED',
    needs: 'NEEDS YOUR DECISION',
    history: 'DECISION HISTORY',
    untitled: 'Selka needs your decision',
    notSpecified: 'Not specified',
    notSupplied: 'Not supplied by the Manor',
    fromManor: 'From your Manor · ',
    payloadDetails: 'Details',
    sha: ' · SHA-256 ',
    verifiedWhenSubmitted: 'verified when submitted',
    planRecorded: 'Plan recorded. Approval is unavailable. Nothing has run.',
    notOpen: 'Not open yet: this action is closed until its grant is promoted. Nothing can run, so there is nothing to approve.',
    dismiss: 'DISMISS',
    waiting: 'This action is waiting for its consent connection. You can decline it now.',
    noteLabel: 'Note for the record (optional)',
    notNow: 'NOT NOW',
    approved: 'APPROVED',
    notAccepted: 'The Manor did not accept this decision.',
    noteTooLong: 'Note is too long.',
    modelRoute: 'Model route',
    timeMissing: 'Time not supplied',
    noNote: 'No note',
    legacyHash: 'Legacy record: hash not recorded',
    foreverEnded: 'Forever consent ended.',
    foreverRecorded: 'Route consent recorded — always on this route.',
    routeRecorded: 'Route consent recorded. Turn results appear in the conversation.',
    awaiting: 'Awaiting result.',
    nothingRan: 'Nothing ran.',
  });

  // The facts of a card: its label and the payload members read in turn. The risk is a
  // fact of its own, in the needs rail's plain words: shown under "Undo" it read
  // "Undo · read_only", which says nothing about undoing.
  const FACTS = Object.freeze([
    ['Action', ['action']],
    ['Where', ['target']],
    ['Changes', ['changes', 'what_changes']],
    ['Expiry', ['expires_at', 'expiry']],
    ['Authority', ['authority_class']],
    ['Undo', ['undo', 'reversible']],
  ]);
  const RISK_LABEL = 'Risk';
  // `reversible` is a yes or no; its words, not "true" or "false".
  const REVERSIBLE_WORDS = Object.freeze({ true: 'Can be undone', false: 'Cannot be undone' });
  const REASON_LABEL = 'Selka\u2019s reason';
  const HISTORY_LABELS = Object.freeze({ time: 'Time', note: 'Note', digest: 'Payload SHA-256', result: 'Result' });

  // ---- Pure parts ------------------------------------------------------------------

  const own = (value, key) =>
    value !== null && typeof value === 'object' && Object.prototype.hasOwnProperty.call(value, key) ? value[key] : undefined;
  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const isText = (value) => typeof value === 'string' && value !== '';

  // Runs of ASCII letters, lower-cased by ASCII rules alone, each compared whole with the
  // seven words. Any other character ends a run, as a non-ASCII byte does natively:
  // "éresume" holds the run "resume".
  function needsOwnerKey(action) {
    if (typeof action !== 'string') return false;
    const runs = action.replace(/[A-Z]/g, (c) => c.toLowerCase()).match(/[a-z]+/g) || [];
    return runs.some((run) => OWNER_KEY_WORDS.includes(run));
  }

  function noteLength(text) {
    return typeof text === 'string' ? Array.from(text).length : 0;
  }

  function noteFits(text) {
    return noteLength(text) <= NOTE_LIMIT;
  }

  function isPlanningOnly(record) {
    const payload = own(record, 'payload');
    return (
      own(record, 'schema') === ROUTING_SCHEMA &&
      own(record, 'status') === PLANNING_ONLY &&
      own(payload, 'executable') === false &&
      own(payload, 'authority_class') === PLANNING_ONLY
    );
  }

  // A local dismissal names the proposal and what it proposed, so a proposal that comes
  // back with another payload under the same id shows again.
  function dismissKey(record) {
    const digest = own(record, 'payload_sha256');
    return JSON.stringify([own(record, 'proposal_id'), isText(digest) ? digest : own(record, 'payload') ?? null]);
  }

  function firstText(payload, keys, fallback) {
    for (const key of keys) {
      const value = own(payload, key);
      if (value === undefined || value === null || value === '') continue;
      return typeof value === 'string' ? value : JSON.stringify(value);
    }
    return fallback;
  }

  // The risk words the needs rail shows ("Read only", "Deletes or overwrites"); an
  // unknown risk is the Manor's own word.
  const needsRail = () =>
    root && root.SelkaNeedsRail ? root.SelkaNeedsRail : typeof require === 'function' ? require('./needs-rail.js') : null;

  // The facts as [label, value, value is the Manor's own text].
  function factsOf(payload) {
    const facts = FACTS.map(([label, keys]) => {
      const value = firstText(payload, keys, TEXT.notSpecified);
      if (label === 'Undo' && typeof own(payload, 'undo') !== 'string' && typeof own(payload, 'reversible') === 'boolean') {
        return [label, REVERSIBLE_WORDS[own(payload, 'reversible')], false];
      }
      return [label, value, value !== TEXT.notSpecified];
    });
    const risk = own(payload, 'risk');
    const given = typeof risk === 'string' && risk.trim() !== '';
    const rail = given ? needsRail() : null;
    if (rail) {
      const words = rail.riskWords(risk);
      facts.push([RISK_LABEL, words.label, words.hint === null]);
    } else {
      facts.push([RISK_LABEL, given ? risk : TEXT.notSpecified, given]);
    }
    return facts;
  }

  // What kind of card a record makes: "plan", "closed" (not open yet), or "declinable".
  function cardKind(record) {
    if (own(own(record, 'payload'), 'executable') !== false) return 'declinable';
    return isPlanningOnly(record) ? 'plan' : 'closed';
  }

  // The cards of a reply, in the Manor's order.
  function cardsOf(reply, dismissed) {
    const proposals = own(own(reply, 'queue'), 'proposals');
    if (!Array.isArray(proposals)) return [];
    return proposals.filter(
      (record) =>
        isText(own(record, 'proposal_id')) &&
        isObject(own(record, 'payload')) &&
        !needsOwnerKey(own(record.payload, 'action')) &&
        !(dismissed && dismissed.has(dismissKey(record))),
    );
  }

  function headingOf(cards) {
    return cards.length > 0 && cards.every(isPlanningOnly) ? TEXT.plans : TEXT.needs;
  }

  function cardView(record) {
    const payload = record.payload;
    const facts = factsOf(payload);
    const reason = firstText(payload, ['selka_reason', 'reason'], TEXT.notSupplied);
    facts.push([REASON_LABEL, reason, reason !== TEXT.notSupplied]);
    const digest = own(record, 'payload_sha256');
    return {
      id: record.proposal_id,
      kind: cardKind(record),
      title: firstText(payload, ['description', 'title'], TEXT.untitled),
      facts,
      payloadText: JSON.stringify(payload, null, 2),
      origin: record.proposal_id + TEXT.sha + (isText(digest) ? digest : TEXT.verifiedWhenSubmitted),
    };
  }

  function timeText(event) {
    const at = own(event, 'at');
    if (typeof at === 'number' && Number.isFinite(at)) {
      const date = new Date(at * 1000);
      if (!Number.isNaN(date.getTime())) {
        const pad = (n) => String(n).padStart(2, '0');
        return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())} ${pad(date.getHours())}:${pad(date.getMinutes())}`;
      }
    }
    for (const value of [at, own(event, 'ts')]) {
      if (value !== undefined && value !== null && value !== '') return typeof value === 'string' ? value : JSON.stringify(value);
    }
    return null;
  }

  // The history, newest first: every decision or route consent with its payload (its
  // own, else its proposal's) and the result of the same proposal.
  function historyOf(events) {
    const list = Array.isArray(events) ? events.filter(isObject) : [];
    const find = (types, id) => (isText(id) ? list.find((event) => types.has(event.type) && event.proposal_id === id) : undefined);
    const rows = [];
    for (const event of list) {
      if (!HISTORY_TYPES.has(event.type)) continue;
      const id = own(event, 'proposal_id');
      const created = find(new Set([CREATED]), id);
      let payload = own(event, 'payload');
      if (!isObject(payload)) payload = own(created, 'payload');
      if (!isObject(payload)) payload = {};
      const approved = own(event, 'decision') === 'approve' || own(event, 'approved') === true;
      const result = find(RESULT_TYPES, id) || null;
      const note = own(event, 'papa_note');
      const digest = own(event, 'payload_sha256');
      rows.push({
        verdict: approved ? TEXT.approved : TEXT.notNow,
        title: firstText(payload, ['description', 'action'], isText(id) ? id : TEXT.modelRoute),
        facts: factsOf(payload),
        time: timeText(event),
        note: isText(note) ? note : null,
        digest: isText(digest) ? digest : null,
        result: result ? JSON.stringify(result, null, 2) : resultWords(event, approved),
        resultIsRecord: result !== null,
      });
    }
    return rows.reverse();
  }

  function resultWords(event, approved) {
    if (event.type === ROUTE_CONSENT) {
      const forever = own(event, 'scope') === 'forever';
      if (forever && !approved) return TEXT.foreverEnded;
      if (forever) return TEXT.foreverRecorded;
      if (approved) return TEXT.routeRecorded;
      return TEXT.nothingRan;
    }
    return approved ? TEXT.awaiting : TEXT.nothingRan;
  }

  // ---- The view --------------------------------------------------------------------

  function mount({ document, invoke, host, onEvents } = {}) {
    if (!document || !host || typeof invoke !== 'function') return null;
    const win = document.defaultView || root;
    const state = {
      lastText: null,
      lastReply: null,
      cards: [],
      history: [],
      routeRows: 0,
      busy: false,
      revision: 0,
      dismissed: new Set(),
      forced: false,
      message: null,
      notes: new Map(), // proposal id → the note typed so far, kept across repaints
      errors: new Map(), // proposal id → the refusal shown on its card
    };

    const make = (tag, className, text, skip) => {
      const element = document.createElement(tag);
      if (className) element.className = className;
      if (text !== undefined && text !== null) element.textContent = text;
      if (skip) element.setAttribute('data-i18n-skip', '');
      return element;
    };

    function factList(facts) {
      const list = make('dl', 'ap-facts');
      for (const [label, value, manorText] of facts) {
        list.append(make('dt', null, label), make('dd', null, value, manorText));
      }
      return list;
    }

    function setVisible() {
      const shown = state.forced || state.cards.length > 0 || state.routeRows > 0;
      // Written only when it changes: the pane is refreshed after every poll.
      if (host.hidden !== !shown) host.hidden = !shown;
      document.body.classList.toggle('has-decisions', shown);
    }

    function cardElement(record) {
      const view = cardView(record);
      const card = make('article', `ap-card ap-card-${view.kind}`);
      card.dataset.proposalId = view.id;
      card.append(make('h3', 'ap-title', view.title, view.title !== TEXT.untitled), factList(view.facts));
      // The whole payload and the line naming its origin and digest stay one press
      // away, folded: the facts above are what the owner reads, and the card keeps its
      // note box and its button in reach without a scroll area of its own.
      const raw = make('details', 'ap-payload-details');
      const origin = make('p', 'ap-origin');
      origin.append(make('span', null, TEXT.fromManor.trim()), make('span', null, ' ' + view.origin, true));
      raw.append(make('summary', null, TEXT.payloadDetails), make('pre', 'ap-payload', view.payloadText, true), origin);
      card.append(raw);
      if (view.kind !== 'declinable') {
        card.append(make('p', 'ap-state', view.kind === 'plan' ? TEXT.planRecorded : TEXT.notOpen));
        const dismiss = make('button', 'ap-dismiss', TEXT.dismiss);
        dismiss.type = 'button';
        dismiss.addEventListener('click', () => {
          state.dismissed.add(dismissKey(record));
          state.lastText = null;
          showReply(state.lastReply);
        });
        card.append(dismiss);
        return card;
      }
      card.append(make('p', 'ap-state', TEXT.waiting));
      const label = make('label', 'ap-note-label', TEXT.noteLabel);
      const note = make('textarea', 'ap-note');
      note.rows = 2;
      note.value = state.notes.get(view.id) || '';
      note.addEventListener('input', () => state.notes.set(view.id, note.value));
      note.addEventListener('keydown', (event) => {
        if (event.key === 'Enter') event.preventDefault();
      });
      label.append(note);
      const button = make('button', 'ap-not-now', TEXT.notNow);
      button.type = 'button';
      button.addEventListener('click', (event) => decline(event, record, note, card));
      const shown = state.errors.get(view.id);
      const error = make('p', 'ap-error', shown ? shown.text : '', shown ? !shown.ours : false);
      error.setAttribute('role', 'status');
      card.append(label, button, error);
      return card;
    }

    function historyElement(row) {
      const item = make('li', 'ap-history-row');
      const head = make('p', 'ap-history-head');
      head.append(make('strong', null, row.verdict), make('span', null, ' · '), make('span', null, row.title, row.title !== TEXT.modelRoute));
      item.append(head, factList(row.facts));
      const meta = make('dl', 'ap-history-meta');
      meta.append(make('dt', null, HISTORY_LABELS.time), make('dd', null, row.time ?? TEXT.timeMissing, row.time !== null));
      meta.append(make('dt', null, HISTORY_LABELS.note), make('dd', null, row.note ?? TEXT.noNote, row.note !== null));
      meta.append(make('dt', null, HISTORY_LABELS.digest), make('dd', null, row.digest ?? TEXT.legacyHash, row.digest !== null));
      item.append(meta);
      item.append(make(row.resultIsRecord ? 'pre' : 'p', 'ap-result', row.result, row.resultIsRecord));
      return item;
    }

    function paint() {
      const parts = [];
      if (state.message) parts.push(make('p', 'ap-unavailable', state.message));
      if (state.cards.length > 0) {
        parts.push(make('h2', 'ap-heading', headingOf(state.cards)));
        const list = make('div', 'ap-cards');
        list.append(...state.cards.map(cardElement));
        parts.push(list);
      }
      if (state.history.length > 0) {
        parts.push(make('h2', 'ap-heading', TEXT.history));
        const list = make('ol', 'ap-history');
        list.append(...state.history.map(historyElement));
        parts.push(list);
      }
      host.replaceChildren(...parts);
      setVisible();
    }

    function showReply(reply) {
      const proposals = own(own(reply, 'queue'), 'proposals');
      if (!isObject(reply) || reply.ok !== true || !Array.isArray(proposals)) {
        state.lastText = null;
        state.lastReply = null;
        state.cards = [];
        state.history = [];
        state.routeRows = 0;
        state.message = TEXT.unavailable;
        paint();
        return;
      }
      let text;
      try {
        text = JSON.stringify(reply);
      } catch (error) {
        text = null;
      }
      if (text !== null && text === state.lastText) {
        setVisible();
        return;
      }
      state.forced = false;
      state.lastText = text;
      state.lastReply = reply;
      state.message = null;
      state.cards = cardsOf(reply, state.dismissed);
      const events = Array.isArray(reply.events) ? reply.events : [];
      state.history = historyOf(events);
      state.routeRows = events.filter((event) => own(event, 'type') === ROUTE_CONSENT).length;
      paint();
    }

    function beginRead() {
      state.revision += 1;
      return state.revision;
    }

    function update(reply, token) {
      if (token === undefined) token = beginRead();
      if (token !== state.revision || state.busy) return false;
      showReply(reply);
      if (typeof onEvents === 'function' && isObject(reply) && Array.isArray(reply.events)) {
        try {
          onEvents(reply.events);
        } catch (error) {
          if (win.console) win.console.error('approval events could not be handed on', error);
        }
      }
      return true;
    }

    async function read() {
      try {
        return await invoke('approval_state', {});
      } catch (error) {
        return null;
      }
    }

    async function refresh() {
      if (state.busy) return false;
      const token = beginRead();
      const reply = await read();
      return update(reply, token);
    }

    async function decline(event, record, note, card) {
      // Only the owner's own pointer acts: a script's click() is not trusted and a
      // keyboard activation has no click count.
      if (!ownerPointer(event) || state.busy) return;
      const id = record.proposal_id;
      const error = card.querySelector('.ap-error');
      const text = note.value;
      if (!noteFits(text)) {
        error.textContent = TEXT.noteTooLong;
        error.removeAttribute('data-i18n-skip');
        return;
      }
      state.busy = true;
      card.classList.add('is-busy');
      // Shown as unavailable while the decline is under way, so it is unavailable: no
      // press or focus reaches it (the page's press guard).
      if (event.currentTarget) event.currentTarget.setAttribute('aria-disabled', 'true');
      let reply;
      try {
        reply = await invoke('approval_decide', { proposal: record, approve: false, papaNote: text });
      } catch (failure) {
        reply = null;
      }
      state.busy = false;
      const ok = isObject(reply) && reply.ok === true;
      if (ok) {
        state.notes.delete(id);
        state.errors.delete(id);
      } else {
        const theirs = isObject(reply) && isText(reply.error);
        state.errors.set(id, { text: theirs ? reply.error : TEXT.notAccepted, ours: !theirs });
      }
      document.dispatchEvent(new win.CustomEvent('selka:decision', { detail: { proposal_id: id, ok } }));
      state.lastText = null;
      if (!(await refresh()) && isObject(state.lastReply)) showReply(state.lastReply);
    }

    // Finds the card by comparing ids, never through a selector built from one.
    function focusProposal(id) {
      state.forced = true;
      setVisible();
      const scroll = (element) => {
        if (element && typeof element.scrollIntoView === 'function') element.scrollIntoView({ block: 'start' });
      };
      const cardOf = () => Array.from(host.querySelectorAll('.ap-card')).find((card) => card.dataset.proposalId === id) || null;
      scroll(cardOf() || host);
      return refresh().then(() => {
        state.forced = true;
        setVisible();
        const card = cardOf();
        scroll(card || host);
        return card !== null;
      });
    }

    win.__focusProposal = focusProposal;
    refresh();
    return Object.freeze({ beginRead, update, refresh });
  }

  const SelkaApprovalPane = Object.freeze({
    QUEUE_SCHEMA,
    NOTE_LIMIT,
    OWNER_KEY_WORDS,
    TEXT,
    needsOwnerKey,
    noteLength,
    noteFits,
    isPlanningOnly,
    dismissKey,
    cardsOf,
    cardView,
    headingOf,
    historyOf,
    mount,
  });

  if (root) root.SelkaApprovalPane = SelkaApprovalPane;
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') {
    module.exports = SelkaApprovalPane;
  }
})(typeof window !== 'undefined' ? window : undefined);
