// What a screen reader hears a control called stays the words beside it, whatever the
// owner types or picks, and a fold's heading says that it is a button and whether its
// fold is open. For every view and every sheet a view or a module adds later:
//   - a field or list held inside its own label is named by the label's caption alone:
//     a label's name takes in the text of every control it holds, so the field's name
//     would be its caption and its own value, changing with each key (and a list's with
//     each choice). The caption is the label's first element holding words and no
//     control; bare words before the control are put in a span of their own first;
//   - a fold's heading (`summary`) is a button whose `aria-expanded` follows its fold.
// A control that already has a name of its own (`aria-label`, `aria-labelledby`) is left
// as it is. Only the page's own attributes are written; no words are added, so the
// language layer translates the captions as before.
(function (root) {
  'use strict';

  const FIELDS = 'input:not([type="hidden"]):not([type="checkbox"]):not([type="radio"]), textarea, select';
  const CONTROLS = 'input, textarea, select, button';
  const ID_PREFIX = 'selka-caption-';

  const hasWords = (node) => typeof node.textContent === 'string' && node.textContent.trim() !== '';
  const holdsControl = (node) => (typeof node.matches === 'function' && node.matches(CONTROLS)) || node.querySelector(CONTROLS) !== null;

  // The caption of `label` for `field`, or null when it has none: an element child with
  // words and no control, else the words before the first control, given a span of their
  // own by `wrap(texts)`.
  function captionOf(label, field, wrap) {
    if (!label || !label.contains(field)) return null;
    for (const child of label.children) {
      if (child === field || child.contains(field) || holdsControl(child)) continue;
      if (hasWords(child)) return child;
    }
    const texts = [];
    for (const node of label.childNodes) {
      if (node.nodeType !== 3) break;
      texts.push(node);
    }
    return texts.some(hasWords) ? wrap(texts) : null;
  }

  const api = Object.freeze({ FIELDS, captionOf });
  root.SelkaControlNames = api;

  const doc = root.document;
  if (!doc || typeof doc.addEventListener !== 'function' || typeof root.MutationObserver !== 'function') return;

  let made = 0;
  const wrapTexts = (texts) => {
    const span = doc.createElement('span');
    texts[0].before(span);
    span.append(...texts);
    return span;
  };

  function nameField(field) {
    if (field.hasAttribute('aria-labelledby') || field.hasAttribute('aria-label')) return;
    const label = field.closest('label');
    const caption = captionOf(label, field, wrapTexts);
    if (!caption) return;
    if (!caption.id) {
      made += 1;
      caption.id = `${ID_PREFIX}${made}`;
    }
    field.setAttribute('aria-labelledby', caption.id);
  }

  function markFold(summary) {
    const fold = summary.parentElement;
    if (!fold || fold.localName !== 'details' || fold.querySelector(':scope > summary') !== summary) return;
    if (summary.getAttribute('role') !== 'button') summary.setAttribute('role', 'button');
    const open = String(fold.open);
    if (summary.getAttribute('aria-expanded') !== open) summary.setAttribute('aria-expanded', open);
  }

  function visit(node) {
    if (node.nodeType !== 1) return;
    if (node.matches(FIELDS)) nameField(node);
    else if (node.localName === 'summary') markFold(node);
    for (const field of node.querySelectorAll(FIELDS)) nameField(field);
    for (const summary of node.querySelectorAll('summary')) markFold(summary);
  }

  function start() {
    visit(doc.documentElement);
    new root.MutationObserver((records) => {
      for (const record of records) for (const node of record.addedNodes) visit(node);
    }).observe(doc.documentElement, { childList: true, subtree: true });
    // A fold opened or closed by the owner, a script or the page's own drawing.
    doc.addEventListener(
      'toggle',
      (event) => {
        const fold = event.target;
        if (fold && fold.localName === 'details') {
          const summary = fold.querySelector(':scope > summary');
          if (summary) markFold(summary);
        }
      },
      true,
    );
  }

  if (doc.readyState === 'loading') doc.addEventListener('DOMContentLoaded', start, { once: true });
  else start();
})(typeof window !== 'undefined' ? window : globalThis);
