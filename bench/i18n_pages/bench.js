'use strict';
// The language layer's cost to a page that rewrites its lines. Two frames hold the same
// page, one with the layer (and a Spanish pack of 2,500 entries and three rules), one
// without; each holds LINE_COUNT text nodes. A batch rewrites every node, lets the
// microtask checkpoint happen (the layer's observer runs there, as it would after any
// view's writes) and then forces layout. The native side times the batches; this script
// only runs them, so the two frames take their turns and share whatever the engine or
// the machine does meanwhile.
(function () {
  const LINE_COUNT = 1000;
  const PACK_SIZE = 2500;
  const LANGUAGE = 'es';
  // Shaped like the real packs' rules: whole-line patterns with one capture.
  const RULES = Object.freeze([
    { from: '^Playing in (.+)$', to: 'Jugando en $1' },
    { from: '^(\\d+) new messages?$', to: '$1 mensajes nuevos' },
    { from: '^Saved (.+) ago$', to: 'Guardado hace $1' },
  ]);

  // The wordings of set 0 and set 1, node by node. The batches alternate between them,
  // so that each batch really changes every node. In each set half the nodes show a
  // pack entry ("Line N"); of the other half one in five matches a rule and the rest are
  // lines no pack knows, which the layer still looks up and tries against every rule.
  function wordingOf(set, index) {
    if (index % 2 === set) return { source: `Line ${set * LINE_COUNT + index}`, kind: 'entry' };
    const other = Math.floor(index / 2);
    if (other % 5 === 0) {
      switch ((other / 5) % 3) {
        case 0:
          return { source: `Playing in Room ${index}`, kind: 'rule' };
        case 1:
          return { source: `${index} new messages`, kind: 'rule' };
        default:
          return { source: `Saved ${index} minutes ago`, kind: 'rule' };
      }
    }
    return { source: set === 0 ? `Draft ${index} waiting for review` : `Note ${index} kept for later`, kind: 'unknown' };
  }

  // What the layer must show for a line, from this script's own reading of the pack.
  function expectedShown(wording) {
    if (wording.kind === 'entry') return wording.source.replace(/^Line /, 'Línea ');
    if (wording.kind === 'rule') {
      for (const rule of RULES) {
        const pattern = new RegExp(rule.from);
        if (pattern.test(wording.source)) return wording.source.replace(pattern, rule.to);
      }
    }
    return wording.source;
  }

  const SETS = [0, 1].map((set) => Array.from({ length: LINE_COUNT }, (unused, index) => wordingOf(set, index)));
  // The batches write from plain arrays, so that building strings costs neither frame.
  const SOURCES = SETS.map((set) => set.map((wording) => wording.source));

  const frames = new Map();

  function frameOf(name) {
    const frame = frames.get(name);
    if (!frame) throw new Error(`no frame ${name}`);
    return frame;
  }

  function layer() {
    const element = document.getElementById('layered');
    return element && element.contentWindow ? element.contentWindow.SelkaI18n : undefined;
  }

  function fill(name) {
    const element = document.getElementById(name);
    const frameDocument = element.contentDocument;
    const host = frameDocument.getElementById('lines');
    const nodes = [];
    const fragment = frameDocument.createDocumentFragment();
    for (const line of SOURCES[0]) {
      const paragraph = frameDocument.createElement('p');
      const node = frameDocument.createTextNode(line);
      paragraph.append(node);
      fragment.append(paragraph);
      nodes.push(node);
    }
    host.append(fragment);
    frames.set(name, { body: frameDocument.body, nodes, next: 1 });
  }

  async function batch(frame) {
    const lines = SOURCES[frame.next];
    frame.next ^= 1;
    const nodes = frame.nodes;
    for (let index = 0; index < nodes.length; index++) nodes[index].data = lines[index];
    // The observer's callback is a microtask queued by the first write; this await
    // resumes after it, so its work is inside the batch in the layered frame.
    await Promise.resolve();
    return frame.body.offsetHeight;
  }

  window.selkaI18nBench = Object.freeze({
    // The top page's load event waits for both frames.
    ready() {
      return document.readyState === 'complete' && typeof layer() === 'object';
    },

    async setup() {
      const i18n = layer();
      const entries = {};
      for (let index = 0; index < PACK_SIZE; index++) entries[`Line ${index}`] = `Línea ${index}`;
      i18n.register(LANGUAGE, entries, RULES.map((rule) => ({ ...rule })));
      i18n.setLanguage(LANGUAGE);
      fill('plain');
      fill('layered');
      await Promise.resolve();
      frameOf('plain').body.offsetHeight;
      frameOf('layered').body.offsetHeight;
      return { language: i18n.language, entries: i18n.coverage(LANGUAGE), rules: RULES.length, lines: LINE_COUNT };
    },

    // `count` batches in one frame; with none, only the script's own round trip.
    async run(name, count) {
      const frame = frameOf(name);
      let height = 0;
      for (let done = 0; done < count; done++) height = await batch(frame);
      return height;
    },

    // Whether each frame shows what it should after its last batch: the layered one
    // every known line in Spanish and the rest as written, the plain one as written.
    check() {
      const wrong = {};
      for (const [name, frame] of frames) {
        const set = SETS[frame.next ^ 1];
        let count = 0;
        frame.nodes.forEach((node, index) => {
          const want = name === 'layered' ? expectedShown(set[index]) : set[index].source;
          if (node.data !== want) count++;
        });
        wrong[name] = count;
      }
      return wrong;
    },

    // Where a batch's time goes, by the page's own clock: the writes (with the layer
    // watching, each also makes a mutation record), the microtask checkpoint (the
    // layer's observer, in the layered frame) and the forced layout. The clock steps by
    // whole milliseconds, near a phase's length, so only means over many batches say
    // anything; a phase's reading is a whole step or none, about in proportion.
    async phases(name, count) {
      const frame = frameOf(name);
      const sums = { writes: 0, checkpoint: 0, layout: 0 };
      for (let done = 0; done < count; done++) {
        const lines = SOURCES[frame.next];
        frame.next ^= 1;
        const nodes = frame.nodes;
        const start = performance.now();
        for (let index = 0; index < nodes.length; index++) nodes[index].data = lines[index];
        const written = performance.now();
        await Promise.resolve();
        const observed = performance.now();
        frame.body.offsetHeight;
        const laidOut = performance.now();
        sums.writes += written - start;
        sums.checkpoint += observed - written;
        sums.layout += laidOut - observed;
      }
      for (const phase of Object.keys(sums)) sums[phase] /= count;
      return sums;
    },

    // The smallest step of the page's clock.
    clockStep() {
      let step = Infinity;
      for (let tries = 0; tries < 20; tries++) {
        const first = performance.now();
        let next = performance.now();
        while (next === first) next = performance.now();
        step = Math.min(step, next - first);
      }
      return step;
    },
  });
})();
