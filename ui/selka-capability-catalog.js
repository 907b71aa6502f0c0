// The capability catalogue: the owner's core rights and the capability entries the
// family view and the page controller read. It is carried here, inline, so the page
// never fetches `selka-capability-catalog.json` (which holds the same document for
// other readers), and published frozen at every level so no reader can change it for
// another.
(function (root) {
  'use strict';

  const SelkaCapabilityCatalog = Object.freeze({
    schema: 'SELKA_CAPABILITY_CATALOG_V1',
    core_rights: Object.freeze([
      'Memory controls',
      'Fullerase',
      'Provenance',
      'Authority controls',
      'Receipts',
      'Export',
      'Disconnect and revoke',
    ]),
    entries: Object.freeze([]),
  });

  if (root) root.SelkaCapabilityCatalog = SelkaCapabilityCatalog;
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') {
    module.exports = SelkaCapabilityCatalog;
  }
})(typeof window !== 'undefined' ? window : undefined);
