// The product's public identity lines at the foot of the page.
//
// The lines come from the names record (`SelkaProductNames`), read afresh at every
// render, and are shown only when the record holds up: the naming document's id and a
// well-formed digest of it, the wordmark authority, no identities added by modules, and
// exactly seven lines. Anything less shows one status line, never a partial identity.
// The lines are set as text: whatever they hold is shown as written, never as markup.
(function (root) {
  'use strict';

  const NAMING_LAW_ID = 'ORMIN_PUBLIC_NAMING_LAW_V1';
  const WORDMARK_AUTHORITY_ID = 'ORMIN_SELKA_WORDMARK_PRIMARY_V2';
  const FOOTER_LINE_COUNT = 7;
  const DIGEST = /^[0-9a-f]{64}$/;
  const UNAVAILABLE = 'Product identity unavailable.';
  const LAW_ATTRIBUTE = 'data-naming-law';
  const DIGEST_ATTRIBUTE = 'data-naming-law-sha256';
  const LINE_ATTRIBUTE = 'data-identity-line';

  function isText(value) {
    return typeof value === 'string' && value !== '';
  }

  function isValidRecord(record) {
    if (record === null || typeof record !== 'object') return false;
    if (record.NAMING_LAW_ID !== NAMING_LAW_ID) return false;
    if (typeof record.NAMING_LAW_SHA256 !== 'string' || !DIGEST.test(record.NAMING_LAW_SHA256)) return false;
    if (record.WORDMARK_AUTHORITY_ID !== WORDMARK_AUTHORITY_ID) return false;
    if (record.MODULES_ADD_IDENTITIES !== false) return false;
    const lines = record.PUBLIC_FOOTER_LINES;
    return Array.isArray(lines) && lines.length === FOOTER_LINE_COUNT && lines.every(isText);
  }

  function render(host) {
    if (!host) return false;
    while (host.firstChild) host.removeChild(host.firstChild);
    host.removeAttribute(LAW_ATTRIBUTE);
    host.removeAttribute(DIGEST_ATTRIBUTE);
    const document = host.ownerDocument;
    const record = root ? root.SelkaProductNames : undefined;
    if (!isValidRecord(record)) {
      const status = document.createElement('p');
      status.setAttribute('role', 'status');
      status.textContent = UNAVAILABLE;
      host.appendChild(status);
      return false;
    }
    host.setAttribute(LAW_ATTRIBUTE, record.NAMING_LAW_ID);
    host.setAttribute(DIGEST_ATTRIBUTE, record.NAMING_LAW_SHA256);
    record.PUBLIC_FOOTER_LINES.forEach((line, index) => {
      const element = document.createElement(index === 0 ? 'h2' : 'p');
      element.setAttribute(LINE_ATTRIBUTE, '');
      element.textContent = line;
      host.appendChild(element);
    });
    return true;
  }

  const SelkaProductIdentity = Object.freeze({ render });

  if (root) {
    root.SelkaProductIdentity = SelkaProductIdentity;
    if (root.document) for (const host of root.document.querySelectorAll('[data-product-identity]')) render(host);
  }
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') {
    module.exports = SelkaProductIdentity;
  }
})(typeof window !== 'undefined' ? window : undefined);
