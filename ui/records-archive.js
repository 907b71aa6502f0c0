// The records adapter: three checked calls over the local records commands, so the
// history controls never hand the native side an index page, an id or a byte range it
// would have to refuse. The bounds are checked here, before anything is sent; every
// answer and rejection of a command reaches the caller exactly as the command gave it.
//
// The command call is the page's preview adapter when that script is loaded (so the
// synthetic preview answers for it), else the shell's own call. The "m40" preview
// leaves the adapter with no call at all.
(function (root) {
  'use strict';

  const TEXT = Object.freeze({
    unavailable: 'RECORDS archive unavailable.',
    badPage: 'Invalid RECORDS index page.',
    badRead: 'Invalid bounded RECORDS read.',
  });

  const COMMANDS = Object.freeze({
    catalog: 'selka_local_records_catalog',
    list: 'selka_local_records_list',
    read: 'selka_local_records_read',
  });

  const LIST_DEFAULT_LIMIT = 20;
  const LIST_MAX_LIMIT = 100;
  const READ_MAX_OFFSET_BYTES = 20971520;
  const READ_DEFAULT_LIMIT_BYTES = 65536;
  const READ_MIN_LIMIT_BYTES = 4;
  const READ_MAX_LIMIT_BYTES = 262144;
  const RECORD_ID = /^recc1-[0-9a-f]{64}$/;
  const PREVIEW_PARAMETER = 'preview';
  const NO_CALL_PREVIEW = 'm40';

  function isObject(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }

  function own(value, key) {
    return isObject(value) && Object.prototype.hasOwnProperty.call(value, key) ? value[key] : undefined;
  }

  function within(value, low, high) {
    return Number.isSafeInteger(value) && value >= low && value <= high;
  }

  function isRecordId(value) {
    return typeof value === 'string' && RECORD_ID.test(value);
  }

  function query() {
    const location = root && root.location;
    return location && typeof location.search === 'string' ? location.search : '';
  }

  function previewWord() {
    try {
      return new URLSearchParams(query()).get(PREVIEW_PARAMETER);
    } catch (error) {
      return null;
    }
  }

  function nativeCall() {
    const shell = root && root.__SELKA_SHELL__;
    if (!shell || typeof shell.invoke !== 'function') return null;
    return (name, args) => shell.invoke(name, args);
  }

  // Looked up at each use, not at load: the shell's bridge and the preview script may
  // arrive after this script, and a page in preview must never reach the native side.
  function commandSource() {
    if (previewWord() === NO_CALL_PREVIEW) return { call: null, preview: false, native: false };
    const native = nativeCall();
    const preview = root && root.SelkaPreview;
    if (preview && typeof preview.createAdapter === 'function') {
      const adapter = preview.createAdapter(query(), native);
      const call = adapter && typeof adapter.invoke === 'function' ? adapter.invoke : null;
      return { call, preview: adapter && adapter.preview === true, native: native !== null };
    }
    return { call: native, preview: false, native: native !== null };
  }

  function refuse(message) {
    return Promise.reject(new Error(message));
  }

  function send(name, args) {
    const { call } = commandSource();
    if (call === null) return refuse(TEXT.unavailable);
    try {
      // A native promise comes back as it is; a call that throws becomes a rejection
      // with the same error.
      return Promise.resolve(call(name, args));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  function list(options) {
    const given = isObject(options) ? options : {};
    const limit = own(given, 'limit') === undefined ? LIST_DEFAULT_LIMIT : given.limit;
    const after = own(given, 'after') === undefined ? null : given.after;
    if (commandSource().call === null) return refuse(TEXT.unavailable);
    if (!within(limit, 1, LIST_MAX_LIMIT) || (after !== null && !isRecordId(after))) return refuse(TEXT.badPage);
    return send(COMMANDS.list, { limit, after });
  }

  function catalog() {
    return send(COMMANDS.catalog, {});
  }

  function read(options) {
    const given = isObject(options) ? options : {};
    const conversationId = own(given, 'conversation_id');
    const offset = own(given, 'offset') === undefined ? 0 : given.offset;
    const limit = own(given, 'limit') === undefined ? READ_DEFAULT_LIMIT_BYTES : given.limit;
    if (commandSource().call === null) return refuse(TEXT.unavailable);
    if (
      !isRecordId(conversationId) ||
      !within(offset, 0, READ_MAX_OFFSET_BYTES) ||
      !within(limit, READ_MIN_LIMIT_BYTES, READ_MAX_LIMIT_BYTES)
    ) {
      return refuse(TEXT.badRead);
    }
    return send(COMMANDS.read, { conversationId, offset, limit });
  }

  const SelkaRecordsArchive = Object.freeze({
    get available() {
      const source = commandSource();
      return source.native && source.call !== null && !source.preview;
    },
    list,
    catalog,
    read,
  });

  if (root) root.SelkaRecordsArchive = SelkaRecordsArchive;
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') {
    module.exports = SelkaRecordsArchive;
  }
})(typeof window !== 'undefined' ? window : undefined);
