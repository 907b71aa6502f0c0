'use strict';
// A small HTML reader for the page lint: enough of the syntax to read the UI's own
// documents into an element tree with source lines, and to notice what a browser would
// silently repair (an end tag without its start, an element never closed), because a
// repaired page is not the page that was written.

const VOID_ELEMENTS = new Set([
  'area', 'base', 'br', 'col', 'embed', 'hr', 'img', 'input', 'link', 'meta', 'source', 'track', 'wbr',
]);
// Elements whose content is text up to their own end tag.
const RAW_TEXT_ELEMENTS = new Set(['script', 'style', 'textarea', 'title']);

const ENTITIES = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: '\u00a0' };

function decodeEntities(text) {
  return text.replace(/&(#x[0-9a-f]+|#[0-9]+|[a-z]+);/gi, (whole, name) => {
    if (name[0] === '#') {
      const code = name[1] === 'x' || name[1] === 'X' ? parseInt(name.slice(2), 16) : parseInt(name.slice(1), 10);
      return String.fromCodePoint(code);
    }
    return Object.prototype.hasOwnProperty.call(ENTITIES, name) ? ENTITIES[name] : whole;
  });
}

class Element {
  constructor(name, attributes, line, parent) {
    this.name = name;
    this.attributes = attributes; // [{name, value}] in source order
    this.line = line;
    this.parent = parent;
    this.children = []; // Elements and {text} nodes
  }

  has(name) {
    return this.attributes.some((attribute) => attribute.name === name);
  }

  get(name) {
    const found = this.attributes.find((attribute) => attribute.name === name);
    return found ? found.value : null;
  }

  get elements() {
    return this.children.filter((child) => child instanceof Element);
  }

  get text() {
    return this.children.map((child) => child.text).join('');
  }

  // Every element below this one, in document order.
  *descendants() {
    for (const child of this.elements) {
      yield child;
      yield* child.descendants();
    }
  }

  classes() {
    return (this.get('class') || '').split(/\s+/).filter(Boolean);
  }
}

function inSvg(element) {
  for (let node = element; node; node = node.parent) if (node.name === 'svg') return true;
  return false;
}

function lineAt(source, index) {
  let line = 1;
  for (let i = 0; i < index; i += 1) if (source.charCodeAt(i) === 10) line += 1;
  return line;
}

// Reads the attributes of a start tag's inside ("a=1 b='2' c").
function readAttributes(inside) {
  const attributes = [];
  const pattern = /([^\s"'>/=]+)(?:\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'=<>`]+)))?/g;
  let match;
  while ((match = pattern.exec(inside)) !== null) {
    const raw = match[2] ?? match[3] ?? match[4];
    attributes.push({ name: match[1].toLowerCase(), value: raw === undefined ? '' : decodeEntities(raw) });
  }
  return attributes;
}

// Returns {document, doctype, problems}: the root holds the top-level elements.
function parseHtml(source) {
  const problems = [];
  const document = new Element('#document', [], 1, null);
  let doctype = null;
  let current = document;
  let index = 0;
  const tagPattern = /<(!--|!doctype|\/?)([a-zA-Z][a-zA-Z0-9-]*)?/giy;

  while (index < source.length) {
    const next = source.indexOf('<', index);
    if (next === -1) {
      current.children.push({ text: decodeEntities(source.slice(index)) });
      break;
    }
    if (next > index) current.children.push({ text: decodeEntities(source.slice(index, next)) });
    tagPattern.lastIndex = next;
    const match = tagPattern.exec(source);
    if (!match) {
      current.children.push({ text: '<' });
      index = next + 1;
      continue;
    }
    const line = lineAt(source, next);
    if (match[1] === '!--') {
      const end = source.indexOf('-->', next + 4);
      if (end === -1) {
        problems.push({ line, message: 'comment is never closed' });
        break;
      }
      index = end + 3;
      continue;
    }
    const close = source.indexOf('>', next);
    if (close === -1) {
      problems.push({ line, message: 'tag is never closed' });
      break;
    }
    if (match[1].toLowerCase() === '!doctype') {
      doctype = source.slice(next, close + 1);
      index = close + 1;
      continue;
    }
    const name = (match[2] || '').toLowerCase();
    if (match[1] === '/') {
      index = close + 1;
      if (current.name !== name) {
        problems.push({ line, message: `</${name}> closes <${current.name}>` });
        // Recover the way a browser would: close up to the matching open element.
        let open = current;
        while (open && open.name !== name) open = open.parent;
        if (open && open.parent) current = open.parent;
        continue;
      }
      current = current.parent;
      continue;
    }
    const selfClosing = source[close - 1] === '/';
    const inside = source.slice(next + 1 + name.length, selfClosing ? close - 1 : close);
    const element = new Element(name, readAttributes(inside), line, current);
    current.children.push(element);
    index = close + 1;
    if (VOID_ELEMENTS.has(name)) continue;
    // "/>" closes an element only in SVG content; on an HTML element a browser ignores it.
    if (selfClosing) {
      if (inSvg(element)) continue;
      problems.push({ line, message: `<${name} /> does not close an HTML element` });
    }
    if (RAW_TEXT_ELEMENTS.has(name)) {
      const endPattern = new RegExp(`</${name}\\s*>`, 'ig');
      endPattern.lastIndex = index;
      const end = endPattern.exec(source);
      if (!end) {
        problems.push({ line, message: `<${name}> is never closed` });
        break;
      }
      const text = source.slice(index, end.index);
      if (text) element.children.push({ text: name === 'script' || name === 'style' ? text : decodeEntities(text) });
      index = end.index + end[0].length;
      continue;
    }
    current = element;
  }
  for (let open = current; open && open !== document; open = open.parent) {
    problems.push({ line: open.line, message: `<${open.name}> is never closed` });
  }
  return { document, doctype, problems };
}

// Matches one compound selector: tag, #id, .class and [attr] / [attr="value"] parts.
function matchesCompound(element, selector) {
  const pattern = /^([a-z][a-z0-9-]*)?((?:#[\w-]+|\.[\w-]+|\[[\w-]+(?:="[^"]*")?\])*)$/i;
  const match = pattern.exec(selector);
  if (!match) throw new Error(`unsupported selector: ${selector}`);
  if (match[1] && element.name !== match[1].toLowerCase()) return false;
  const parts = match[2].match(/#[\w-]+|\.[\w-]+|\[[\w-]+(?:="[^"]*")?\]/g) || [];
  return parts.every((part) => {
    if (part[0] === '#') return element.get('id') === part.slice(1);
    if (part[0] === '.') return element.classes().includes(part.slice(1));
    const [, name, value] = /^\[([\w-]+)(?:="([^"]*)")?\]$/.exec(part);
    return value === undefined ? element.has(name) : element.get(name) === value;
  });
}

module.exports = { Element, parseHtml, matchesCompound, VOID_ELEMENTS };
