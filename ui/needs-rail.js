// The right rail's "Needs you": at most three of the Manor's open proposals, the verified
// count, an hour's snooze, and a short confirmation when a proposal closes, beside the
// "Coming up" and "Recent projects" rows. The rail approves nothing: its only action on
// a proposal is opening the Quarry approval window on it.
//
// The pure parts (ranks, risk words, the closing rows, what shows) are members of the
// global and tested in node; the view keeps one state object and writes text only.
(function (root) {
  'use strict';

  // ---- Values ----------------------------------------------------------------------

  const CLOSING_MS = 3000;
  const SNOOZE_MS = 60 * 60 * 1000;
  const CARDS_SHOWN = 3;
  const PRIORITY_RANKS = Object.freeze({ critical: 0, urgent: 1, high: 2 });
  const OTHER_RANK = 9;

  const RISKS = Object.freeze({
    read_only: ['Read only', 'Low risk'],
    readonly: ['Read only', 'Low risk'],
    local_mutation: ['Changes local files', 'Review'],
    mutation: ['Makes changes', 'Review'],
    service_control: ['Controls a service', 'Higher risk'],
    deployment: ['Deploys', 'Higher risk'],
    external_communication: ['Sends outside the Manor', 'Higher risk'],
    destructive: ['Deletes or overwrites', 'Highest risk'],
  });

  const OUTCOMES = Object.freeze({
    approved: 'Approved',
    done: 'Done',
    declined: 'Declined',
    replaced: 'Replaced',
    failed: "Didn't run",
  });

  const TEXT = Object.freeze({
    heading: 'Needs you',
    loading: 'Checking approvals…',
    unavailable: "Couldn't verify approvals.",
    allClear: 'Nothing needs your approval.',
    loadingKnown: 'Checking the approval queue. These came in through the conversation; the total is not verified yet.',
    unavailableKnown:
      "The approval queue didn't answer. These came in through the conversation; the total is not verified. The Quarry window has the full list.",
    untitled: 'Selka needs your approval',
    where: 'Approve or decline it in the Quarry window.',
    target: 'Where',
    action: 'Action',
    risk: 'Risk',
    riskMissing: 'Risk not stated',
    details: 'Details',
    queued: 'queued ',
    notNow: 'Not now',
    notNowHint: 'Hides this card here for an hour. Nothing is sent to the Manor; it stays open in Quarry and still counts.',
    review: 'Review in Quarry',
    opened: 'Opened in Quarry on this proposal — approve or decline it there.',
    openFailed: 'The Quarry approval window could not open.',
    more: 'more',
    showMore: 'Show more',
    showFewer: 'Show fewer',
    of: 'of',
    priority: 'Priority',
    upNext: 'Up next',
    hidden: 'hidden',
    hiddenTail: 'here for an hour — still open in Quarry',
    show: 'Show',
    nextUp: 'Next up',
    nextUpNote: 'More may appear here as Selka keeps working.',
    comingUp: 'Coming up',
    recent: 'Recent projects',
    noCommitments: 'No verified commitments.',
    noProjects: 'No verified projects.',
    viewActivity: 'View all activity',
    hideActivity: 'Hide activity',
    closed: 'Closed',
  });

  // ---- Pure parts ------------------------------------------------------------------

  const own = (value, key) =>
    value !== null && typeof value === 'object' && Object.prototype.hasOwnProperty.call(value, key) ? value[key] : undefined;
  const isText = (value) => typeof value === 'string' && value !== '';

  function idOf(proposal) {
    if (typeof proposal === 'string') return proposal;
    const id = own(proposal, 'proposal_id');
    if (isText(id)) return id;
    const other = own(proposal, 'id');
    return isText(other) ? other : null;
  }

  function payloadOf(proposal) {
    const payload = own(proposal, 'payload');
    return payload !== null && typeof payload === 'object' && !Array.isArray(payload) ? payload : {};
  }

  function rankOf(proposal) {
    const priority = own(payloadOf(proposal), 'priority');
    const key = typeof priority === 'string' ? priority.trim().toLowerCase() : '';
    return Object.prototype.hasOwnProperty.call(PRIORITY_RANKS, key) ? PRIORITY_RANKS[key] : OTHER_RANK;
  }

  // Equal ranks keep the Manor's order: the sort is stable.
  function byPriority(proposals) {
    return proposals.slice().sort((a, b) => rankOf(a) - rankOf(b));
  }

  // {label, hint or null}.
  function riskWords(value) {
    if (typeof value !== 'string' || value.trim() === '') return { label: TEXT.riskMissing, hint: null };
    const key = value.trim().toLowerCase().replace(/[\s-]+/g, '_');
    if (Object.prototype.hasOwnProperty.call(RISKS, key)) return { label: RISKS[key][0], hint: RISKS[key][1] };
    return { label: value, hint: null };
  }

  function outcomeLabel(outcome) {
    return Object.prototype.hasOwnProperty.call(OUTCOMES, outcome) ? OUTCOMES[outcome] : TEXT.closed;
  }

  function statusLine(status, proposals, emptyText) {
    if (proposals.length === 0) {
      if (status === 'loading') return TEXT.loading;
      if (status === 'ready') return isText(emptyText) ? emptyText : TEXT.allClear;
      return TEXT.unavailable;
    }
    if (status === 'loading') return TEXT.loadingKnown;
    if (status === 'ready') return null;
    return TEXT.unavailableKnown;
  }

  // What the rail shows of a model at `nowMs`, given the snoozes (id → until) and
  // whether more was asked for. Pure; the view paints it.
  function layout(model, { snoozes = new Map(), expanded = false, nowMs = 0 } = {}) {
    const status = model.status === 'loading' || model.status === 'ready' ? model.status : 'unavailable';
    const proposals = (Array.isArray(model.proposals) ? model.proposals : []).filter((p) => idOf(p) !== null);
    const verified = status === 'ready';
    const ordered = byPriority(proposals);
    const active = ordered.filter((p) => !((snoozes.get(idOf(p)) || 0) > nowMs));
    const snoozed = ordered.filter((p) => (snoozes.get(idOf(p)) || 0) > nowMs);
    const limit = expanded ? active.length : Math.min(active.length, CARDS_SHOWN);
    const cards = active.slice(0, limit).map((proposal, index) => {
      const priority = rankOf(proposal) < OTHER_RANK;
      return {
        id: idOf(proposal),
        proposal,
        position: verified && active.length > 1 ? [index + 1, active.length] : null,
        flag: priority ? TEXT.priority : index === 0 && active.length > 1 ? TEXT.upNext : null,
      };
    });
    const extra = active.length - CARDS_SHOWN;
    let more = null;
    if (expanded && active.length > CARDS_SHOWN) more = { kind: 'fewer' };
    else if (extra > 0) more = verified ? { kind: 'more', count: extra } : { kind: 'show-more' };
    const count = typeof model.count === 'number' && Number.isInteger(model.count) ? model.count : null;
    return {
      status,
      line: statusLine(status, proposals, model.emptyText),
      allClear: verified && proposals.length === 0,
      badge: verified && model.badgeVisible === true && count !== null && count > 0 ? count : null,
      cards,
      more,
      snoozed: snoozed.map(idOf),
    };
  }

  // ---- The view --------------------------------------------------------------------

  function mount({ rail, replaces = [], activity = null, formatTime, readOutcome, open, now, setTimeout: later } = {}) {
    if (!rail) return null;
    const document = rail.ownerDocument;
    const win = document.defaultView || root;
    const clock = typeof now === 'function' ? now : () => Date.now();
    const schedule = typeof later === 'function' ? later : (fn, ms) => win.setTimeout(fn, ms);
    const state = {
      model: null,
      painted: null,
      known: new Map(), // id → proposal, as last rendered
      closing: new Map(), // id → {proposal, label, until}
      snoozes: new Map(), // id → until (ms)
      expanded: false,
      showSnoozed: false,
      activityShown: false,
      opening: new Set(),
      notes: new Map(), // id → the note after "Review in Quarry"
    };

    for (const section of replaces) {
      if (!section) continue;
      section.hidden = true;
      section.setAttribute('data-nr-replaced', '');
    }
    if (activity) activity.hidden = true;
    rail.classList.add('nr');

    const make = (tag, className, text, skip) => {
      const element = document.createElement(tag);
      if (className) element.className = className;
      if (text !== undefined && text !== null) element.textContent = text;
      if (skip) element.setAttribute('data-i18n-skip', '');
      return element;
    };
    const button = (className, text, onClick) => {
      const element = make('button', className, text);
      element.type = 'button';
      element.addEventListener('click', onClick);
      return element;
    };
    // A number and its word, each its own text, so the word stays a line of its own.
    const counted = (className, ...parts) => {
      const element = make('span', className);
      parts.forEach((part, index) => {
        if (index > 0) element.append(' ');
        element.append(typeof part === 'number' ? make('span', 'nr-number', String(part), true) : make('span', null, part));
      });
      return element;
    };

    function outcomeOf(id) {
      try {
        return typeof readOutcome === 'function' ? readOutcome(id) : null;
      } catch (error) {
        return null;
      }
    }

    async function review(id) {
      if (state.opening.has(id) || typeof open !== 'function') return;
      state.opening.add(id);
      let ok = false;
      try {
        const reply = await open(id);
        ok = reply !== null && typeof reply === 'object' ? reply.ok !== false : reply !== false;
      } catch (error) {
        ok = false;
      }
      state.opening.delete(id);
      state.notes.set(id, ok ? TEXT.opened : TEXT.openFailed);
      paint();
    }

    function row(label, value, hint, skip) {
      const item = make('div', 'nr-row');
      item.append(make('span', 'nr-row-label', label), make('span', 'nr-row-value', value, skip));
      if (hint) item.append(make('span', 'nr-row-hint', hint));
      return item;
    }

    function cardElement(card) {
      const payload = payloadOf(card.proposal);
      const words = root.SelkaDirectiveWords;
      const element = make('article', 'nr-card');
      element.dataset.proposalId = card.id;
      const top = make('div', 'nr-card-top');
      if (card.flag) top.append(make('span', card.flag === TEXT.priority ? 'nr-flag nr-priority' : 'nr-flag', card.flag));
      if (card.position) top.append(counted('nr-position', card.position[0], TEXT.of, card.position[1]));
      if (top.childNodes.length > 0) element.append(top);
      const title = own(payload, 'description');
      element.append(make('h3', 'nr-title', isText(title) ? title : TEXT.untitled, isText(title)));
      element.append(make('p', 'nr-where', TEXT.where));
      if (isText(own(payload, 'target'))) {
        element.append(row(TEXT.target, words ? words.target(payload.target) : payload.target, null, true));
      }
      if (isText(own(payload, 'action'))) {
        const phrase = words ? words.action(payload.action) : payload.action;
        element.append(row(TEXT.action, phrase || payload.action, null, true));
      }
      const risk = riskWords(own(payload, 'risk'));
      element.append(row(TEXT.risk, risk.label, risk.hint, !Object.values(RISKS).some(([label]) => label === risk.label) && risk.label !== TEXT.riskMissing));
      const details = make('details', 'nr-details');
      details.append(make('summary', null, TEXT.details));
      const at = own(card.proposal, 'at');
      const when = typeof formatTime === 'function' && typeof at === 'number' ? formatTime(at) : '';
      if (isText(when)) {
        const queued = make('p', 'nr-queued');
        queued.append(make('span', null, TEXT.queued.trim()), ' ', make('span', null, when, true));
        details.append(queued);
      }
      const facts = make('dl', 'nr-payload');
      for (const [key, value] of Object.entries(payload)) {
        if (key === 'description') continue;
        facts.append(make('dt', null, key, true), make('dd', null, typeof value === 'string' ? value : JSON.stringify(value), true));
      }
      details.append(facts);
      element.append(details);
      const actions = make('div', 'nr-actions');
      const snooze = button('nr-not-now', TEXT.notNow, () => {
        state.snoozes.set(card.id, clock() + SNOOZE_MS);
        paint();
      });
      snooze.title = TEXT.notNowHint;
      const opener = button('nr-review', TEXT.review, () => review(card.id));
      if (state.opening.has(card.id)) opener.setAttribute('aria-busy', 'true');
      actions.append(snooze, opener);
      element.append(actions);
      const note = state.notes.get(card.id);
      if (note) element.append(make('p', 'nr-note', note));
      return element;
    }

    function listSection(title, items, emptyText) {
      const section = make('section', 'nr-list');
      const head = make('div', 'rail-heading');
      head.append(make('span', null, title));
      if (Array.isArray(items)) head.append(make('span', 'count', String(items.length), true));
      section.append(head);
      const list = make('div', 'rail-snapshot-list');
      if (Array.isArray(items) && items.length > 0) {
        for (const item of items) {
          const entry = make('div', 'compact-item');
          entry.append(make('strong', null, String(own(item, 'title') ?? ''), true));
          if (isText(own(item, 'meta'))) entry.append(make('small', null, item.meta, true));
          list.append(entry);
        }
      } else {
        list.append(make('p', 'rail-empty', emptyText));
      }
      section.append(list);
      return section;
    }

    function paintKey(view) {
      try {
        return JSON.stringify([
          view,
          Array.from(state.closing, ([id, closing]) => [id, closing.label]),
          Array.from(state.notes),
          Array.from(state.opening),
          state.activityShown,
          state.model.working === true,
          state.model.emptyText,
          state.model.comingUp,
          state.model.recentWork,
        ]);
      } catch (error) {
        return null;
      }
    }

    function paint() {
      if (state.model === null) return;
      const nowMs = clock();
      for (const [id, until] of state.snoozes) if (until <= nowMs) state.snoozes.delete(id);
      const view = layout(state.model, { snoozes: state.snoozes, expanded: state.expanded, nowMs });
      // A render of what is already shown leaves the rail alone, so an open "Details" or
      // the focused button survives the next poll.
      const key = paintKey(view);
      if (key !== null && key === state.painted) return;
      state.painted = key;
      const parts = [];
      const head = make('div', 'rail-heading');
      head.append(make('span', null, TEXT.heading));
      if (view.badge !== null) head.append(make('span', 'count nr-badge', String(view.badge), true));
      parts.push(head);
      if (view.line) {
        const line = make('p', view.allClear ? 'rail-empty nr-all-clear' : 'rail-empty nr-status', view.line);
        if (view.allClear && isText(state.model.emptyText)) line.setAttribute('data-i18n-skip', '');
        parts.push(line);
      }
      const list = make('div', 'proposal-list nr-cards');
      for (const [id, closing] of state.closing) {
        const item = make('div', 'nr-closing');
        item.dataset.proposalId = id;
        const title = own(payloadOf(closing.proposal), 'description');
        item.append(make('span', 'nr-closing-title', isText(title) ? title : TEXT.untitled, isText(title)));
        item.append(make('strong', 'nr-closing-outcome', closing.label));
        list.append(item);
      }
      list.append(...view.cards.map(cardElement));
      parts.push(list);
      if (view.more) {
        const more =
          view.more.kind === 'more'
            ? button('nr-more', '', () => {
                state.expanded = true;
                paint();
              })
            : button('nr-more', view.more.kind === 'fewer' ? TEXT.showFewer : TEXT.showMore, () => {
                state.expanded = view.more.kind !== 'fewer';
                paint();
              });
        if (view.more.kind === 'more') more.append(make('span', null, `+${view.more.count}`, true), ' ', make('span', null, TEXT.more));
        parts.push(more);
      }
      if (view.snoozed.length > 0) {
        const fold = make('div', 'nr-fold');
        const words = counted('nr-fold-count', view.snoozed.length, TEXT.hidden);
        words.append(' ', make('span', null, TEXT.hiddenTail));
        fold.append(
          words,
          button('nr-show', TEXT.show, () => {
            for (const id of view.snoozed) state.snoozes.delete(id);
            paint();
          }),
        );
        parts.push(fold);
      }
      if (state.model.working === true) {
        const next = make('div', 'nr-next-up');
        next.append(make('strong', null, TEXT.nextUp), make('p', null, TEXT.nextUpNote));
        parts.push(next);
      }
      parts.push(listSection(TEXT.comingUp, state.model.comingUp, TEXT.noCommitments));
      parts.push(listSection(TEXT.recent, state.model.recentWork, TEXT.noProjects));
      if (activity) {
        parts.push(
          button('nr-activity', state.activityShown ? TEXT.hideActivity : TEXT.viewActivity, () => {
            state.activityShown = !state.activityShown;
            activity.hidden = !state.activityShown;
            activity.toggleAttribute('data-nr-replaced', !state.activityShown);
            if ('open' in activity) activity.open = state.activityShown;
            paint();
          }),
        );
      }
      rail.dataset.needsStatus = view.status;
      rail.classList.toggle('is-open', view.cards.length > 0 || view.snoozed.length > 0);
      rail.classList.toggle('is-clear', view.allClear);
      rail.classList.toggle('is-unknown', !view.allClear && view.cards.length === 0 && view.snoozed.length === 0);
      rail.replaceChildren(...parts);
    }

    // Proposals that left the list since the last render close for a few seconds with
    // their outcome; snoozes of proposals that left end with them.
    function render(model) {
      const proposals = Array.isArray(model && model.proposals) ? model.proposals : [];
      const present = new Map(proposals.map((proposal) => [idOf(proposal), proposal]).filter(([id]) => id !== null));
      const nowMs = clock();
      // Only a verified list tells that a proposal left: an unverified one holds just
      // what the conversation delivered, and a missing queue closes nothing.
      const verified = model && model.status === 'ready';
      for (const [id, proposal] of verified ? state.known : []) {
        if (present.has(id) || state.closing.has(id)) continue;
        const entry = { proposal, label: outcomeLabel(outcomeOf(id)), until: nowMs + CLOSING_MS };
        state.closing.set(id, entry);
        schedule(() => {
          if (state.closing.get(id) !== entry) return;
          state.closing.delete(id);
          paint();
        }, CLOSING_MS);
      }
      for (const id of present.keys()) state.closing.delete(id);
      if (verified) {
        for (const id of Array.from(state.snoozes.keys())) if (!present.has(id)) state.snoozes.delete(id);
        state.known = present;
      } else {
        for (const [id, proposal] of present) state.known.set(id, proposal);
      }
      state.model = Object.assign({}, model, { proposals });
      paint();
    }

    return Object.freeze({ render });
  }

  const SelkaNeedsRail = Object.freeze({
    CLOSING_MS,
    SNOOZE_MS,
    CARDS_SHOWN,
    TEXT,
    rankOf,
    byPriority,
    riskWords,
    outcomeLabel,
    layout,
    mount,
  });

  if (root) root.SelkaNeedsRail = SelkaNeedsRail;
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') {
    module.exports = SelkaNeedsRail;
  }
})(typeof window !== 'undefined' ? window : undefined);
