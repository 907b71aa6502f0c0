'use strict';
// The C++ command-line programs these tests compare against independent JavaScript
// implementations, and a seeded random source so that a failure can be replayed.

const { execFileSync } = require('node:child_process');

function cliPath(variable) {
  const path = process.env[variable];
  if (!path) throw new Error(`${variable} must name the built program (CTest sets it)`);
  return path;
}

// Feeds one input line per item to the program and returns its output lines.
function runLines(program, args, lines) {
  const output = execFileSync(program, args, {
    input: lines.map((line) => `${line}\n`).join(''),
    encoding: 'utf8',
    maxBuffer: 256 * 1024 * 1024,
  });
  const result = output.split('\n');
  if (result[result.length - 1] === '') result.pop();
  if (result.length !== lines.length) {
    throw new Error(`${program} answered ${result.length} lines for ${lines.length} inputs`);
  }
  return result;
}

// mulberry32: small, fast and good enough to spread test inputs.
function seededRandom(seed) {
  let state = seed >>> 0;
  const next = () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const int = (n) => Math.floor(next() * n);
  return {
    next,
    int,
    pick: (items) => items[int(items.length)],
    chance: (p) => next() < p,
  };
}

// The seed comes from the environment when a failure is being replayed.
function testSeed(fallback) {
  const text = process.env.SELKA_DIFFERENTIAL_SEED;
  return text ? Number(text) : fallback;
}

module.exports = { cliPath, runLines, seededRandom, testSeed };
