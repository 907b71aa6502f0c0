// The module registry controller: the one script that lets a shipped module's own UI
// into the page. A module's files are loaded only while the native registry vouches for
// it (package verified, permissions bound, running health, the seal its manifest
// carries) and only from the page's own "modules/<id>/" folder; anything less leaves the
// module out of the page and says why in its Home slot, with the one transition that
// could bring it back.
//
// Module ids, manifests and every refusal come from the native side, and this page can
// invoke native commands: they are set as text only, marked `data-i18n-skip`, never as
// markup. Our own sentences stay whole lines for the language layer.
(function (root) {
  'use strict';

  const LIST_COMMAND = 'selka_modules_list';
  const TRANSITION_COMMAND = 'selka_module_transition';
  const CHANGED_EVENT = 'selka-modules-changed';
  const CORE_COMPLETE_EVENT = 'selka:core-complete';
  const SLOT_ATTRIBUTE = 'data-selka-module-slot';
  const STATUS_ATTRIBUTE = 'data-module-status';
  // The preview switch when the page has no preview adapter of its own.
  const PREVIEW_PARAMETER = 'preview';
  const PREVIEW_VALUE = 'a68';

  const MODULE_ID = /^selka\.[a-z][a-z0-9.-]*$/;
  const DIGEST = /^[0-9a-f]{64}$/;
  const MAX_ASSET_PATH_LENGTH = 256;
  const MAX_REASON_LENGTH = 200;
  const RUNNING_STATES = Object.freeze(['READY', 'ACTIVE']);
  const HOLD = 'HOLD';

  const TEXT = Object.freeze({
    unavailable: 'Module registry is unavailable',
    unavailablePrefix: 'Module registry is unavailable: ',
    preview: 'Unavailable in synthetic preview.',
    identityInvalid: 'Module registry identity is invalid',
    identityRow: 'Duplicate or malformed module identity',
    quiet: 'Module is quiet',
    disconnected: 'Module is disconnected',
    off: 'Module is off',
    incomplete: 'Module verification or permissions are incomplete',
    sealMismatch: 'Module seal does not match its registry identity',
    duplicateAsset: 'Duplicate module asset',
    unsafeAsset: 'Undeclared or unsafe module asset',
    buildChanged: 'Module build changed during one Selka session',
    assetFailed: 'Module asset verification failed',
    moduleUnavailable: 'Module is unavailable',
    duplicateRegistration: 'Duplicate module UI registration',
    undeclaredAsset: 'Undeclared local module asset',
    reinstall: 'Reinstall module',
    resume: 'Resume module',
    start: 'Start module',
    retry: 'Retry module',
  });
  const OWN_LINES = new Set(Object.values(TEXT));

  // ---- Pure rules ------------------------------------------------------------------

  function isObject(value) {
    return value !== null && typeof value === 'object';
  }

  function hasOwn(value, key) {
    return isObject(value) && Object.prototype.hasOwnProperty.call(value, key);
  }

  function isModuleId(value) {
    return typeof value === 'string' && MODULE_ID.test(value);
  }

  function isDigest(value) {
    return typeof value === 'string' && DIGEST.test(value);
  }

  // A path inside the module's own folder: relative, no drive or stream syntax, no
  // backslash a server might read as a separator, and no part that climbs out.
  function isSafeAssetPath(value) {
    if (typeof value !== 'string' || value.length >= MAX_ASSET_PATH_LENGTH) return false;
    if (value.startsWith('/') || value.includes('\\') || value.includes(':')) return false;
    return value.split('/').every((part) => part !== '' && part !== '.' && part !== '..');
  }

  function declaresWithDigest(manifest, path) {
    return isObject(manifest) && hasOwn(manifest.files, path) && isDigest(manifest.files[path]);
  }

  // Native refusals arrive as plain strings, our own failures as errors: the string is
  // the registry's word and is introduced as such; an error's message is already ours.
  function reasonOf(failure) {
    let text = '';
    let native = false;
    if (typeof failure === 'string') {
      text = failure;
      native = true;
    } else if (isObject(failure)) {
      try {
        text = typeof failure.message === 'string' ? failure.message : '';
      } catch (_) {
        text = '';
      }
    }
    // eslint-disable-next-line no-control-regex
    const clean = text.replace(/[\u0000-\u001f\u007f]/g, ' ').replace(/\s+/g, ' ').trim().slice(0, MAX_REASON_LENGTH);
    if (clean === '') return TEXT.unavailable;
    return native ? TEXT.unavailablePrefix + clean : clean;
  }

  function lastPartTitle(moduleId) {
    const parts = String(moduleId).split('.');
    const last = parts[parts.length - 1] || String(moduleId);
    return last.charAt(0).toUpperCase() + last.slice(1);
  }

  function buttonLabel(target, status) {
    if (target === 'REINSTALL') return TEXT.reinstall;
    if (status === TEXT.quiet) return TEXT.resume;
    if (status === TEXT.off) return TEXT.start;
    return TEXT.retry;
  }

  function failure(text) {
    return new Error(text);
  }

  function messageOf(error, fallback) {
    try {
      if (isObject(error) && typeof error.message === 'string' && error.message !== '') return error.message;
    } catch (_) {
      return fallback;
    }
    return fallback;
  }

  // Admitting one row: the registry vouches for it, its seal is the one
  // its manifest carries, and its UI entries are distinct safe files the manifest
  // declares. Answers the manifest and entries, or throws the refusal.
  function admit(row) {
    if (
      !RUNNING_STATES.includes(row.state) ||
      row.hash_verified !== true ||
      row.permissions_bound !== true ||
      row.health !== 'RUNNING'
    ) {
      throw failure(TEXT.incomplete);
    }
    const manifest = row.manifest;
    const entries = isObject(manifest) && isObject(manifest.entrypoints) ? manifest.entrypoints.ui : undefined;
    if (
      !isObject(manifest) ||
      manifest.module_id !== row.module_id ||
      !isDigest(row.module_sha256) ||
      manifest.module_sha256 !== row.module_sha256 ||
      !Array.isArray(entries)
    ) {
      throw failure(TEXT.sealMismatch);
    }
    if (new Set(entries).size !== entries.length) throw failure(TEXT.duplicateAsset);
    for (const entry of entries) {
      const kindOk = typeof entry === 'string' && (entry.endsWith('.js') || entry.endsWith('.css'));
      if (!kindOk || !isSafeAssetPath(entry) || !declaresWithDigest(manifest, entry)) throw failure(TEXT.unsafeAsset);
    }
    return { manifest, entries: entries.slice() };
  }

  // ---- Controller state (one page life) --------------------------------------------

  const hooks = new Map(); // id -> {mount, quiet, disconnect}
  const records = new Map(); // id -> {state, sha, loaded, manifest}
  // What stays in the page whatever the records say: the seal and manifest of the UI
  // files once loaded. A module whose record is forgotten keeps its files, so its seal
  // must still stop a different build from joining them.
  const pageSeals = new Map();
  const pageManifests = new Map();
  const pendingTransitions = new Set();
  const recoveredOnce = new Set();
  let queue = Promise.resolve();
  let adapter = null;

  function doc() {
    return root && root.document ? root.document : null;
  }

  function pageQuery() {
    try {
      return root && root.location ? String(root.location.search || '') : '';
    } catch (_) {
      return '';
    }
  }

  function shell() {
    const api = root ? root.__SELKA_SHELL__ : undefined;
    return isObject(api) ? api : null;
  }

  function ownPreview(query) {
    try {
      return new URLSearchParams(query).get(PREVIEW_PARAMETER) === PREVIEW_VALUE;
    } catch (_) {
      return false;
    }
  }

  // Built at first use, so a page that sets up its shell or preview script later than
  // this one loads still gets them.
  function commands() {
    if (adapter !== null) return adapter;
    const api = shell();
    const nativeInvoke = api && typeof api.invoke === 'function' ? api.invoke.bind(api) : null;
    const preview = root ? root.SelkaPreview : undefined;
    if (isObject(preview) && typeof preview.createAdapter === 'function') {
      adapter = preview.createAdapter(pageQuery(), nativeInvoke);
      return adapter;
    }
    const inPreview = ownPreview(pageQuery());
    const invoke = (name, args) => {
      if (inPreview) return Promise.reject(failure(TEXT.preview));
      if (nativeInvoke === null) return Promise.reject(failure(TEXT.unavailable));
      try {
        return Promise.resolve(nativeInvoke(name, args));
      } catch (error) {
        return Promise.reject(error);
      }
    };
    adapter = Object.freeze({ preview: inPreview, invoke });
    return adapter;
  }

  // ---- Slots -----------------------------------------------------------------------

  // Compared by value, never spliced into a selector: the id is the registry's text.
  function slotsOf(moduleId) {
    const d = doc();
    if (!d) return [];
    return Array.from(d.querySelectorAll(`[${SLOT_ATTRIBUTE}]`)).filter((slot) => slot.getAttribute(SLOT_ATTRIBUTE) === moduleId);
  }

  function allSlots() {
    const d = doc();
    return d ? Array.from(d.querySelectorAll(`[${SLOT_ATTRIBUTE}]`)) : [];
  }

  function statusLineOf(slot) {
    return Array.from(slot.children).find((child) => child.classList.contains('selka-module-status')) || null;
  }

  function writeStatusText(element, text) {
    element.textContent = '';
    const d = doc();
    if (OWN_LINES.has(text)) {
      element.removeAttribute('data-i18n-skip');
      element.textContent = text;
    } else if (text.startsWith(TEXT.unavailablePrefix)) {
      element.removeAttribute('data-i18n-skip');
      const ours = d.createElement('span');
      ours.textContent = TEXT.unavailablePrefix;
      const theirs = d.createElement('span');
      theirs.setAttribute('data-i18n-skip', '');
      theirs.textContent = text.slice(TEXT.unavailablePrefix.length);
      element.append(ours, theirs);
    } else {
      element.setAttribute('data-i18n-skip', '');
      element.textContent = text;
    }
  }

  function showOnSlot(slot, moduleId, text, target) {
    const d = doc();
    let line = statusLineOf(slot);
    if (line === null) {
      line = d.createElement('div');
      line.className = 'selka-module-status';
      line.setAttribute('role', 'status');
      const name = d.createElement('b');
      name.className = 'selka-module-name';
      const label = slot.getAttribute('aria-label');
      if (label) {
        name.textContent = label;
      } else {
        name.setAttribute('data-i18n-skip', '');
        name.textContent = lastPartTitle(moduleId);
      }
      const separator = d.createElement('span');
      separator.className = 'selka-module-separator';
      separator.setAttribute('aria-hidden', 'true');
      separator.setAttribute('data-i18n-skip', '');
      separator.textContent = ' · ';
      const status = d.createElement('span');
      status.className = 'selka-module-status-text';
      line.append(name, separator, status);
      slot.prepend(line);
    }
    writeStatusText(line.querySelector('.selka-module-status-text'), text);
    const old = line.querySelector('.selka-module-action');
    if (old) old.remove();
    if (target) {
      const button = d.createElement('button');
      button.type = 'button';
      button.className = 'selka-module-action';
      button.dataset.target = target;
      button.textContent = buttonLabel(target, text);
      button.disabled = pendingTransitions.has(moduleId);
      button.addEventListener('click', () => {
        runTransition(moduleId, target);
      });
      line.append(button);
    }
    slot.setAttribute(STATUS_ATTRIBUTE, text);
  }

  function showStatus(moduleId, text, target) {
    for (const slot of slotsOf(moduleId)) showOnSlot(slot, moduleId, text, target || null);
  }

  function clearStatus(moduleId) {
    for (const slot of slotsOf(moduleId)) {
      const line = statusLineOf(slot);
      if (line) line.remove();
      slot.removeAttribute(STATUS_ATTRIBUTE);
    }
  }

  function showOnEverySlot(text) {
    for (const slot of allSlots()) {
      const moduleId = slot.getAttribute(SLOT_ATTRIBUTE);
      showOnSlot(slot, moduleId, text, null);
    }
  }

  // ---- Hooks, records, loading -----------------------------------------------------

  async function callHook(moduleId, name) {
    const own = hooks.get(moduleId);
    if (!own || typeof own[name] !== 'function') return;
    await own[name]();
  }

  async function disconnectQuietly(moduleId) {
    try {
      await callHook(moduleId, 'disconnect');
    } catch (_) {
      // A module that cannot tidy up is held all the same.
    }
  }

  function record(moduleId, changes) {
    const previous = records.get(moduleId) || { state: null, sha: null, loaded: false, manifest: null };
    records.set(moduleId, { ...previous, ...changes });
  }

  function knownModules() {
    return Array.from(new Set([...records.keys(), ...hooks.keys()]));
  }

  // Every known module leaves the page's life and is held, with one text on its slots.
  async function holdEverything(text) {
    for (const moduleId of knownModules()) {
      await disconnectQuietly(moduleId);
      record(moduleId, { state: HOLD });
      showStatus(moduleId, text, null);
    }
  }

  function loadElement(moduleId, entry) {
    const d = doc();
    // Each part is encoded: the URL must name the very file the manifest declares, and
    // an unencoded "%2e%2e", "?" or "#" would make it name another one.
    const href = `modules/${moduleId}/${entry.split('/').map(encodeURIComponent).join('/')}`;
    return new Promise((resolve, reject) => {
      let element;
      if (entry.endsWith('.css')) {
        element = d.createElement('link');
        element.rel = 'stylesheet';
        element.href = href;
      } else {
        element = d.createElement('script');
        element.async = false;
        element.src = href;
      }
      element.addEventListener('load', () => resolve(), { once: true });
      element.addEventListener(
        'error',
        () => {
          element.remove();
          reject(failure(TEXT.assetFailed));
        },
        { once: true },
      );
      d.head.appendChild(element);
    });
  }

  // The manifest is known before the files run, so a payload may ask `assetIntegrity`
  // while it loads.
  async function loadModuleUi(moduleId, manifest, entries) {
    pageManifests.set(moduleId, manifest);
    for (const entry of entries) await loadElement(moduleId, entry);
  }

  // A row the registry may be vouching for: admitted, its files loaded once per page
  // life, mounted when it comes back to running; any refusal holds it with its reason.
  async function bringIn(row) {
    const moduleId = row.module_id;
    const previous = records.get(moduleId);
    const wasRunning = previous !== undefined && RUNNING_STATES.includes(previous.state);
    try {
      const { manifest, entries } = admit(row);
      const seal = pageSeals.get(moduleId);
      if (seal !== undefined && seal !== row.module_sha256) throw failure(TEXT.buildChanged);
      if (seal === undefined) {
        await loadModuleUi(moduleId, manifest, entries);
        pageSeals.set(moduleId, row.module_sha256);
      }
      if (!wasRunning) await callHook(moduleId, 'mount');
      record(moduleId, { state: row.state, sha: row.module_sha256, loaded: true, manifest });
      clearStatus(moduleId);
    } catch (error) {
      await disconnectQuietly(moduleId);
      record(moduleId, { state: HOLD });
      const target = RUNNING_STATES.includes(row.state) ? 'READY' : null;
      showStatus(moduleId, messageOf(error, TEXT.moduleUnavailable), target);
    }
  }

  async function settleRow(row) {
    const moduleId = row.module_id;
    const previous = records.get(moduleId);
    if (row.state === 'QUIET' || row.state === 'DISCONNECTED') {
      if (hooks.has(moduleId) && (!previous || previous.state !== row.state)) {
        try {
          await callHook(moduleId, row.state === 'QUIET' ? 'quiet' : 'disconnect');
        } catch (_) {
          // The row is shown as the registry reports it whether or not the module tidied up.
        }
      }
      record(moduleId, { state: row.state });
      if (row.state === 'QUIET') showStatus(moduleId, TEXT.quiet, 'READY');
      else showStatus(moduleId, TEXT.disconnected, 'REINSTALL');
      return;
    }
    if (row.state === 'AVAILABLE' && row.hash_verified === true) {
      record(moduleId, { state: row.state });
      showStatus(moduleId, TEXT.off, 'READY');
      return;
    }
    await bringIn(row);
  }

  function needsRecovery(row) {
    return RUNNING_STATES.includes(row.state) && row.health === 'RECOVERY_REQUIRED';
  }

  async function update(list) {
    if (!isObject(list) || !Array.isArray(list.modules)) throw failure(TEXT.unavailable);
    const rows = list.modules;
    const seen = new Set();
    let identityBroken = false;
    for (const row of rows) {
      const moduleId = isObject(row) ? row.module_id : undefined;
      if (!isModuleId(moduleId) || seen.has(moduleId)) identityBroken = true;
      if (typeof moduleId === 'string') seen.add(moduleId);
    }
    if (identityBroken) {
      await holdEverything(TEXT.identityInvalid);
      for (const moduleId of seen) showStatus(moduleId, TEXT.identityRow, null);
      return [];
    }
    for (const row of rows) await settleRow(row);
    for (const moduleId of Array.from(records.keys())) {
      if (seen.has(moduleId)) continue;
      await disconnectQuietly(moduleId);
      records.delete(moduleId);
      showStatus(moduleId, TEXT.moduleUnavailable, null);
    }
    return rows.filter(needsRecovery).map((row) => row.module_id);
  }

  async function readAndUpdate() {
    try {
      const list = await commands().invoke(LIST_COMMAND, {});
      const recoveries = await update(list);
      return { list, recoveries };
    } catch (error) {
      await holdEverything(TEXT.unavailable);
      throw error;
    }
  }

  // Refreshes run one after another; each waits for the one before, whatever its end.
  function refresh() {
    const run = queue.then(readAndUpdate).then(({ list, recoveries }) => {
      startRecoveries(recoveries);
      return list;
    });
    queue = run.catch(() => undefined);
    return run;
  }

  // A refresh started by the page itself (load, events, buttons): its failure is shown
  // on every slot, since nobody else is waiting for it.
  function refreshShown() {
    return refresh().catch((error) => {
      showOnEverySlot(reasonOf(error));
    });
  }

  // The button the owner pressed stays as it was, usable again; only the text says why.
  function showTransitionFailure(moduleId, text, target) {
    for (const slot of slotsOf(moduleId)) {
      const line = statusLineOf(slot);
      const button = line ? line.querySelector('.selka-module-action') : null;
      if (button === null) {
        showOnSlot(slot, moduleId, text, target);
        continue;
      }
      writeStatusText(line.querySelector('.selka-module-status-text'), text);
      button.disabled = false;
      slot.setAttribute(STATUS_ATTRIBUTE, text);
    }
  }

  // What a recovery button does: one transition at a time per module, then a refresh.
  async function runTransition(moduleId, target) {
    if (pendingTransitions.has(moduleId)) return;
    pendingTransitions.add(moduleId);
    for (const slot of slotsOf(moduleId)) {
      const button = slot.querySelector('.selka-module-action');
      if (button) button.disabled = true;
    }
    try {
      await commands().invoke(TRANSITION_COMMAND, { moduleId, state: target });
    } catch (error) {
      pendingTransitions.delete(moduleId);
      // A native refusal is a bare string: it has no message, so the slot keeps to
      // our own sentence rather than the registry's code.
      showTransitionFailure(moduleId, messageOf(error, TEXT.moduleUnavailable), target);
      return;
    }
    pendingTransitions.delete(moduleId);
    await refreshShown();
  }

  // After an application start nothing of a running module has been started in this
  // process, so the registry reports it needing recovery; the Retry the owner would
  // otherwise press is sent once per module and page life. A module held for its own
  // reason ("HOLD": its service died) still waits for the owner.
  function startRecoveries(moduleIds) {
    for (const moduleId of moduleIds) {
      if (recoveredOnce.has(moduleId)) continue;
      recoveredOnce.add(moduleId);
      runTransition(moduleId, 'READY');
    }
  }

  // ---- Public ----------------------------------------------------------------------

  function register(moduleId, moduleHooks) {
    if (!isModuleId(moduleId) || hooks.has(moduleId)) throw failure(TEXT.duplicateRegistration);
    const own = isObject(moduleHooks) ? moduleHooks : {};
    hooks.set(
      moduleId,
      Object.freeze({
        mount: typeof own.mount === 'function' ? own.mount : undefined,
        quiet: typeof own.quiet === 'function' ? own.quiet : undefined,
        disconnect: typeof own.disconnect === 'function' ? own.disconnect : undefined,
      }),
    );
  }

  function assetIntegrity(moduleId, path) {
    const manifest = pageManifests.get(moduleId);
    if (!isSafeAssetPath(path) || !declaresWithDigest(manifest, path)) throw failure(TEXT.undeclaredAsset);
    return '';
  }

  // Whether the module's UI is in the page and the registry currently vouches for it.
  function isLoaded(moduleId) {
    const current = records.get(moduleId);
    return current !== undefined && current.loaded === true && RUNNING_STATES.includes(current.state);
  }

  function start() {
    const d = doc();
    if (!d) return;
    const firstRefresh = () => {
      refreshShown();
    };
    if (d.readyState === 'loading') d.addEventListener('DOMContentLoaded', firstRefresh, { once: true });
    else Promise.resolve().then(firstRefresh);
    d.addEventListener(CORE_COMPLETE_EVENT, () => {
      refreshShown();
    });
    if (commands().preview) return;
    const api = shell();
    if (!api || typeof api.listen !== 'function') return;
    try {
      Promise.resolve(
        api.listen(CHANGED_EVENT, () => {
          refreshShown();
        }),
      ).catch(() => undefined);
    } catch (_) {
      // Without the event the slots still follow every other trigger.
    }
  }

  const SelkaModuleLifecycle = Object.freeze({
    register,
    refresh,
    assetIntegrity,
    isLoaded,
    reasonOf,
    isSafeAssetPath,
    isModuleId,
  });

  if (root) {
    root.SelkaModuleLifecycle = SelkaModuleLifecycle;
    start();
  }
})(typeof window !== 'undefined' ? window : undefined);
