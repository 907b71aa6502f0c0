// The three-part wordmark inside labelled mastheads only. Running text keeps plain body
// type; a marked element's text content still reads the full name, so reading,
// searching and copying are unchanged.
(function (root) {
  'use strict';

  const LABELS = '[data-selka-wordmark]';
  const NAME = /ORMIN\.SELKA/gi;
  const SKIPPED = new Set(['SCRIPT', 'STYLE']);

  function mark(doc) {
    const wordmark = doc.createElement('span');
    wordmark.className = 'wm';
    [['wm-t', 'ORMIN'], ['wm-d', '.'], ['wm-a', 'SELKA']].forEach(([className, text]) => {
      const part = doc.createElement('span');
      part.className = className;
      part.textContent = text;
      wordmark.appendChild(part);
    });
    return wordmark;
  }

  const insideMark = (node) => Boolean(node.parentElement && node.parentElement.closest('.wm'));

  // Replaces each occurrence of the name in one text node; answers whether it did.
  function markText(node) {
    const text = node.nodeValue;
    const pattern = new RegExp(NAME.source, 'gi');
    let match = pattern.exec(text);
    if (!match) return false;
    const doc = node.ownerDocument;
    const fragment = doc.createDocumentFragment();
    let last = 0;
    while (match) {
      if (match.index > last) fragment.appendChild(doc.createTextNode(text.slice(last, match.index)));
      fragment.appendChild(mark(doc));
      last = match.index + match[0].length;
      match = pattern.exec(text);
    }
    if (last < text.length) fragment.appendChild(doc.createTextNode(text.slice(last)));
    node.parentNode.replaceChild(fragment, node);
    return true;
  }

  function markWithin(element) {
    if (element.closest('.wm')) return;
    const doc = element.ownerDocument;
    const walker = doc.createTreeWalker(element, root.NodeFilter.SHOW_TEXT, {
      acceptNode(node) {
        for (let parent = node.parentElement; parent && parent !== element.parentElement; parent = parent.parentElement) {
          if (SKIPPED.has(parent.tagName) || parent.classList.contains('wm')) return root.NodeFilter.FILTER_REJECT;
        }
        return root.NodeFilter.FILTER_ACCEPT;
      },
    });
    const texts = [];
    for (let node = walker.nextNode(); node; node = walker.nextNode()) texts.push(node);
    let changed = false;
    texts.forEach((node) => {
      if (markText(node)) changed = true;
    });
    if (changed) element.classList.add('has-wm');
  }

  function sweep(scope) {
    if (!scope || scope.nodeType !== 1) return;
    const labelled = new Set();
    const ancestor = scope.closest(LABELS);
    if (ancestor) labelled.add(ancestor);
    scope.querySelectorAll(LABELS).forEach((element) => labelled.add(element));
    labelled.forEach(markWithin);
  }

  function observe(doc) {
    sweep(doc.body);
    const observer = new root.MutationObserver((records) => {
      const scopes = new Set();
      records.forEach((record) => {
        if (record.type === 'characterData') {
          if (record.target.parentElement) scopes.add(record.target.parentElement);
          return;
        }
        record.addedNodes.forEach((node) => {
          if (node.nodeType === 1) scopes.add(node);
          else if (node.parentElement) scopes.add(node.parentElement);
        });
      });
      scopes.forEach((scope) => {
        if (scope.isConnected && !insideMark(scope)) sweep(scope);
      });
      // The sweep's own replacements are not news to anyone.
      observer.takeRecords();
    });
    observer.observe(doc.body, { childList: true, characterData: true, subtree: true });
  }

  root.OrminWordmark = Object.freeze({ LABELS, NAME, mark, sweep });

  const doc = root.document;
  if (doc && typeof doc.createTreeWalker === 'function') {
    if (doc.readyState === 'complete') observe(doc);
    else root.addEventListener('load', () => observe(doc), { once: true });
  }
})(typeof window !== 'undefined' ? window : globalThis);
