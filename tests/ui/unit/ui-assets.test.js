'use strict';
// The fixed-content files of the UI: manifest, catalogues, insignia and favicon,
// wordmark, raster icons and fonts, read as the shell serves them.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { describe, it } = require('node:test');

const { uiDir } = require('../lib/load-script.js');
const { decodePng } = require('../lib/png.js');

const REPO_ROOT = path.resolve(__dirname, '..', '..', '..');
const read = (file) => fs.readFileSync(path.join(uiDir(), file));
const text = (file) => read(file).toString('utf8');

// A JSON file written with two-space indentation and a final newline.
function assertTwoSpaceJson(file, expected) {
  const raw = text(file);
  assert.deepEqual(JSON.parse(raw), expected, file);
  assert.equal(raw, `${JSON.stringify(expected, null, 2)}\n`, `${file} layout`);
  assert.notEqual(raw.charCodeAt(0), 0xfeff, `${file} has no byte-order mark`);
}

describe('fixed-content assets', () => {
  it('has the web manifest naming the two manifest icons', () => {
    assertTwoSpaceJson('site.webmanifest', {
      name: 'Ormin.Selka',
      short_name: 'Selka',
      icons: [
        { src: 'ormin-brand/icon-192.png', sizes: '192x192', type: 'image/png' },
        { src: 'ormin-brand/icon-512.png', sizes: '512x512', type: 'image/png' },
      ],
    });
  });

  it('has the two catalogues', () => {
    assertTwoSpaceJson('selka-capability-catalog.json', {
      schema: 'SELKA_CAPABILITY_CATALOG_V1',
      core_rights: ['Memory controls', 'Fullerase', 'Provenance', 'Authority controls', 'Receipts', 'Export', 'Disconnect and revoke'],
      entries: [],
    });
    assertTwoSpaceJson('selka-product-catalog.json', {
      schema: 'SELKA_PRODUCT_CATALOG_V1',
      products: [
        {
          id: 'APP',
          label: 'Selka App',
          segments: [{ id: 'PERSONAL', label: 'Personal', tiers: [{ id: 'starter', label: 'Starter' }] }],
        },
      ],
    });
  });

  it('serves the same bytes as insignia and favicon: four turned squares in their colours', () => {
    const insignia = read('assets/insignia.svg');
    assert.deepEqual(insignia, read('ormin-brand/favicon.svg'));
    const svg = insignia.toString('utf8');
    assert.match(svg, /^<svg [^>]*viewBox="0 0 100 100"[^>]*role="img"[^>]*aria-label="Ormin four-diamond compass"[^>]*shape-rendering="geometricPrecision"/);
    assert.match(svg, /<title>Ormin four-diamond compass<\/title>/);
    const squares = Array.from(svg.matchAll(/<rect x="([\d.]+)" y="([\d.]+)" width="24" height="24" rx="3" fill="(#[0-9A-F]{6})" transform="rotate\(45 ([\d.]+) ([\d.]+)\)"\/>/g), (m) => ({
      fill: m[3],
      centre: [Number(m[4]), Number(m[5])],
      corner: [Number(m[1]), Number(m[2])],
    }));
    assert.deepEqual(squares.map((s) => [s.fill, ...s.centre]).sort(), [
      ['#00A6A6', 31, 50],
      ['#F50C03', 50, 69],
      ['#FF7600', 69, 50],
      ['#FFFFFF', 50, 31],
    ]);
    for (const square of squares) assert.deepEqual(square.corner, [square.centre[0] - 12, square.centre[1] - 12]);
  });

  it('draws the wordmark as paths in three fill groups', () => {
    const svg = text('assets/wordmark.svg');
    assert.match(svg, /^<svg [^>]*viewBox="0 0 707 66"[^>]*role="img"[^>]*aria-label="ORMIN.SELKA"/);
    assert.match(svg, /<title>ORMIN.SELKA<\/title>/);
    const groups = Array.from(svg.matchAll(/<g fill="(#[0-9a-f]{6})"><path d="([^"]+)"\/><\/g>/g), (m) => m[1]);
    assert.deepEqual(groups, ['#ff7600', '#3d8fe0', '#ffffff']);
    assert.doesNotMatch(svg, /<text/);
  });

  it('rasterises the insignia into the touch and manifest icons', () => {
    // Sample points in the 100-unit box: the four diamond centres and a corner.
    const samples = [
      { at: [50, 31], rgb: [255, 255, 255] },
      { at: [69, 50], rgb: [255, 118, 0] },
      { at: [31, 50], rgb: [0, 166, 166] },
      { at: [50, 69], rgb: [245, 12, 3] },
      { at: [3, 3], rgb: [7, 17, 31] },
    ];
    for (const side of [180, 192, 512]) {
      const image = decodePng(read(`ormin-brand/icon-${side}.png`));
      assert.equal(image.width, side);
      assert.equal(image.height, side);
      for (const sample of samples) {
        const [x, y] = sample.at.map((unit) => Math.floor((unit / 100) * side));
        assert.deepEqual(image.at(x, y), sample.rgb, `icon-${side} at ${sample.at}`);
      }
    }
  });

  it('packs four PNG images of 16 to 64 pixels, 32 bits each, into the favicon ICO', () => {
    const ico = read('ormin-brand/favicon.ico');
    assert.equal(ico.readUInt16LE(0), 0);
    assert.equal(ico.readUInt16LE(2), 1);
    const count = ico.readUInt16LE(4);
    const images = [];
    for (let i = 0; i < count; i += 1) {
      const entry = 6 + 16 * i;
      const size = ico.readUInt32LE(entry + 8);
      const offset = ico.readUInt32LE(entry + 12);
      const png = ico.subarray(offset, offset + size);
      const image = decodePng(png);
      images.push({ side: ico[entry], bits: ico.readUInt16LE(entry + 6), width: image.width, height: image.height });
    }
    assert.deepEqual(images, [16, 32, 48, 64].map((side) => ({ side, bits: 32, width: side, height: side })));
  });

  it('ships the Work Sans faces unchanged from the pinned release, and a small WOFF2 wordmark face', () => {
    const release = path.join(REPO_ROOT, 'node_modules', '@expo-google-fonts', 'work-sans');
    const pairs = [
      ['assets/WorkSans-Regular.ttf', '400Regular/WorkSans_400Regular.ttf'],
      ['assets/WorkSans-Bold.ttf', '700Bold/WorkSans_700Bold.ttf'],
    ];
    for (const [shipped, source] of pairs) {
      const bytes = read(shipped);
      assert.deepEqual(bytes, fs.readFileSync(path.join(release, source)), shipped);
      assert.equal(bytes.readUInt32BE(0), 0x00010000, `${shipped} is TrueType`);
      assert.ok(bytes.includes(Buffer.from('Version 2.012', 'utf16le').swap16()), `${shipped} is version 2.012`);
    }
    const face = read('assets/vellumark-thin-wordmark.woff2');
    assert.equal(face.toString('latin1', 0, 4), 'wOF2');
    assert.ok(face.length < 4096, `the wordmark face holds only its letters (${face.length} bytes)`);
  });
});
