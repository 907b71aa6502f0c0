// The work trace dock on the conversation: the receipted work trace as a chip at the
// conversation's edge (a tile or a mini chip when room is short) that opens into a
// layer of lines. Lines can be filtered by text and tag, copied one by one, collected by
// a sweep, dragged into the composer, and copied whole or as receipts. It fills the
// composer at most: nothing here sends, routes or runs anything, and the only command
// it reaches is the controller's Quarry opener.
//
// The pure parts (room, filter, waiting, notes) are members of the global and tested in
// node; `mount` builds the view on the conversation.
(function (root) {
  'use strict';

  // The dock's room is a quarter of the conversation's width: a full chip needs 240
  // px of it, a tile takes what there is between 132 and 196 px, and below that only a
  // mini chip fits.
  const CHIP_ROOM_PX = 240;
  const TILE_MIN_PX = 132;
  const TILE_MAX_PX = 196;
  const ROOM_SHARE = 0.25;
  const CLOCK_TICK_MS = 250;
  const NOTICE_MS = 1800;
  const FLASH_MS = 900;
  const WAIT_TAGS = new Set(['WAIT', 'HOLD', 'APPROVAL']);
  const TEXT = Object.freeze({
    title: 'Work trace',
    open: 'Open work trace',
    close: 'Close work trace',
    filter: 'Filter trace lines',
    allTags: 'All tags',
    note: 'Committed events only · full technical detail stays in Quarry',
    none: 'Nothing collected',
    one: '1 line collected',
    many: '{n} lines collected',
    copyTrace: 'Copy trace',
    copyReceipts: 'Copy receipts',
    paste: 'Paste to Selka',
    quarry: 'Quarry',
    unavailable: 'Unavailable',
    lineCopied: 'Line copied',
    copyFailed: 'Copy failed',
    batchCopied: 'Batch copied',
    traceCopied: 'Whole trace copied',
    receiptsCopied: 'Receipts copied',
  });

  // ---- Pure parts ------------------------------------------------------------------

  // 'chip', 'tile' or 'mini' for a conversation width, with the tile's width.
  function roomOf(conversationWidth) {
    const room = Number.isFinite(conversationWidth) && conversationWidth > 0 ? conversationWidth * ROOM_SHARE : 0;
    if (room >= CHIP_ROOM_PX) return { kind: 'chip', width: null };
    if (room >= TILE_MIN_PX) return { kind: 'tile', width: Math.min(TILE_MAX_PX, Math.floor(room)) };
    return { kind: 'mini', width: null };
  }

  function isWaiting(line) {
    return Boolean(line) && WAIT_TAGS.has(String(line.tag).toUpperCase());
  }

  // The trace's lines in order, each with its group id.
  function linesOf(trace) {
    const groups = trace && Array.isArray(trace.groups) ? trace.groups : [];
    const lines = [];
    for (const group of groups) for (const line of group.lines || []) lines.push({ groupId: group.id, line });
    return lines;
  }

  // The lines a text and a tag leave: the text matched without case against the line's
  // text, tag and time; the tag exactly.
  function filterLines(trace, text, tag) {
    const needle = typeof text === 'string' ? text.trim().toLowerCase() : '';
    return linesOf(trace).filter(({ line }) => {
      if (typeof tag === 'string' && tag !== '' && line.tag !== tag) return false;
      if (needle === '') return true;
      return [line.text, line.tag, line.timeLabel].some((part) => String(part || '').toLowerCase().includes(needle));
    });
  }

  function tagsOf(trace) {
    return Array.from(new Set(linesOf(trace).map(({ line }) => line.tag))).sort();
  }

  function waitingCount(trace) {
    return linesOf(trace).filter(({ line }) => isWaiting(line)).length;
  }

  // The collection note: its page line, and the count it carries (null for none).
  function collectedNote(count) {
    if (count === 0) return { line: TEXT.none, count: null };
    if (count === 1) return { line: TEXT.one, count: null };
    return { line: TEXT.many, count };
  }

  function clockText(seconds) {
    const whole = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
    return `${String(Math.floor(whole / 60)).padStart(2, '0')}:${String(whole % 60).padStart(2, '0')}`;
  }

  // ---- The view ------------------------------------------------------------------------

  function mount(conversation, options = {}) {
    if (!conversation) return null;
    const doc = conversation.ownerDocument;
    const view = doc.defaultView || root;
    const ui = options.model || view.OrminSelkaUI;
    const input = options.input || null;
    const composer = options.composer || null;
    const now = typeof options.now === 'function' ? options.now : () => Date.now();
    const setTimer = options.setInterval || view.setInterval.bind(view);
    const clearTimer = options.clearInterval || view.clearInterval.bind(view);
    const setLater = options.setTimeout || view.setTimeout.bind(view);
    const open = typeof options.open === 'function' ? options.open : null;
    const writeClipboard =
      typeof options.writeText === 'function'
        ? options.writeText
        : (text) => view.navigator.clipboard.writeText(text);
    const translate = (line) => (view.SelkaI18n && typeof view.SelkaI18n.t === 'function' ? view.SelkaI18n.t(line) : line);
    // The latest step's title: the hub model's own words for a step in the chosen
    // language (the list the Today activity keeps), the work's own words as they are.
    const shownTitle = (title) => {
      const activity = view.SelkaTodayActivity;
      const text = typeof title === 'string' ? title : '';
      return activity && typeof activity.stepTitle === 'function' ? activity.stepTitle(text, translate) : text;
    };
    const listeners = [];
    const listen = (target, type, handler, capture) => {
      target.addEventListener(type, handler, capture);
      listeners.push(() => target.removeEventListener(type, handler, capture));
    };

    const state = {
      trace: null,
      receivedAt: 0,
      expanded: false,
      text: '',
      tag: '',
      collected: [],
      sweep: null,
      swept: false,
      dragging: false,
      clock: null,
      key: null,
    };

    const make = (tag, className, text) => {
      const element = doc.createElement(tag);
      if (className) element.className = className;
      if (text !== undefined) element.textContent = text;
      return element;
    };

    const dock = make('div', 'td-dock');
    dock.hidden = true;
    dock.setAttribute('data-trace-dock', '');
    const chip = make('button', 'td-chip');
    chip.type = 'button';
    chip.setAttribute('aria-expanded', 'false');
    chip.setAttribute('aria-label', TEXT.open);
    const chipTitle = make('span', 'td-chip-title');
    chipTitle.setAttribute('data-i18n-skip', '');
    const chipWait = make('span', 'td-chip-wait');
    chipWait.setAttribute('data-i18n-skip', '');
    chipWait.hidden = true;
    const chipClock = make('time', 'td-chip-clock');
    chipClock.setAttribute('data-i18n-skip', '');
    const chipExpand = make('span', 'td-chip-expand', '▴');
    chipExpand.setAttribute('aria-hidden', 'true');
    chip.append(chipTitle, chipWait, chipClock, chipExpand);

    const layer = make('section', 'td-layer');
    layer.hidden = true;
    layer.setAttribute('role', 'dialog');
    layer.setAttribute('aria-modal', 'false');
    layer.setAttribute('aria-label', TEXT.title);
    const head = make('header', 'td-head');
    const heading = make('h2', 'td-heading', TEXT.title);
    const closeButton = make('button', 'td-close', '×');
    closeButton.type = 'button';
    closeButton.setAttribute('aria-label', TEXT.close);
    head.append(heading, closeButton);
    const tools = make('div', 'td-tools');
    const filter = make('input', 'td-filter');
    filter.type = 'search';
    filter.setAttribute('aria-label', TEXT.filter);
    const tagSelect = make('select', 'td-tag-filter td-secondary');
    tagSelect.setAttribute('aria-label', TEXT.allTags);
    const copyTrace = make('button', 'td-copy-trace', TEXT.copyTrace);
    copyTrace.type = 'button';
    const copyReceipts = make('button', 'td-copy-receipts td-secondary', TEXT.copyReceipts);
    copyReceipts.type = 'button';
    const paste = make('button', 'td-paste', TEXT.paste);
    paste.type = 'button';
    tools.append(filter, tagSelect, copyTrace, copyReceipts, paste);
    const note = make('p', 'td-note td-hint', TEXT.note);
    const collected = make('p', 'td-collected');
    const notice = make('p', 'td-notice');
    notice.setAttribute('role', 'status');
    notice.hidden = true;
    const list = make('ol', 'td-lines');
    layer.append(head, tools, note, collected, notice, list);
    dock.append(chip, layer);
    conversation.append(dock);

    // ---- Painting --------------------------------------------------------------------

    function elapsedNow() {
      const trace = state.trace;
      if (!trace) return 0;
      const base = Number.isFinite(trace.elapsedSeconds) ? trace.elapsedSeconds : 0;
      return trace.active ? base + Math.max(0, now() - state.receivedAt) / 1000 : base;
    }

    function paintClock() {
      const text = clockText(elapsedNow());
      if (chipClock.textContent !== text) chipClock.textContent = text;
    }

    function runClock(active) {
      if (active && state.clock === null) state.clock = setTimer(paintClock, CLOCK_TICK_MS);
      if (!active && state.clock !== null) {
        clearTimer(state.clock);
        state.clock = null;
      }
    }

    function paintRoom() {
      const width = conversation.offsetWidth;
      const room = roomOf(width);
      if (dock.dataset.room !== room.kind) dock.dataset.room = room.kind;
      const wanted = room.width === null ? '' : `${room.width}px`;
      if (dock.style.getPropertyValue('--td-tile-width') !== wanted) {
        if (wanted === '') dock.style.removeProperty('--td-tile-width');
        else dock.style.setProperty('--td-tile-width', wanted);
      }
    }

    function paintCollected() {
      const { line, count } = collectedNote(state.collected.length);
      // A count sits inside the words: the words are looked up here and the layer leaves
      // the composed line alone.
      const text = count === null ? line : translate(line).replace('{n}', String(count));
      collected.textContent = text;
      if (count === null) collected.removeAttribute('data-i18n-skip');
      else collected.setAttribute('data-i18n-skip', '');
      // "Nothing collected" over a list of lines reads as if the list were empty: the
      // note shows a collection, or stands alone when no line is listed.
      collected.hidden = count === null && list.childElementCount > 0;
    }

    function lineElement({ groupId, line }) {
      const item = make('li', 'td-line');
      item.dataset.lineId = line.id;
      item.dataset.groupId = groupId;
      item.dataset.tag = line.tag;
      if (isWaiting(line)) item.classList.add('td-waiting');
      const isCollected = state.collected.includes(line.id);
      if (isCollected) {
        item.classList.add('td-collected-line');
        item.setAttribute('aria-selected', 'true');
        item.draggable = true;
      }
      const tag = make('span', 'td-tag', line.tag);
      tag.setAttribute('data-i18n-skip', '');
      const time = make('time', 'td-time', line.timeLabel || '');
      time.setAttribute('data-i18n-skip', '');
      const text = make('span', 'td-text', line.text);
      text.setAttribute('data-i18n-skip', '');
      item.append(tag, time, text);
      if (line.operationId !== null && line.operationId !== undefined && open) {
        const quarry = make('button', 'td-quarry', TEXT.quarry);
        quarry.type = 'button';
        quarry.dataset.proposalId = line.proposalId || '';
        item.append(quarry);
      }
      return item;
    }

    function paintLayer() {
      const trace = state.trace;
      const tags = tagsOf(trace);
      if (!tags.includes(state.tag)) state.tag = '';
      const options = [make('option', null, TEXT.allTags)].concat(
        tags.map((tag) => {
          const option = make('option', null, tag);
          option.setAttribute('data-i18n-skip', '');
          option.value = tag;
          return option;
        }),
      );
      options[0].value = '';
      const key = JSON.stringify([tags, state.tag, state.text, state.collected, trace ? trace.groups : null]);
      if (key === state.key) return;
      state.key = key;
      tagSelect.replaceChildren(...options);
      tagSelect.value = state.tag;
      list.replaceChildren(...filterLines(trace, state.text, state.tag).map(lineElement));
      copyReceipts.disabled = !trace || trace.receiptIds.length === 0;
      paintCollected();
    }

    function paint() {
      const trace = state.trace;
      const shown = Boolean(trace) && trace.lineCount > 0;
      dock.hidden = !shown;
      conversation.toggleAttribute('data-trace-dock-reserved', shown);
      if (!shown) {
        runClock(false);
        setExpanded(false);
        return;
      }
      dock.dataset.status = trace.status;
      const waiting = waitingCount(trace);
      dock.dataset.waiting = String(waiting > 0);
      chipWait.hidden = waiting === 0;
      chipWait.textContent = waiting === 0 ? '' : String(waiting);
      // The latest step's title is one of the page's own lines ("Approval refused") or
      // the work's own words: the former is shown in the chosen language.
      chipTitle.textContent = shownTitle(trace.latestTitle);
      paintClock();
      runClock(trace.active === true);
      paintRoom();
      paintLayer();
    }

    function setExpanded(expanded) {
      state.expanded = expanded && Boolean(state.trace) && state.trace.lineCount > 0;
      layer.hidden = !state.expanded;
      dock.dataset.expanded = String(state.expanded);
      chip.setAttribute('aria-expanded', String(state.expanded));
    }

    // ---- Notices, copies and the composer ------------------------------------------------

    let noticeTimer = null;
    function showNotice(line) {
      notice.textContent = line;
      notice.hidden = false;
      if (noticeTimer !== null) view.clearTimeout(noticeTimer);
      noticeTimer = setLater(() => {
        notice.hidden = true;
        noticeTimer = null;
      }, NOTICE_MS);
    }

    function flash(item, ok) {
      if (!item) return;
      const name = ok ? 'td-flash-copy' : 'td-flash-fail';
      item.classList.add(name);
      setLater(() => item.classList.remove(name), FLASH_MS);
    }

    // Copies text; a refusal of the clipboard shows "Copy failed" in place of the notice.
    async function copy(text, doneLine, item) {
      let ok = false;
      try {
        await writeClipboard(text);
        ok = true;
      } catch (error) {
        ok = false;
      }
      showNotice(ok ? doneLine : TEXT.copyFailed);
      flash(item, ok);
      return ok;
    }

    function collectionText() {
      if (!state.trace) return '';
      const texts = [];
      for (const { line } of linesOf(state.trace)) {
        if (state.collected.includes(line.id)) texts.push(ui.workTraceCopyText(state.trace, { lineId: line.id }));
      }
      return texts.filter((text) => text !== '').join('\n');
    }

    // Puts text into the composer's field as plain text after what is there; it never
    // submits the form.
    function fillComposer(text) {
      if (!input || text === '') return false;
      const before = input.value;
      input.value = before === '' ? text : `${before}\n${text}`;
      input.dispatchEvent(new view.Event('input', { bubbles: true }));
      input.focus();
      return true;
    }

    // ---- Events ----------------------------------------------------------------------

    const lineOf = (target) => (target && target.closest ? target.closest('.td-line') : null);
    const visibleIds = () => Array.from(list.querySelectorAll('.td-line'), (item) => item.dataset.lineId);

    listen(chip, 'click', () => setExpanded(!state.expanded));
    listen(closeButton, 'click', () => setExpanded(false));
    listen(doc, 'keydown', (event) => {
      if (event.key === 'Escape' && state.expanded) setExpanded(false);
    });
    listen(filter, 'input', () => {
      state.text = filter.value;
      paintLayer();
    });
    listen(tagSelect, 'change', () => {
      state.tag = tagSelect.value;
      paintLayer();
    });
    listen(copyTrace, 'click', () => {
      if (state.trace) copy(ui.workTraceCopyText(state.trace, {}), TEXT.traceCopied, null);
    });
    listen(copyReceipts, 'click', () => {
      if (state.trace && state.trace.receiptIds.length > 0) copy(state.trace.receiptIds.join('\n'), TEXT.receiptsCopied, null);
    });
    listen(paste, 'click', () => {
      const text = state.collected.length > 0 ? collectionText() : state.trace ? ui.workTraceCopyText(state.trace, {}) : '';
      fillComposer(text);
    });

    // A press on a line starts a sweep; passing over other lines while pressed collects
    // the lines between. A press and release on one line is a click: it copies the line.
    listen(list, 'pointerdown', (event) => {
      const item = lineOf(event.target);
      if (!item || event.button !== 0 || event.target.closest('.td-quarry') || item.classList.contains('td-collected-line')) return;
      state.sweep = item.dataset.lineId;
      state.swept = false;
    });
    listen(list, 'pointerover', (event) => {
      if (state.sweep === null) return;
      const item = lineOf(event.target);
      if (!item || (item.dataset.lineId === state.sweep && !state.swept)) return;
      const ids = visibleIds();
      const from = ids.indexOf(state.sweep);
      const to = ids.indexOf(item.dataset.lineId);
      if (from < 0 || to < 0) return;
      state.swept = true;
      state.collected = ids.slice(Math.min(from, to), Math.max(from, to) + 1);
      paintLayer();
    });
    listen(doc, 'pointerup', () => {
      if (state.sweep === null) return;
      const swept = state.swept;
      state.sweep = null;
      if (swept && state.collected.length > 1) copy(collectionText(), TEXT.batchCopied, null);
    });
    listen(list, 'click', (event) => {
      const quarry = event.target.closest ? event.target.closest('.td-quarry') : null;
      if (quarry) {
        openQuarry(quarry);
        return;
      }
      const item = lineOf(event.target);
      if (!item || state.swept) {
        state.swept = false;
        return;
      }
      const text = ui.workTraceCopyText(state.trace, { lineId: item.dataset.lineId });
      copy(text, TEXT.lineCopied, item);
    });

    async function openQuarry(button) {
      button.disabled = true;
      let result;
      try {
        result = await open(button.dataset.proposalId || null);
      } catch (error) {
        result = null;
      }
      button.disabled = false;
      const ok = result === true || (result && result.ok === true);
      if (!ok) button.textContent = TEXT.unavailable;
    }

    // The collection drags out as plain text; the composer takes it into its field.
    listen(list, 'dragstart', (event) => {
      const item = lineOf(event.target);
      if (!item || !item.classList.contains('td-collected-line') || !event.dataTransfer) return;
      state.dragging = true;
      event.dataTransfer.setData('text/plain', collectionText());
      event.dataTransfer.effectAllowed = 'copy';
    });
    listen(list, 'dragend', () => {
      state.dragging = false;
    });
    const dropTarget = composer || input;
    if (dropTarget) {
      listen(dropTarget, 'dragover', (event) => {
        if (!state.dragging) return;
        event.preventDefault();
        if (event.dataTransfer) event.dataTransfer.dropEffect = 'copy';
      });
      listen(dropTarget, 'drop', (event) => {
        if (!state.dragging) return;
        event.preventDefault();
        event.stopPropagation();
        state.dragging = false;
        fillComposer(collectionText());
      }, true);
    }

    let observer = null;
    if (typeof view.ResizeObserver === 'function') {
      observer = new view.ResizeObserver(() => {
        if (!dock.hidden) paintRoom();
      });
      observer.observe(conversation);
    }
    // Only a composed count needs its words looked up again; a plain line is the
    // layer's, and painting it here would put one on a dock that had none yet.
    listen(view, 'selka-language', () => {
      if (collected.hasAttribute('data-i18n-skip')) paintCollected();
      if (state.trace) chipTitle.textContent = shownTitle(state.trace.latestTitle);
    });

    // ---- Handle ----------------------------------------------------------------------

    function update(trace) {
      state.trace = trace && typeof trace === 'object' && Array.isArray(trace.groups) ? trace : null;
      state.receivedAt = now();
      if (state.trace) {
        const ids = new Set(linesOf(state.trace).map(({ line }) => line.id));
        state.collected = state.collected.filter((id) => ids.has(id));
      } else {
        state.collected = [];
      }
      paint();
    }

    function destroy() {
      runClock(false);
      if (noticeTimer !== null) view.clearTimeout(noticeTimer);
      if (observer) observer.disconnect();
      for (const remove of listeners.splice(0)) remove();
      conversation.removeAttribute('data-trace-dock-reserved');
      dock.remove();
    }

    paint();
    return Object.freeze({ update, destroy, element: dock });
  }

  const SelkaTraceDock = Object.freeze({
    TEXT,
    roomOf,
    isWaiting,
    filterLines,
    tagsOf,
    waitingCount,
    collectedNote,
    clockText,
    mount,
  });

  if (root) root.SelkaTraceDock = SelkaTraceDock;
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') {
    module.exports = SelkaTraceDock;
  }
})(typeof window !== 'undefined' ? window : undefined);
