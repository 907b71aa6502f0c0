// The notice of a link that leaves the application and that the desktop could not open
// (no browser, or none that answered): the shell tells the page with the native event
// "link-not-opened" {uri}, and the notice says so and holds the address, for the owner
// to copy and open elsewhere. It takes no focus: the keys stay where the owner was.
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
    const hide = () => {
      box.hidden = true;
    };
    close.addEventListener('click', hide);
    const show = (uri) => {
      address.value = String(uri);
      box.hidden = false;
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
