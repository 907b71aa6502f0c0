// The "Recent commits" strip of the side rail. It only reads: one call of
// `selka_recent_commits` at a time, made only while the strip can be seen, and a failed
// call never takes away the last list that arrived. Subjects, repository names, authors
// and hashes are the owner's own text: written as text and kept from the language layer.
(function (root) {
  'use strict';

  const COMMAND = 'selka_recent_commits';
  const SCHEMA = 'ormin.selka.commits.v1';
  const HIDDEN_KEY = 'selka.commits.hidden.v1';
  const REFRESH_INTERVAL_MS = 60000;
  const SHORT_HASH_LENGTH = 7;

  const TEXT = Object.freeze({
    heading: 'RECENT COMMITS',
    hide: 'Hide',
    show: 'Show',
    off: 'Commits need the desktop app.',
    unavailable: 'Commits are unavailable.',
    reading: 'Reading your repositories…',
    noRepos: 'No repositories found. List them in ~/.config/ormin-selka/commit-repos.json.',
    noCommits: 'No commits in the repositories read.',
    noMessage: '(no message)',
  });

  function isAnswer(answer) {
    return answer !== null && typeof answer === 'object' && answer.schema === SCHEMA && Array.isArray(answer.commits);
  }

  function shell() {
    const bridge = root && root.__SELKA_SHELL__;
    return bridge && typeof bridge.invoke === 'function' ? bridge : null;
  }

  function inPreview() {
    const preview = root && root.SelkaPreview;
    const search = root && root.location ? root.location.search : '';
    return Boolean(preview && typeof preview.isPreview === 'function' && preview.isPreview(search));
  }

  // A closed disclosure keeps its content's boxes in some engines (the content is only
  // skipped), so the layout parent alone cannot tell that nothing there can be seen.
  function rendered(node) {
    if (node.offsetParent === null) return false;
    return typeof node.checkVisibility !== 'function' || node.checkVisibility();
  }

  function inDesktop() {
    return shell() !== null && !inPreview();
  }

  // A storage that throws leaves the strip shown and the choice unkept.
  function readHidden() {
    try {
      return root.localStorage.getItem(HIDDEN_KEY) === '1';
    } catch (error) {
      return false;
    }
  }

  function storeHidden(hidden) {
    try {
      root.localStorage.setItem(HIDDEN_KEY, hidden ? '1' : '0');
    } catch (error) {
      // Forgetting the choice is all a failed store costs.
    }
  }

  function element(doc, tag, className, text) {
    const node = doc.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function userText(doc, tag, text) {
    const node = element(doc, tag, '', text);
    node.setAttribute('data-i18n-skip', '');
    return node;
  }

  // The whole relative time is kept from the language layer: it is already in the
  // chosen language, and so is its tooltip, a date by the page's one rule
  // (selka-time-format.js, which the page loads before this script).
  function timeOf(doc, seconds) {
    const shared = root.SelkaTimeFormat;
    const node = userText(doc, 'time', shared.shownAgo(seconds));
    const date = new Date(Number(seconds) * 1000);
    if (!Number.isNaN(date.getTime())) {
      node.dateTime = date.toISOString();
      node.title = shared.format(date, 'dateTime') || date.toLocaleString();
    }
    return node;
  }

  function countLine(doc, line, count, one, many, failed) {
    line.append(userText(doc, 'span', String(count)), ' ', element(doc, 'span', '', count === 1 ? one : many));
    if (failed) line.append(' · ', userText(doc, 'span', String(failed)), ' ', element(doc, 'span', '', 'unreadable'));
  }

  function commitItem(doc, commit) {
    const item = doc.createElement('li');
    const subject = typeof commit.subject === 'string' && commit.subject !== '' ? commit.subject : '';
    item.append(subject ? userText(doc, 'b', subject) : element(doc, 'b', '', TEXT.noMessage));
    const meta = element(doc, 'small', 'commit-meta');
    meta.append(
      userText(doc, 'span', String(commit.repo ?? '')), ' ',
      userText(doc, 'code', String(commit.hash ?? '').slice(0, SHORT_HASH_LENGTH)), ' ',
      userText(doc, 'span', String(commit.author ?? '')), ' ',
      timeOf(doc, commit.at),
    );
    item.append(meta);
    return item;
  }

  const handles = new WeakMap();

  function mount(host) {
    if (!host || typeof host !== 'object') return null;
    if (handles.has(host)) return handles.get(host);
    const doc = host.ownerDocument;
    const state = { data: null, error: '', hidden: readHidden(), busy: false };

    const head = element(doc, 'div', 'commits-head');
    const toggle = element(doc, 'button', 'commits-toggle');
    toggle.type = 'button';
    head.append(element(doc, 'span', 'commits-title', TEXT.heading), toggle);
    const sub = element(doc, 'p', 'commits-sub');
    const list = element(doc, 'ul', 'commits-list');
    host.replaceChildren(head, sub, list);

    function note(text) {
      const item = element(doc, 'li', 'commits-note', text);
      list.replaceChildren(item);
    }

    function render() {
      toggle.textContent = state.hidden ? TEXT.show : TEXT.hide;
      toggle.setAttribute('aria-expanded', state.hidden ? 'false' : 'true');
      host.setAttribute('data-hidden', state.hidden ? 'true' : 'false');
      sub.replaceChildren();
      if (state.hidden) return list.replaceChildren();
      if (!inDesktop()) {
        host.setAttribute('data-commits-state', 'off');
        return note(TEXT.off);
      }
      if (state.error && !state.data) {
        host.setAttribute('data-commits-state', 'unavailable');
        return note(state.error);
      }
      if (!state.data) return note(TEXT.reading);
      const repos = Number(state.data.repos) || 0;
      host.setAttribute('data-commits-state', repos !== 0 ? 'live' : 'none');
      countLine(doc, sub, repos, 'repository', 'repositories', Number(state.data.failed) || 0);
      if (repos === 0) return note(TEXT.noRepos);
      if (state.data.commits.length === 0) return note(TEXT.noCommits);
      list.replaceChildren(...state.data.commits.map((commit) => commitItem(doc, commit || {})));
    }

    function visibleNow() {
      return doc.visibilityState === undefined || doc.visibilityState === 'visible';
    }

    function tick() {
      if (state.busy || state.hidden || !inDesktop() || !visibleNow()) return;
      if (!host.isConnected || !rendered(host)) return;
      state.busy = true;
      let call;
      try {
        call = Promise.resolve(shell().invoke(COMMAND, {}));
      } catch (error) {
        call = Promise.reject(error);
      }
      call.then((answer) => {
        if (isAnswer(answer)) {
          state.data = answer;
          state.error = '';
        } else {
          state.error = TEXT.unavailable;
        }
      }, (reason) => {
        state.error = typeof reason === 'string' ? reason : TEXT.unavailable;
      }).then(() => {
        state.busy = false;
        render();
      });
    }

    toggle.addEventListener('click', () => {
      state.hidden = !state.hidden;
      storeHidden(state.hidden);
      render();
      if (!state.hidden) tick();
    });
    doc.addEventListener('visibilitychange', () => {
      if (visibleNow()) tick();
    });
    if (typeof root.IntersectionObserver === 'function') {
      new root.IntersectionObserver((entries) => {
        if (entries.some((entry) => entry.isIntersecting)) tick();
      }).observe(host);
    }
    root.setInterval(tick, REFRESH_INTERVAL_MS);

    const handle = Object.freeze({ tick, state: () => ({ ...state }) });
    handles.set(host, handle);
    // Relative times are in the chosen language: a switch draws them again at once.
    if (typeof root.addEventListener === 'function') root.addEventListener('selka-language', render);
    render();
    tick();
    return handle;
  }

  const SelkaCommitsPanel = Object.freeze({ mount });

  if (root) {
    root.SelkaCommitsPanel = SelkaCommitsPanel;
    if (root.document) {
      const start = () => root.document.querySelectorAll('[data-commits-slot]').forEach((host) => mount(host));
      if (root.document.readyState === 'loading') root.document.addEventListener('DOMContentLoaded', start);
      else start();
    }
  }
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') {
    module.exports = SelkaCommitsPanel;
  }
})(typeof window !== 'undefined' ? window : undefined);
