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

const kMeasureMs = 2000;

function isDateTime(text) {
  const match = /^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(\.\d+)?(?:[Zz]|[+-](\d{2}):(\d{2}))$/.exec(text);
  if (!match) return false;
  const [year, month, day, hour, minute, second] = match.slice(1, 7).map(Number);
  const leap = (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0;
  const days = [31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31][month - 1];
  return month >= 1 && month <= 12 && day >= 1 && day <= days && hour <= 23 && minute <= 59 && second <= 60 &&
    (match[8] === undefined || (Number(match[8]) <= 23 && Number(match[9]) <= 59));
}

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
