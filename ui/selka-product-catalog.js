// The installable product, its customer segments and tiers, carried in the page so the
// core setup view can offer and check a choice without asking anything native.
// Lookups answer copies of frozen data; a choice is checked strictly and every fault is
// thrown as an Error whose message is its code.
(function (root) {
  'use strict';

  function deepFreeze(value) {
    if (value && typeof value === 'object') {
      Object.values(value).forEach(deepFreeze);
      Object.freeze(value);
    }
    return value;
  }

  const catalog = deepFreeze({
    schema: 'SELKA_PRODUCT_CATALOG_V1',
    products: [
      {
        id: 'APP',
        label: 'Selka App',
        segments: [{ id: 'PERSONAL', label: 'Personal', tiers: [{ id: 'starter', label: 'Starter' }] }],
      },
    ],
  });

  const SELECTION_KEYS = Object.freeze(['product', 'segment', 'tier']);

  function fail(code) {
    throw new Error(code);
  }

  function findProduct(productId) {
    return catalog.products.find((product) => product.id === productId) || fail('PRODUCT_INVALID');
  }

  function findSegment(productId, segmentId) {
    return findProduct(productId).segments.find((segment) => segment.id === segmentId) || fail('SEGMENT_INVALID');
  }

  function products() {
    return catalog.products;
  }

  function segments(productId) {
    return findProduct(productId).segments;
  }

  function tiers(productId, segmentId) {
    return findSegment(productId, segmentId).tiers;
  }

  function isPlainObject(value) {
    if (value === null || typeof value !== 'object' || Array.isArray(value)) return false;
    const prototype = Object.getPrototypeOf(value);
    return prototype === null || Object.getPrototypeOf(prototype) === null;
  }

  function select(choice) {
    if (!isPlainObject(choice)) fail('SELECTION_INVALID');
    const keys = Object.keys(choice).sort();
    if (keys.length !== SELECTION_KEYS.length || keys.some((key, i) => key !== SELECTION_KEYS[i])) fail('SELECTION_INVALID');
    const found = tiers(choice.product, choice.segment).some((tier) => tier.id === choice.tier);
    if (!found) fail('TIER_INVALID');
    return Object.freeze({ product: choice.product, segment: choice.segment, tier: choice.tier });
  }

  root.SelkaProductCatalog = Object.freeze({ catalog, products, segments, tiers, select });
})(typeof window !== 'undefined' ? window : globalThis);
