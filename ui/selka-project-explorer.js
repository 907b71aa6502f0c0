// The "Your repositories" cards at the end of the Projects board. They only read: one
// call of `selka_project_explorer` at a time, made only while the cards can be seen, and
// a failed call never takes away the last cards that arrived. Repository names,
// branches, subjects, authors and hashes are the owner's own text: written as text and
// kept from the language layer.
(function (root) {
  'use strict';

  const COMMAND = 'selka_project_explorer';
  const SCHEMA = 'ormin.selka.project_explorer.v1';
  const REFRESH_INTERVAL_MS = 60000;
  const SHORT_HASH_LENGTH = 7;

  const TEXT = Object.freeze({
    heading: 'YOUR REPOSITORIES',
    off: 'Repositories need the desktop app.',
    unavailable: 'Repositories are unavailable.',
    reading: 'Reading your repositories…',
    noRepos: 'No repositories found. List them in ~/.config/ormin-selka/commit-repos.json.',
    noLatest: 'no commits read',
    noCommits: 'No commits read.',
    noMessage: '(no message)',
    hideCommits: 'Hide commits',
    showCommits: 'Show commits',
  });

  function isAnswer(answer) {
    return answer !== null && typeof answer === 'object' && answer.schema === SCHEMA && Array.isArray(answer.projects);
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
      userText(doc, 'code', String(commit.hash ?? '').slice(0, SHORT_HASH_LENGTH)), ' ',
      userText(doc, 'span', String(commit.author ?? '')), ' ',
      timeOf(doc, commit.at),
    );
    item.append(meta);
    return item;
  }

  function projectCard(doc, project, open) {
    const card = element(doc, 'article', 'pex-card');
    const repo = String(project.repo ?? '');
    card.dataset.repo = repo;
    const head = element(doc, 'div', 'pex-card-head');
    const title = element(doc, 'h3', 'pex-title');
    title.append(userText(doc, 'span', repo));
    if (typeof project.branch === 'string' && project.branch !== '') {
      const chip = userText(doc, 'span', project.branch);
      chip.className = 'pex-branch';
      title.append(' ', chip);
    }
    const latest = Number(project.latest) || 0;
    const when = latest === 0 ? element(doc, 'span', 'pex-latest', TEXT.noLatest) : timeOf(doc, latest);
    when.classList.add('pex-latest');
    head.append(title, when);

    const commits = Array.isArray(project.commits) ? project.commits : [];
    const body = commits.length === 0
      ? element(doc, 'p', 'pex-note', TEXT.noCommits)
      : element(doc, 'ul', 'pex-commits');
    if (commits.length !== 0) body.append(...commits.map((commit) => commitItem(doc, commit || {})));
    const toggle = element(doc, 'button', 'pex-toggle');
    toggle.type = 'button';
    const show = (isOpen) => {
      body.hidden = !isOpen;
      toggle.textContent = isOpen ? TEXT.hideCommits : TEXT.showCommits;
      toggle.setAttribute('aria-expanded', isOpen ? 'true' : 'false');
      card.toggleAttribute('data-open', isOpen);
    };
    toggle.addEventListener('click', () => show(body.hidden));
    show(open);
    card.append(head, body, toggle);
    return card;
  }

  const handles = new WeakMap();

  function mount(host) {
    if (!host || typeof host !== 'object') return null;
    if (handles.has(host)) return handles.get(host);
    const doc = host.ownerDocument;
    const state = { data: null, error: '', busy: false };

    const head = element(doc, 'div', 'pex-head');
    head.append(element(doc, 'span', 'pex-heading', TEXT.heading));
    const sub = element(doc, 'p', 'pex-sub');
    const grid = element(doc, 'div', 'pex-grid');
    host.replaceChildren(head, sub, grid);

    function note(text) {
      grid.replaceChildren(element(doc, 'p', 'pex-note', text));
    }

    function render() {
      sub.replaceChildren();
      if (!inDesktop()) {
        host.setAttribute('data-pex-state', 'off');
        return note(TEXT.off);
      }
      if (state.error && !state.data) {
        host.setAttribute('data-pex-state', 'unavailable');
        return note(state.error);
      }
      if (!state.data) return note(TEXT.reading);
      const projects = state.data.projects;
      host.setAttribute('data-pex-state', projects.length !== 0 ? 'live' : 'none');
      countLine(doc, sub, projects.length, 'repository', 'repositories', Number(state.data.failed) || 0);
      if (projects.length === 0) return note(TEXT.noRepos);
      // Every drawing starts from the first card open, whatever was opened before.
      grid.replaceChildren(...projects.map((project, index) => projectCard(doc, project || {}, index === 0)));
    }

    function visibleNow() {
      return doc.visibilityState === undefined || doc.visibilityState === 'visible';
    }

    function tick() {
      if (state.busy || !inDesktop() || !visibleNow()) return;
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

  const SelkaProjectExplorer = Object.freeze({ mount });

  if (root) {
    root.SelkaProjectExplorer = SelkaProjectExplorer;
    if (root.document) {
      const start = () => root.document.querySelectorAll('[data-project-explorer-slot]').forEach((host) => mount(host));
      if (root.document.readyState === 'loading') root.document.addEventListener('DOMContentLoaded', start);
      else start();
    }
  }
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') {
    module.exports = SelkaProjectExplorer;
  }
})(typeof window !== 'undefined' ? window : undefined);
