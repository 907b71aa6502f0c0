'use strict';
// Ajv (draft 2020-12) validating the same RC_RESPONSE_V1 that routing_wire_bench checks,
// to set our evaluator beside a general JSON Schema validator. `make bench` runs it
// through the routing_ajv_bench wrapper; by hand:
//
//   node bench/routing_ajv_bench.js build/bench/bench/routing_wire_bench
//
// Ajv checks the schema only; the C++ figure to compare is BM_SchemaCheckOfTheReplyOnly
// (and BM_ValidateRoutingResponseWithFiveReceiptChain for the whole check).

const { execFileSync } = require('node:child_process');

const Ajv2020 = require('ajv/dist/2020').default;

const { isDateTime } = require('../tests/differential/lib/date_time.js');

const kMeasureMs = 2000;

function main(benchBinary) {
  const document = JSON.parse(execFileSync(benchBinary, ['--dump-document'], { encoding: 'utf8' }));
  const ajv = new Ajv2020({ strictTypes: false });
  ajv.addFormat('date-time', { type: 'string', validate: isDateTime });
  ajv.addSchema(document.send);
  ajv.addSchema(document.adapter);
  const validate = ajv.getSchema(`${document.adapter.$id}#/$defs/RC_RESPONSE_V1`);
  if (!validate(document.reply)) throw new Error(`Ajv refuses the benchmark reply: ${ajv.errorsText(validate.errors)}`);

  for (let i = 0; i < 20000; i += 1) validate(document.reply); // warm the JIT
  let iterations = 0;
  const start = process.hrtime.bigint();
  let elapsedMs = 0;
  while (elapsedMs < kMeasureMs) {
    for (let i = 0; i < 1000; i += 1) validate(document.reply);
    iterations += 1000;
    elapsedMs = Number(process.hrtime.bigint() - start) / 1e6;
  }
  const perSecond = (iterations / elapsedMs) * 1000;
  console.log(`Ajv ${require('ajv/package.json').version} RC_RESPONSE_V1 schema check, five receipts: ` +
    `${Math.round(perSecond).toLocaleString('en')} ops/s (${(1e6 / perSecond).toFixed(2)} us each)`);
}

if (process.argv.length !== 3) {
  process.stderr.write('usage: node routing_ajv_bench.js <path of routing_wire_bench>\n');
  process.exit(2);
}
main(process.argv[2]);
