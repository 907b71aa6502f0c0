// The morning view on the Today board: one row per kind of work the Manor's workspace
// reports (reminders, to-dos, alerts, projects), each marked "pass" when the Manor
// answers for it and "attention" when it does not. It reads only what the page
// controller hands it and says when there is nothing to read.
(function (root) {
  'use strict';

  const KINDS = Object.freeze([
    ['reminders', 'Reminders'],
    ['todos', 'To-dos'],
    ['alerts', 'Alerts'],
    ['projects', 'Projects'],
  ]);
  const TEXT = Object.freeze({
    heading: 'This morning',
    waking: 'Waiting for the Manor’s workspace.',
    unavailable: 'The Manor’s workspace is not available, so there is nothing to check yet.',
    notConnected: 'Not connected',
  });
  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

  // The rows for a workspace, through the hub model's work summary.
  function checks(model, workspace) {
    if (!model || typeof model.summarizeLife !== 'function' || !isObject(workspace) || workspace.availability !== 'READY') return [];
    const summary = model.summarizeLife(workspace, 'work');
    return KINDS.map(([kind, name]) => {
      const entry = isObject(summary) && isObject(summary[kind]) ? summary[kind] : null;
      const label = entry && typeof entry.label === 'string' ? entry.label : TEXT.notConnected;
      return { kind, name, label, result: entry && Array.isArray(entry.items) && label !== TEXT.notConnected ? 'pass' : 'attention' };
    });
  }

  function mount(host, options = {}) {
    if (!host || typeof host.appendChild !== 'function') return null;
    const doc = host.ownerDocument;
    const model = options.model || null;
    const make = (tag, className, text, skip) => {
      const element = doc.createElement(tag);
      if (className) element.className = className;
      if (text !== undefined) element.textContent = text;
      if (skip) element.setAttribute('data-i18n-skip', '');
      return element;
    };

    function paint(phase, rows) {
      host.dataset.phase = phase;
      const parts = [make('h3', 'mw-heading', TEXT.heading)];
      if (phase === 'waking') parts.push(make('p', 'mw-note', TEXT.waking));
      else if (rows.length === 0) parts.push(make('p', 'mw-note', TEXT.unavailable));
      else {
        const list = make('ul', 'mw-checks');
        for (const row of rows) {
          const item = make('li', `mw-check is-${row.result}`);
          item.dataset.result = row.result;
          // A count label carries its number; it is shown as it reads.
          item.append(make('span', 'mw-name', row.name), make('span', 'mw-result', row.label, /\d/.test(row.label)));
          list.appendChild(item);
        }
        parts.push(list);
      }
      host.replaceChildren(...parts);
      host.hidden = false;
    }

    function update(workspace) {
      const rows = checks(model, workspace);
      paint(rows.length > 0 ? 'ready' : 'unavailable', rows);
    }

    function destroy() {
      host.replaceChildren();
      delete host.dataset.phase;
    }

    paint('waking', []);
    return Object.freeze({ update, destroy });
  }

  const api = Object.freeze({ checks, mount });
  root.SelkaMorningWake = api;
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
