// The notice of a link that leaves the application and that the desktop could not open
// (no browser, or none that answered): the shell tells the page with the native event
// "link-not-opened" {uri}, and the notice says so and holds the address, for the owner
// to copy and open elsewhere. It takes no focus: the keys stay where the owner was. It
// stands above the composer and its send button, never over them, and Escape or Close
// puts it away, giving the keys back to where they were before the owner went into it.
(function (root) {
  'use strict';

  const EVENT = 'link-not-opened';
  const TEXT = Object.freeze({
    said: 'This link could not be opened on this computer. Copy its address to open it in a browser.',
    copy: 'Copy',
    close: 'Close',
  });

  function button(doc, text, part) {
    const made = doc.createElement('button');
    made.type = 'button';
    made.textContent = text;
    made.setAttribute('data-link-notice-part', part);
    return made;
  }

  // Builds the notice in `doc` (hidden until a link fails) and gives its `show(uri)` and
  // `hide()`.
  function mount(doc) {
    const box = doc.createElement('div');
    box.className = 'selka-link-notice';
    box.id = 'selka-link-notice';
    box.setAttribute('role', 'alert');
    box.hidden = true;
    const said = doc.createElement('p');
    said.id = 'selka-link-notice-said';
    said.textContent = TEXT.said;
    const address = doc.createElement('input');
    address.type = 'text';
    address.readOnly = true;
    address.spellcheck = false;
    address.setAttribute('data-i18n-skip', '');
    address.setAttribute('data-link-notice-part', 'address');
    address.setAttribute('aria-labelledby', said.id);
    const copy = button(doc, TEXT.copy, 'copy');
    const close = button(doc, TEXT.close, 'close');
    const row = doc.createElement('div');
    row.className = 'selka-link-notice-row';
    row.append(address, copy, close);
    box.append(said, row);
    doc.body.append(box);

    copy.addEventListener('click', () => {
      address.focus();
      address.select();
      const clipboard = root.navigator && root.navigator.clipboard;
      if (clipboard && typeof clipboard.writeText === 'function') {
        clipboard.writeText(address.value).catch(() => doc.execCommand('copy'));
      } else {
        doc.execCommand('copy');
      }
    });
    // Where the keys were before they came into the notice, to go back there.
    let before = null;
    box.addEventListener('focusin', (event) => {
      const from = event.relatedTarget;
      if (from && !box.contains(from) && before === null) before = from;
    });
    // Clear of the composer: its foot stands a little above the composer's top whenever
    // the composer is on screen, else at the window's foot.
    const place = () => {
      const view = doc.defaultView;
      const composer = doc.getElementById('composer');
      const rect = composer ? composer.getBoundingClientRect() : null;
      const shown = rect && rect.width > 0 && rect.height > 0 && rect.top < view.innerHeight;
      box.style.bottom = shown ? `${Math.max(16, Math.round(view.innerHeight - rect.top + 12))}px` : '';
    };
    const hide = () => {
      if (box.hidden) return;
      const inside = box.contains(doc.activeElement);
      box.hidden = true;
      const back = before;
      before = null;
      if (inside && back && back.isConnected && typeof back.focus === 'function') back.focus({ preventScroll: true });
    };
    close.addEventListener('click', hide);
    doc.addEventListener(
      'keydown',
      (event) => {
        if (box.hidden || event.key !== 'Escape' || event.isComposing) return;
        event.preventDefault();
        event.stopPropagation();
        hide();
      },
      true,
    );
    if (doc.defaultView) doc.defaultView.addEventListener('resize', () => { if (!box.hidden) place(); });
    const show = (uri) => {
      address.value = String(uri);
      before = null;
      box.hidden = false;
      place();
    };
    return { show, hide, element: box };
  }

  function start() {
    const shell = root.__SELKA_SHELL__;
    if (!shell || typeof shell.listen !== 'function' || !root.document || !root.document.body) return;
    const notice = mount(root.document);
    shell.listen(EVENT, (event) => {
      const payload = event && event.payload;
      if (payload && typeof payload.uri === 'string' && payload.uri !== '') notice.show(payload.uri);
    });
  }

  root.SelkaLinkNotice = Object.freeze({ mount, EVENT });
  if (root.document && root.document.readyState === 'loading') {
    root.document.addEventListener('DOMContentLoaded', start, { once: true });
  } else {
    start();
  }
})(window);
