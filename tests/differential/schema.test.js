'use strict';
// Our schema evaluator against Ajv in draft 2020-12 mode, on both embedded documents:
// generated valid instances of every definition and random mutations of them must be
// accepted or refused alike. The instances stay inside what both can agree on: numbers
// are never whole values written as non-integers (JavaScript cannot tell 5.0 from 5),
// and integers stay within 2^53.

const test = require('node:test');
const assert = require('node:assert/strict');
const Ajv2020 = require('ajv/dist/2020').default;
const { cliPath, runLines, seededRandom, testSeed } = require('./lib/cli.js');
const { generators, mutate } = require('./lib/routing_instances.js');
const { isDateTime } = require('./lib/date_time.js');

const ADAPTER_ID = 'urn:ormin:selka:vireo-manor-routing-consent-adapter:v1.2';

function document(which) {
  return JSON.parse(require('node:child_process').execFileSync(cliPath('SELKA_SCHEMA_CLI'), ['--document', which], {
    encoding: 'utf8',
  }));
}

function ajvFor(adapter, send) {
  const ajv = new Ajv2020({ strictTypes: false, allErrors: false });
  ajv.addFormat('date-time', { type: 'string', validate: isDateTime });
  ajv.addSchema(send);
  ajv.addSchema(adapter);
  return ajv;
}

test('both embedded documents compile under Ajv in draft 2020-12 mode', () => {
  const adapter = document('adapter');
  const send = document('send');
  assert.equal(adapter.$schema, 'https://json-schema.org/draft/2020-12/schema');
  const ajv = ajvFor(adapter, send);
  assert.ok(ajv.getSchema(ADAPTER_ID));
  assert.ok(ajv.getSchema(send.$id));
});

test('our evaluator and Ajv accept and refuse the same instances', () => {
  const adapter = document('adapter');
  const ajv = ajvFor(adapter, document('send'));
  const random = seededRandom(testSeed(2020));
  const gen = generators(random);

  const cases = [];
  for (const name of Object.keys(adapter.$defs)) {
    const make = gen.valid[name];
    assert.ok(make, `no generator for the definition ${name}`);
    for (let i = 0; i < 60; i += 1) {
      const value = make();
      cases.push({ name, value, origin: 'valid' });
      for (let j = 0; j < 3; j += 1) cases.push({ name, value: mutate(random, value, gen), origin: 'mutated' });
    }
  }

  const ours = runLines(cliPath('SELKA_SCHEMA_CLI'), [], cases.map((c) => JSON.stringify([c.name, c.value])));
  const outcomes = { valid: new Set(), mutated: new Set() };
  cases.forEach((c, i) => {
    const theirs = ajv.getSchema(`${ADAPTER_ID}#/$defs/${c.name}`)(c.value) ? '1' : '0';
    assert.equal(ours[i], theirs, `${c.origin} ${c.name}: ${JSON.stringify(c.value)}`);
    if (c.origin === 'valid') assert.equal(theirs, '1', `the generator made an invalid ${c.name}`);
    outcomes[c.origin].add(theirs);
  });
  // Mutations that never break anything, or always do, would test little.
  assert.deepEqual([...outcomes.mutated].sort(), ['0', '1']);
});
