// The routing panel: the one place where the owner sees the Manor's model route and
// chooses where conversation turns may go. It draws the route, the consent in force,
// the lease and guard facts and the recent Manor receipts; offers Once, This thread,
// Forever and Local / private, revoke, clear override and rotate; asks the owner for a
// choice when the composer needs one; and writes the one-line disclosure under the
// composer. Everything it shows comes from the page's routing client
// (native-routing.js), which it creates and publishes as `SelkaNativeRouteSession`.
//
// A choice kept in the panel's storage only says what to show and which local choice
// to make again after a restart; it never grants cloud consent.
(function (root) {
  'use strict';

  // The owner's own pointer: a trusted click with a click count (a script's click() is
  // not trusted, and a keyboard activation has no count).
  function ownerPointer(event) {
    return Boolean(event) && event.isTrusted === true && event.detail >= 1;
  }

  // ---- Values ----------------------------------------------------------------------

  const BRAINS = Object.freeze({
    QIM: Object.freeze({ badge: 'CX', name: 'Qim' }),
    SONNET_5_5: Object.freeze({ badge: 'CC', name: 'Sonnet 5.5' }),
  });
  const OPPOSITE = Object.freeze({ QIM: 'SONNET_5_5', SONNET_5_5: 'QIM' });
  const CHOICES = Object.freeze([
    ['ONCE', 'Once'],
    ['THIS_THREAD', 'This thread'],
    ['FOREVER', 'Forever'],
    ['LOCAL_PRIVATE', 'Local / private'],
  ]);
  const CONSENT_WORDS = Object.freeze({
    NONE: 'Ask every time',
    ONCE: 'Once · next send',
    THIS_THREAD: 'This thread',
    FOREVER: 'Forever',
    LOCAL_PRIVATE: 'Local / private',
    CONSENT_HOLD: 'Consent on hold',
  });
  const OPEN_KEY = 'selka.routing-panel.open';
  const PREFERENCE_KEY = 'selka.routing-panel.preference';
  const LOCAL_PRIVATE = 'LOCAL_PRIVATE';
  const NONE = 'NONE';
  // The body fades and folds upward, then the summary keeps its glow a little longer.
  const FOLD_MS = 450;
  const DECIDED_AFTER_FOLD_MS = 900;
  const THREAD_LIMIT = 256;

  const TEXT = Object.freeze({
    title: 'Selka · models and consent',
    chevron: '\u2304',
    unmeasured: 'Model route unmeasured',
    localSummary: 'Local / private · next send stays here',
    unavailable: 'Model route unavailable',
    mismatch: 'Model mismatch',
    handoff: 'Handoff unknown',
    configured: 'Configured model · ',
    waitingRoute: 'Waiting for verified Manor routing.',
    opposingHint: 'The Manor must verify the opposing route before switching.',
    threadHint: 'Open a conversation before allowing this thread.',
    cloudHint: 'The Manor must verify this route before cloud consent.',
    held: 'Your draft is held here. Choose where this turn may go.',
    retry: 'The model route changed. Review this route and choose permission again. Sending remains on hold.',
    routeChanged: 'This thread was allowed for a different model route. Choose again to allow this one.',
    leaseUnmeasured: 'Lease · UNMEASURED',
    noLease: 'No lease yet',
    lease: 'Lease · ',
    ends: ' · ends ',
    guardUnmeasured: 'Guard, Flash and hands · UNMEASURED',
    revoke: 'Revoke',
    cancelPending: 'Cancel pending consent',
    revokeAgain: 'Try revocation again',
    clear: 'Clear override',
    rotate: 'Rotate brain',
    switchTo: 'Switch to ',
    switchModel: 'Switch model',
    details: 'Route details',
    receipts: 'Recent Manor receipts',
    discloseLocal: 'Local / private · nothing leaves this machine',
    discloseHold: 'Routing is on hold · your draft stays here',
    discloseLeaves: 'This turn leaves the machine · ',
    discloseUnmeasured: 'Model route unmeasured · your draft stays here',
    choiceWaiting: 'A routing choice is already waiting.',
  });
  const SEPARATOR = ' · ';

  // ---- Pure parts ------------------------------------------------------------------

  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const own = (value, key) =>
    isObject(value) && Object.prototype.hasOwnProperty.call(value, key) ? value[key] : undefined;
  const isText = (value) => typeof value === 'string' && value !== '';
  const wordOf = (value) => CONSENT_WORDS[value] || CONSENT_WORDS.CONSENT_HOLD;
  const brainLabel = (brain) => `${BRAINS[brain].badge}${SEPARATOR}${BRAINS[brain].name}`;

  function opposite(brain) {
    return Object.prototype.hasOwnProperty.call(OPPOSITE, brain) ? OPPOSITE[brain] : null;
  }

  function isStableThread(value) {
    return typeof value === 'string' && value.length >= 1 && value.length <= THREAD_LIMIT && value !== 'current';
  }

  // What the drawing needs of the client's state.
  function derive(routing, state) {
    const manor = own(state, 'manor_state');
    const route = own(manor, 'active_route');
    const measured = own(state, 'manor_available') === true && routing.validRoute(route);
    const override = isText(own(state, 'next_send_override')) ? state.next_send_override : NONE;
    const standing = isText(own(state, 'current_consent')) ? state.current_consent : NONE;
    const leaseState = own(own(manor, 'lease'), 'state');
    const manorSound =
      own(manor, 'model_id_verified') === true &&
      own(manor, 'guard_state') === 'LIVE' &&
      leaseState !== 'STOPPED' &&
      leaseState !== 'HOLD';
    const settled = measured && own(state, 'status') === 'OK' && manorSound;
    const cloud = settled && own(state, 'cloud_choices_enabled') === true && own(state, 'consent_hold') !== true;
    const retry = settled && own(state, 'consent_retry_available') === true;
    const pending = isObject(own(state, 'pending_revocation')) ? state.pending_revocation : null;
    return {
      state,
      manor,
      route: measured ? route : null,
      measured,
      override,
      standing,
      chosen: override !== NONE ? override : standing,
      leaseState,
      cloud,
      retry,
      canChoose: cloud || retry,
      pending,
    };
  }

  // ---- The view ----------------------------------------------------------------------

  let current = null;

  function mount(host, options) {
    if (current) current.stop();
    const settings = options || {};
    const doc = settings.document || host.ownerDocument;
    const win = doc.defaultView || root;
    const routing = win.SelkaNativeRouting || root.SelkaNativeRouting;

    const panel = {
      busy: false,
      pending: null,
      notice: null,
      readNotice: null,
      noticeGeneration: 0,
      reading: null,
      readAsked: false,
      stopped: false,
      timers: new Set(),
    };

    function threadOnScreen() {
      try {
        const thread = typeof win.SelkaCurrentThread === 'function' ? win.SelkaCurrentThread() : 'current';
        return isStableThread(thread) ? thread : 'current';
      } catch {
        return 'current';
      }
    }

    const client = routing.create(settings.invoke, { thread: threadOnScreen });
    win.SelkaNativeRouteSession = client;

    // Our own sentences are page text; anything else a notice carries is the native
    // side's or the Manor's words, shown as they came.
    const clientLines = new Set([
      routing.failureInfo({}).notice,
      routing.failureInfo({ code: 'ROUTE_STALE' }).notice,
      routing.failureInfo({ code: 'TURN_ATTEMPT_CLOSED' }).notice,
      routing.failureInfo({ code: 'SEND_OUTCOME_UNKNOWN' }).notice,
    ]);
    const handoffLine = routing.turnEvidence({ dispatch_outcome_unknown: true }).notice;
    const OWN_CODES = new Set(['THREAD_CHANGED', 'CONSENT_ACK_MISMATCH']);
    const noticeOf = (text, code) => ({ text, own: clientLines.has(text) || OWN_CODES.has(code) });

    function storageGet(key) {
      try {
        return win.localStorage.getItem(key);
      } catch {
        return null;
      }
    }
    function storageSet(key, value) {
      try {
        win.localStorage.setItem(key, value);
      } catch {
        // The panel works with its defaults when storage refuses.
      }
    }
    function later(fn, ms) {
      const id = win.setTimeout(() => {
        panel.timers.delete(id);
        fn();
      }, ms);
      panel.timers.add(id);
    }
    const reducedMotion = () =>
      typeof win.matchMedia === 'function' && win.matchMedia('(prefers-reduced-motion: reduce)').matches;

    // ---- Building -----------------------------------------------------------------

    function make(tag, className, text) {
      const element = doc.createElement(tag);
      if (className) element.className = className;
      if (text !== undefined) element.textContent = text;
      return element;
    }
    function button(className, text, data) {
      const element = make('button', className, text);
      element.type = 'button';
      Object.assign(element.dataset, data || {});
      return element;
    }

    host.classList.add('routing-panel');
    host.dataset.role = 'SELKA';
    host.replaceChildren();
    const head = button('rp-head');
    const summary = make('span', 'rp-summary', TEXT.unmeasured);
    const chevron = make('span', 'rp-chevron', TEXT.chevron);
    chevron.setAttribute('aria-hidden', 'true');
    head.append(make('span', 'rp-title', TEXT.title), chevron, summary);
    const body = make('div', 'rp-body');
    const evidence = make('p', 'rp-held rp-evidence');
    evidence.setAttribute('role', 'status');
    const heldLine = make('p', 'rp-held');
    const models = make('div', 'rp-models');
    const brainButtons = Object.keys(BRAINS).map((brain) => button('rp-model', brainLabel(brain), { brain }));
    for (const item of brainButtons) item.setAttribute('data-i18n-skip', '');
    models.append(...brainButtons);
    const fact = make('p', 'rp-fact');
    const choices = make('div', 'rp-choices');
    const choiceButtons = CHOICES.map(([choice, label]) => button('rp-choice', label, { choice }));
    choices.append(...choiceButtons);
    const message = make('p', 'rp-message');
    message.setAttribute('role', 'status');
    const actions = make('div', 'rp-actions');
    const revokeButton = button('rp-reset', TEXT.revoke, { action: 'revoke' });
    const clearButton = button('rp-reset', TEXT.clear, { action: 'clear' });
    const rotateButton = button('rp-reset', TEXT.rotate, { action: 'rotate' });
    actions.append(revokeButton, clearButton, rotateButton);
    const facts = make('details', 'rp-facts');
    const leaseLine = make('p', 'rp-lease');
    const guardLine = make('p', 'rp-guard');
    facts.append(make('summary', '', TEXT.details), leaseLine, guardLine);
    const receipts = make('details', 'rp-receipts');
    const receiptList = make('div', 'rp-receipt-list');
    receipts.append(make('summary', '', TEXT.receipts), receiptList);
    body.append(evidence, heldLine, models, fact, choices, message, actions, facts, receipts);
    host.append(head, body);

    let disclosure = doc.getElementById('outbound-disclosure');
    if (!disclosure) {
      const composer = doc.getElementById('composer');
      if (composer) {
        disclosure = make('p', 'rp-composer-line');
        disclosure.id = 'outbound-disclosure';
        composer.append(disclosure);
      }
    }

    // ---- Writing ------------------------------------------------------------------

    function setText(element, text) {
      if (element.textContent !== text) element.textContent = text;
    }
    function setAttr(element, name, value) {
      if (value === null) {
        if (element.hasAttribute(name)) element.removeAttribute(name);
      } else if (element.getAttribute(name) !== value) element.setAttribute(name, value);
    }
    // A flag (hidden, disabled) written only when it changes: the panel is painted after
    // every poll, and an attribute written again to the value it has still counts as a
    // change of the page that the engine restyles.
    function setFlag(element, name, on) {
      const value = Boolean(on);
      if (element[name] !== value) element[name] = value;
    }
    // A line of several parts: [text, skip] pairs, skip for the Manor's words. Our
    // words stay lines of their own for the language layer.
    function writeParts(element, parts) {
      const key = JSON.stringify(parts);
      if (element.dataset.rpParts === key) return;
      element.dataset.rpParts = key;
      element.replaceChildren(
        ...parts.map(([text, skip]) => {
          const span = make('span', '', text);
          if (skip) span.setAttribute('data-i18n-skip', '');
          return span;
        }),
      );
    }
    function writeNotice(element, notice) {
      if (!notice) {
        writeParts(element, []);
        return;
      }
      writeParts(element, [[notice.text, !notice.own]]);
    }
    function evidenceParts(entry) {
      const parts = [];
      if (entry.evidence.handoffUnknown) parts.push([handoffLine, false]);
      if (entry.evidence.modelMismatch) {
        const mismatch = entry.evidence.handoffUnknown
          ? entry.evidence.notice.slice(handoffLine.length + 1)
          : entry.evidence.notice;
        if (parts.length > 0) parts.push([' ', false]);
        parts.push([mismatch, true]);
      }
      return parts;
    }

    // ---- Painting -----------------------------------------------------------------

    function paint() {
      if (panel.stopped) return;
      const d = derive(routing, client.state);
      const history = client.history;
      const newest = history.find((entry) => entry.evidence.notice !== '') || null;

      // 1. The evidence line.
      writeParts(evidence, newest ? evidenceParts(newest) : []);
      setFlag(evidence, 'hidden', newest === null);

      // 2. Host data.
      setAttr(host, 'data-brain', d.route ? d.route.brain : '');
      setAttr(host, 'data-state', panel.pending ? 'choice' : d.chosen.toLowerCase());

      // 3. The summary.
      let parts;
      if (d.override === LOCAL_PRIVATE) parts = [[TEXT.localSummary, false]];
      else if (d.measured)
        parts = [[brainLabel(d.route.brain), true], [SEPARATOR, false], [wordOf(d.chosen), false]];
      else parts = [[TEXT.unavailable, false]];
      const newestEvidence = history.length > 0 ? history[0].evidence : null;
      if (newestEvidence && newestEvidence.modelMismatch) parts.push([SEPARATOR, false], [TEXT.mismatch, false]);
      else if (newestEvidence && newestEvidence.handoffUnknown) parts.push([SEPARATOR, false], [TEXT.handoff, false]);
      writeParts(summary, parts);

      // 4. The configured model.
      writeParts(fact, d.measured ? [[TEXT.configured, false], [d.route.model_id, true]] : [[TEXT.waitingRoute, false]]);

      // 5. The brain buttons.
      for (const item of brainButtons) {
        const brain = item.dataset.brain;
        const active = d.measured && d.route.brain === brain;
        const reachable =
          active ||
          (d.cloud && own(d.manor, 'target_brain') === brain && own(d.manor, 'target_available') === true);
        setFlag(item, 'disabled', panel.busy || !d.measured || !reachable);
        setAttr(item, 'aria-pressed', String(active));
        setAttr(item, 'title', d.measured && !active && !reachable ? TEXT.opposingHint : null);
      }

      // 6. The choice buttons.
      const stable = isStableThread(threadOnScreen());
      for (const item of choiceButtons) {
        const choice = item.dataset.choice;
        const cloud = choice !== LOCAL_PRIVATE;
        setFlag(item, 'disabled', panel.busy || (cloud && !d.canChoose) || (choice === 'THIS_THREAD' && !stable));
        setAttr(item, 'aria-pressed', String(d.chosen === choice));
        let hint = null;
        if (choice === 'THIS_THREAD' && !stable) hint = TEXT.threadHint;
        else if (cloud && !d.canChoose) hint = TEXT.cloudHint;
        setAttr(item, 'title', hint);
      }

      // 7. The held line.
      setText(heldLine, panel.pending ? TEXT.held : '');
      setFlag(heldLine, 'hidden', !panel.pending);
      host.classList.toggle('needs-choice', Boolean(panel.pending));

      // 8. The message line.
      let shown = panel.notice || panel.readNotice;
      if (!shown && d.retry) shown = { text: TEXT.retry, own: true };
      else if (!shown && own(d.state, 'thread_consent') === 'ROUTE_CHANGED') shown = { text: TEXT.routeChanged, own: true };
      writeNotice(message, shown);

      // 9. The lease and guard lines.
      if (!d.measured) writeParts(leaseLine, [[TEXT.leaseUnmeasured, false]]);
      else if (d.leaseState === 'NONE') writeParts(leaseLine, [[TEXT.noLease, false]]);
      else {
        const deadline = own(own(d.manor, 'lease'), 'deadline_at_utc');
        const lease = [[TEXT.lease, false], [isText(d.leaseState) ? d.leaseState : 'UNMEASURED', true]];
        if (isText(deadline)) lease.push([TEXT.ends, false], [deadline, true]);
        writeParts(leaseLine, lease);
      }
      if (d.measured) {
        const word = (key) => String(own(d.manor, key));
        writeParts(guardLine, [
          [`Guard · ${word('guard_state')} · Flash ${word('flash_state')} · Hands ${word('hands_state')}`, true],
        ]);
      } else writeParts(guardLine, [[TEXT.guardUnmeasured, false]]);
      setAttr(guardLine, 'data-healthy', d.measured && own(d.manor, 'guard_state') === 'LIVE' ? 'true' : null);

      // 10. The actions.
      setFlag(revokeButton, 'hidden', !(d.pending || d.standing === 'FOREVER' || d.standing === 'THIS_THREAD'));
      let revokeLabel = TEXT.revoke;
      if (d.pending) revokeLabel = own(d.pending, 'reason') === 'GRANT_PENDING' ? TEXT.cancelPending : TEXT.revokeAgain;
      setText(revokeButton, revokeLabel);
      setFlag(revokeButton, 'disabled', panel.busy || (!d.measured && !d.pending));
      setFlag(clearButton, 'hidden', d.override === NONE);
      setFlag(clearButton, 'disabled', panel.busy);
      const target = own(d.manor, 'target_brain');
      writeParts(
        rotateButton,
        BRAINS[target] ? [[TEXT.switchTo, false], [brainLabel(target), true]] : [[TEXT.switchModel, false]],
      );
      setFlag(rotateButton, 'disabled', panel.busy || !d.cloud || own(d.manor, 'target_available') !== true);

      // 11. The receipts.
      paintReceipts(history);

      // 12. The disclosure under the composer.
      if (disclosure) {
        let line;
        if (d.override === LOCAL_PRIVATE) line = [[TEXT.discloseLocal, false]];
        else if (!d.measured) line = [[TEXT.discloseUnmeasured, false]];
        else if (!d.cloud) line = [[TEXT.discloseHold, false]];
        else line = [[TEXT.discloseLeaves, false], [d.route.model_id, true], [SEPARATOR, false], [wordOf(d.chosen), false]];
        writeParts(disclosure, line);
      }
    }

    function paintReceipts(history) {
      const key = JSON.stringify(history);
      if (receiptList.dataset.rpHistory === key) return;
      receiptList.dataset.rpHistory = key;
      receiptList.replaceChildren(
        ...history.map((entry) => {
          const item = make('div', 'rp-receipt');
          const headLine = make('p', 'rp-receipt-head', isText(entry.turn_id) ? `${entry.status}${SEPARATOR}${entry.turn_id}` : entry.status);
          headLine.setAttribute('data-i18n-skip', '');
          item.append(headLine);
          if (entry.evidence.notice) {
            const note = make('p', 'rp-receipt-note');
            writeParts(note, evidenceParts(entry));
            item.append(note);
          }
          for (const receipt of entry.receipts) {
            const line = make(
              'p',
              'rp-receipt-line',
              `${String(own(receipt, 'receipt_type'))} · journal ${String(own(receipt, 'journal_seq'))} · ${String(own(receipt, 'receipt_id'))}`,
            );
            line.setAttribute('data-i18n-skip', '');
            item.append(line);
          }
          return item;
        }),
      );
    }

    // ---- Opening and folding --------------------------------------------------------

    function setOpen(open, remember) {
      if (panel.stopped) return;
      const value = Boolean(open);
      host.dataset.open = String(value);
      head.setAttribute('aria-expanded', String(value));
      body.hidden = !value;
      body.classList.remove('rp-folding');
      if (remember !== false) storageSet(OPEN_KEY, value ? '1' : '0');
    }

    // After a choice: the body fades and folds upward, then hides; the summary glows once.
    function foldAfterChoice() {
      storageSet(OPEN_KEY, '0');
      if (reducedMotion() || body.hidden) {
        setOpen(false, false);
        return;
      }
      body.classList.add('rp-folding');
      host.classList.add('rp-decided');
      later(() => {
        setOpen(false, false);
        later(() => host.classList.remove('rp-decided'), DECIDED_AFTER_FOLD_MS);
      }, FOLD_MS);
    }

    // ---- Reading and acting -------------------------------------------------------

    function refresh(options) {
      if (panel.stopped) return Promise.resolve(null);
      const force = own(options, 'force') === true;
      if (!force && panel.busy) {
        panel.readAsked = true;
        return Promise.resolve(client.state);
      }
      if (!force && panel.reading) return panel.reading;
      if (force) panel.readAsked = false;
      panel.noticeGeneration += 1;
      const generation = panel.noticeGeneration;
      const reading = client
        .refresh({ force })
        .then(
          (state) => {
            if (generation === panel.noticeGeneration) panel.readNotice = null;
            return state;
          },
          (error) => {
            if (generation === panel.noticeGeneration) panel.readNotice = noticeOf(error.message, error.code);
            return null;
          },
        )
        .then((state) => {
          if (panel.reading === reading) panel.reading = null;
          paint();
          return state;
        });
      panel.reading = reading;
      return reading;
    }

    // One owner action at a time. Answers the reply, or nothing when the action did
    // not run or failed.
    async function act(run, readAfterFailure) {
      if (panel.busy || panel.stopped) return undefined;
      panel.busy = true;
      panel.noticeGeneration += 1;
      panel.notice = null;
      panel.readNotice = null;
      paint();
      let reply;
      try {
        reply = await run();
        if (reply.status !== 'OK') {
          const info = routing.failureInfo(reply);
          panel.notice = noticeOf(info.notice, info.code);
          if (info.stale && readAfterFailure) refresh();
        }
      } catch (error) {
        reply = undefined;
        panel.notice = noticeOf(error.message, error.code);
        if (readAfterFailure) refresh();
      }
      panel.busy = false;
      if (panel.stopped) return undefined;
      paint();
      if (panel.readAsked) {
        panel.readAsked = false;
        refresh();
      }
      return reply;
    }

    function answerPending(value) {
      const pending = panel.pending;
      if (!pending) return;
      panel.pending = null;
      pending.resolve(value);
      paint();
    }

    async function choose(choice, options) {
      const d = derive(routing, client.state);
      const clearing = own(options, 'clear') === true;
      const reapplying = own(options, 'reapply') === true;
      // Clearing and the local choice made again at start name no route: neither sends.
      const route = clearing || reapplying ? null : d.route;
      const reply = await act(
        () => client.choose(choice, route, clearing ? { clear_override: true } : undefined),
        !clearing && choice !== LOCAL_PRIVATE,
      );
      if (!reply || reply.status !== 'OK') return;
      if (clearing) {
        storageSet(PREFERENCE_KEY, NONE);
        return;
      }
      if (reapplying) return;
      storageSet(PREFERENCE_KEY, choice);
      foldAfterChoice();
      answerPending(choice === LOCAL_PRIVATE ? null : true);
    }

    function revoke() {
      const d = derive(routing, client.state);
      const pending = d.pending;
      const given = (key) => {
        const value = own(pending, key);
        return value !== undefined && value !== null && value !== '' ? value : undefined;
      };
      const scope = given('scope') !== undefined ? given('scope') : d.standing;
      const route = given('expected_route') !== undefined ? given('expected_route') : d.route;
      return act(() => client.revoke(scope, route, given('thread_id')), true);
    }

    async function rotate(targetBrain) {
      const d = derive(routing, client.state);
      if (!BRAINS[targetBrain] || (d.route && d.route.brain === targetBrain)) return;
      const reply = await act(() => client.rotate(targetBrain), true);
      if (reply && reply.status === 'OK') refresh();
    }

    // ---- Events -------------------------------------------------------------------

    // Only the owner's own pointer acts: a script's click() and a key press do not.
    const byPointer = (event) => ownerPointer(event);
    const onPointer = (element, action) =>
      element.addEventListener('click', (event) => {
        if (panel.stopped || !byPointer(event) || element.disabled) return;
        action();
      });

    head.addEventListener('click', () => setOpen(body.hidden, true));
    for (const item of choiceButtons) onPointer(item, () => choose(item.dataset.choice));
    for (const item of brainButtons) onPointer(item, () => rotate(item.dataset.brain));
    onPointer(revokeButton, revoke);
    onPointer(clearButton, () => {
      const d = derive(routing, client.state);
      choose(d.override === 'ONCE' ? 'ONCE' : LOCAL_PRIVATE, { clear: true });
    });
    onPointer(rotateButton, () => rotate(own(derive(routing, client.state).manor, 'target_brain')));

    const unsubscribe = client.subscribe((state, reply) => {
      paint();
      const detail = { state, manor_receipts: reply && Array.isArray(reply.manor_receipts) ? reply.manor_receipts : [] };
      doc.dispatchEvent(new win.CustomEvent('selka:routing', { detail }));
    });
    const onThread = () => refresh({ force: true });
    const onKey = (event) => {
      if (event.key === 'Escape' && panel.pending) answerPending(null);
    };
    doc.addEventListener('selka:thread', onThread);
    doc.addEventListener('keydown', onKey);

    function requestChoice() {
      if (panel.stopped) return Promise.resolve(null);
      if (panel.pending) return Promise.reject(new Error(TEXT.choiceWaiting));
      return new Promise((resolve) => {
        panel.pending = { resolve };
        setOpen(true, false);
        paint();
        if (typeof host.scrollIntoView === 'function') host.scrollIntoView({ block: 'nearest' });
        head.focus();
      });
    }

    function stop() {
      if (panel.stopped) return;
      unsubscribe();
      doc.removeEventListener('selka:thread', onThread);
      doc.removeEventListener('keydown', onKey);
      for (const id of panel.timers) win.clearTimeout(id);
      panel.timers.clear();
      answerPending(null);
      panel.stopped = true;
    }

    const instance = Object.freeze({
      refresh,
      requestChoice,
      setOpen: (open) => setOpen(open, true),
      render: paint,
      stop,
      get stopped() {
        return panel.stopped;
      },
    });
    current = instance;

    setOpen(storageGet(OPEN_KEY) === '1', false);
    paint();
    refresh().then(() => {
      if (panel.stopped || storageGet(PREFERENCE_KEY) !== LOCAL_PRIVATE) return;
      if (own(client.state, 'next_send_override') === LOCAL_PRIVATE) return;
      choose(LOCAL_PRIVATE, { reapply: true });
    });
    return instance;
  }

  const forward =
    (name) =>
    (...args) =>
      current && !current.stopped ? current[name](...args) : undefined;

  const SelkaRoutingPanel = Object.freeze({
    mount,
    mounted: () => current !== null && !current.stopped,
    refresh: forward('refresh'),
    requestChoice: forward('requestChoice'),
    setOpen: forward('setOpen'),
    render: forward('render'),
    opposite,
  });

  if (root) root.SelkaRoutingPanel = SelkaRoutingPanel;
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') {
    module.exports = SelkaRoutingPanel;
  }
})(typeof window !== 'undefined' ? window : undefined);
