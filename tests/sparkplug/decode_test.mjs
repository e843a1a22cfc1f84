// Decodes the messages sparkplug_write_messages wrote with sparkplug-payload, a Sparkplug B
// implementation we did not write (used only through its encode/decode API), prints them
// as JSON and compares them with what the scenario must give, written out by hand.
// Usage: node decode_test.mjs FOLDER   (QRX_NODE_MODULES: the node_modules beside this
// file; exits 77, skipped, when the package is not installed there)
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const folder = process.argv[2];
const modules =
  process.env.QRX_NODE_MODULES || path.join(path.dirname(fileURLToPath(import.meta.url)), 'node_modules');
let sparkplug;
try {
  const require = createRequire(path.join(modules, 'noop.js'));
  sparkplug = require('sparkplug-payload').get('spBv1.0');
} catch (e) {
  console.log(`sparkplug-payload is not installed in ${modules} (scripts/install-deps.sh test): ${e.message}`);
  process.exit(77);
}

// 64-bit numbers come as Long objects: as plain numbers (every one here is below 2^53).
function plain(value) {
  if (value && typeof value === 'object' && typeof value.toNumber === 'function') {
    return value.toNumber();
  }
  if (Array.isArray(value)) return value.map(plain);
  if (value && typeof value === 'object') {
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, plain(v)]));
  }
  return value;
}

const messages = readdirSync(folder)
  .filter((f) => f.endsWith('.bin'))
  .sort()
  .map((f) => ({
    topic: readFileSync(path.join(folder, f.replace(/\.bin$/, '.topic')), 'utf8'),
    payload: plain(sparkplug.decodePayload(readFileSync(path.join(folder, f)))),
  }));
console.log(JSON.stringify(messages, null, 1));

const t0 = 1700000000000;
const unit = { engUnit: { type: 'String', value: 'degC' }, description: { type: 'String', value: 'supply' } };
// The pump's metrics in its map's order: name, alias, type.
const pump = [
  ['temp', 65536, 'Double'],
  ['mode', 65537, 'UInt8'],
  ['run', 65538, 'Boolean'],
  ['count', 65539, 'UInt16'],
  ['trim', 65540, 'Int8'],
  ['ratio', 65541, 'Float'],
];
const born = [21.5, 2, true, 700, -3, 0.25];
const next = [-40, 3, false, 65535, -128, -1.5];

function data(values, timestamp, extra) {
  return values.map((value, i) => ({ alias: pump[i][1], type: pump[i][2], value, timestamp, ...extra }));
}

const expected = [
  {
    topic: 'spBv1.0/plant/NDEATH/edge1',
    payload: { timestamp: t0, metrics: [{ name: 'bdSeq', type: 'Int64', value: 5 }] },
  },
  {
    topic: 'spBv1.0/plant/NBIRTH/edge1',
    payload: {
      timestamp: t0 + 1,
      seq: 0,
      metrics: [
        { name: 'bdSeq', type: 'Int64', value: 5, timestamp: t0 + 1 },
        { name: 'Node Control/Rebirth', alias: 1, type: 'Boolean', value: false, timestamp: t0 + 1 },
        { name: 'Properties/Host Version', alias: 2, type: 'String', value: '0.1.0', timestamp: t0 + 1 },
        { name: 'Uplink/Backlog', alias: 3, type: 'UInt64', value: 42, timestamp: t0 + 1 },
      ],
    },
  },
  {
    topic: 'spBv1.0/plant/DBIRTH/edge1/pump',
    payload: {
      timestamp: t0 + 10,
      seq: 1,
      metrics: born.map((value, i) => ({
        name: pump[i][0],
        alias: pump[i][1],
        type: pump[i][2],
        value,
        timestamp: t0 + 10,
        ...(i === 0 ? { properties: unit } : {}),
      })),
    },
  },
  {
    topic: 'spBv1.0/plant/DDATA/edge1/pump',
    payload: { timestamp: t0 + 20, seq: 2, metrics: data(next, t0 + 20, {}) },
  },
  {
    topic: 'spBv1.0/plant/DDATA/edge1/pump',
    payload: { timestamp: t0 - 5000, seq: 3, metrics: data(born, t0 - 5000, { isHistorical: true }) },
  },
  { topic: 'spBv1.0/plant/DDEATH/edge1/pump', payload: { timestamp: t0 + 30, seq: 4, metrics: [] } },
];

assert.equal(messages.length, expected.length, 'the number of messages');
for (let i = 0; i < expected.length; i++) {
  assert.deepEqual(messages[i], expected[i], `message ${i} (${expected[i].topic})`);
}
console.log(`${expected.length} passed, 0 failed`);
