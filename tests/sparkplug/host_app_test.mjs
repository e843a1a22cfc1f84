// The host-application checker (host_app.mjs) on recordings built here with
// sparkplug-payload's encoder: a good session passes with the summary worked out below by
// hand, and each rule has a bad sequence it catches at the message it names.
// Usage: node host_app_test.mjs   (QRX_NODE_MODULES as for host_app.mjs; exits 77,
// skipped, when sparkplug-payload is not installed)
import assert from 'node:assert/strict';
import {spawnSync} from 'node:child_process';
import {mkdtempSync, readFileSync, rmSync, writeFileSync} from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {test} from 'node:test';
import {fileURLToPath} from 'node:url';

import {dcmdMessage, parseArguments, UsageError} from './command.mjs';
import {checkRecords, kMaxViolationsKept, loadSparkplug, parseRecording} from './host_app.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const modules = process.env.QRX_NODE_MODULES || path.join(here, 'node_modules');
let sparkplug;
try {
  sparkplug = loadSparkplug(modules);
} catch (e) {
  console.log(`sparkplug-payload is not installed in ${modules} (scripts/install-deps.sh test): ${
      e.message}`);
  process.exit(77);
}

const t0 = 1700000000000;
const G = 'spBv1.0/plant';

function line(topic, payload) {
  return `${topic} ${Buffer.from(sparkplug.encodePayload(payload)).toString('hex')}`;
}
function nbirth(bdSeq, seq = 0, edge = 'edge1') {
  return line(`${G}/NBIRTH/${edge}`, {
    timestamp: t0,
    seq,
    metrics: [
      {name: 'bdSeq', type: 'Int64', value: bdSeq},
      {name: 'Node Control/Rebirth', alias: 1, type: 'Boolean', value: false},
    ],
  });
}
function ndeath(bdSeq, edge = 'edge1') {
  return line(
      `${G}/NDEATH/${edge}`,
      {timestamp: t0, metrics: [{name: 'bdSeq', type: 'Int64', value: bdSeq}]});
}
// A device's metrics: name, alias, datatype.
const devices = {
  pump: [
    ['temp', 65536, 'Double'],
    ['run', 65537, 'Boolean'],
  ],
  'fan 2': [['speed', 131072, 'UInt16']],
};
function dbirth(device, seq, values, time, edge = 'edge1') {
  return line(`${G}/DBIRTH/${edge}/${device}`, {
    timestamp: time,
    seq,
    metrics: devices[device].map(
        ([name, alias, type], i) => ({name, alias, type, value: values[i], timestamp: time})),
  });
}
function ddata(device, seq, values, time, extra = {}, edge = 'edge1') {
  return line(`${G}/DDATA/${edge}/${device}`, {
    timestamp: time,
    seq,
    metrics: devices[device].map(
        ([, alias, type], i) => ({alias, type, value: values[i], timestamp: time, ...extra})),
  });
}
function ddeath(device, seq, edge = 'edge1') {
  return line(`${G}/DDEATH/${edge}/${device}`, {timestamp: t0, seq, metrics: []});
}
function custom(type, device, payload) {
  return line(
      `${G}/${type}/edge1${device ? `/${device}` : ''}`, {timestamp: t0 + 1000, ...payload});
}

function check(lines) {
  return checkRecords(parseRecording(lines.join('\n') + '\n'), (b) => sparkplug.decodePayload(b));
}
function violations(summary) {
  return summary.violations.map((v) => [v.index, v.rule]);
}

// A session with every turn a host sees: births, data, a device's death and return,
// historical data, the seq's wrap, a rebirth, the node's death and a new session, a second
// edge node between, a host application's STATE and commands.
function goodSession() {
  const lines = [
    line('spBv1.0/STATE/scada', {timestamp: t0}),  // JSON in practice; never decoded
    nbirth(7),                                     // seq 0
    dbirth('pump', 1, [20.5, true], t0 + 1),
    dbirth('fan 2', 2, [100], t0 + 1),
    ddata('pump', 3, [21, false], t0 + 2),
    nbirth(0, 0, 'edge2'),  // another node numbers its own messages
    ddeath('fan 2', 4),
    ddata('pump', 5, [19, true], t0 - 500, {isHistorical: true}),  // older, flagged
    dbirth('fan 2', 6, [110], t0 + 3),
  ];
  // DDATA up to seq 255 and on through 0 to 3: the wrap.
  for (let i = 7; i < 260; i++) lines.push(ddata('fan 2', i % 256, [200 + i], t0 + 4 + i));
  lines.push(
      custom(
          'NCMD', null, {metrics: [{name: 'Node Control/Rebirth', type: 'Boolean', value: true}]}),
      custom('DCMD', 'pump', {metrics: [{name: 'run', type: 'Boolean', value: false}]}),
      nbirth(7),  // the rebirth: the same bdSeq, seq from 0, devices to be born again
      dbirth('pump', 1, [22, true], t0 + 400),
      ndeath(7),
      nbirth(8),  // a new session
      dbirth('pump', 1, [23.5, false], t0 + 500),
      ddata('pump', 2, [24, false], t0 + 501),
      ndeath(0, 'edge2'),
  );
  return lines;
}

test('a good session passes, its counts, births, deaths and last values as it sent them', () => {
  const summary = check(goodSession());
  assert.deepEqual(summary.violations, []);
  assert.equal(summary.violations_total, 0);
  assert.equal(summary.messages, 271);
  assert.deepEqual(
      summary.counts,
      {STATE: 1, NBIRTH: 4, DBIRTH: 5, DDATA: 256, DDEATH: 1, NCMD: 1, DCMD: 1, NDEATH: 2});
  const edge1 = summary.nodes['plant/edge1'];
  assert.deepEqual(
      edge1.counts, {NBIRTH: 3, DBIRTH: 5, DDATA: 256, DDEATH: 1, NCMD: 1, DCMD: 1, NDEATH: 1});
  assert.equal(edge1.births, 3);
  assert.equal(edge1.deaths, 1);
  assert.equal(edge1.bdSeq, 8);
  assert.equal(edge1.alive, true);
  assert.deepEqual(edge1.metrics.bdSeq, {value: 8, type: 'Int64'});
  assert.deepEqual(edge1.devices.pump, {
    counts: {DBIRTH: 3, DDATA: 3, DCMD: 1},
    births: 3,
    deaths: 0,
    alive: true,
    historical: 2,
    aliases: {temp: 65536, run: 65537},
    metrics: {
      temp: {value: 24, type: 'Double', timestamp: t0 + 501},
      run: {value: false, type: 'Boolean', timestamp: t0 + 501},
    },
  });
  assert.deepEqual(edge1.devices['fan 2'], {
    counts: {DBIRTH: 2, DDEATH: 1, DDATA: 253},
    births: 2,
    deaths: 1,
    alive: false,  // not born again after the rebirth
    historical: 0,
    aliases: {speed: 131072},
    metrics: {speed: {value: 459, type: 'UInt16', timestamp: t0 + 263}},
  });
  const edge2 = summary.nodes['plant/edge2'];
  assert.deepEqual(
      [edge2.births, edge2.deaths, edge2.bdSeq, edge2.alive, edge2.devices],
      [1, 1, 0, false, {}],
  );
});

// Each bad sequence: what it breaks, and the violations as [message index, rule].
const born =
    [nbirth(3), dbirth('pump', 1, [20, true], t0 + 1), ddata('pump', 2, [21, true], t0 + 2)];
const badCases = [
  ['bytes that are no payload', [...born, `${G}/DDATA/edge1/pump ff0102`], [[3, 'decode']]],
  ['a line without a payload', [...born, 'spBv1.0/plant/DDATA/edge1/pump'], [[3, 'line']]],
  ['a payload of odd hex', [...born, `${G}/DDATA/edge1/pump 0a0`], [[3, 'line']]],
  ['a payload that is not hex', [...born, `${G}/DDATA/edge1/pump zz`], [[3, 'line']]],
  ['a device message without its device', [...born, `${G}/DDATA/edge1 08021200`], [[3, 'topic']]],
  ['an unknown message type', [...born, `${G}/DINFO/edge1/pump 0802`], [[3, 'topic']]],
  ['DBIRTH before any NBIRTH', [dbirth('pump', 1, [20, true], t0)], [[0, 'nbirth-first']]],
  ['DDATA before any NBIRTH', [ddata('pump', 1, [20, true], t0)], [[0, 'nbirth-first']]],
  ['DDEATH before any NBIRTH', [ddeath('pump', 1)], [[0, 'nbirth-first']]],
  ['DDATA after the NDEATH', [...born, ndeath(3), ddata('pump', 3, [1, true], t0 + 3)], [[4, 'nbirth-first']]],
  ['an NBIRTH with seq 1', [nbirth(3, 1)], [[0, 'nbirth-seq']]],
  ['an NBIRTH without seq', [custom('NBIRTH', null, { metrics: [{ name: 'bdSeq', type: 'Int64', value: 3 }] })], [[0, 'nbirth-seq']]],
  ['a seq skipped', [...born, ddata('pump', 4, [1, true], t0 + 3)], [[3, 'seq']]],
  ['a seq repeated', [...born, ddata('pump', 2, [1, true], t0 + 3)], [[3, 'seq']]],
  ['a DDEATH out of seq', [...born, ddeath('pump', 0)], [[3, 'seq']]],
  ['a DBIRTH out of seq', [nbirth(3), dbirth('pump', 2, [1, true], t0)], [[1, 'seq']]],
  ['a message without seq', [...born, custom('DDATA', 'pump', { metrics: [{ alias: 65536, type: 'Double', value: 1 }] })], [[3, 'seq']]],
  ['one gap is one violation', [...born, ddata('pump', 5, [1, true], t0 + 3), ddata('pump', 6, [1, true], t0 + 4)], [[3, 'seq']]],
  ['DDATA of a device never born', [...born, ddata('fan 2', 3, [5], t0 + 3)], [[3, 'device-not-born']]],
  ['DDATA after its DDEATH', [...born, ddeath('pump', 3), ddata('pump', 4, [1, true], t0 + 3)], [[4, 'device-not-born']]],
  ['DDATA after a rebirth without its DBIRTH', [...born, nbirth(3), ddata('pump', 1, [1, true], t0 + 3)], [[4, 'device-not-born']]],
  ['a DDEATH of a device not born', [...born, ddeath('fan 2', 3)], [[3, 'device-not-born']]],
  ['a DDATA metric with its name', [...born, custom('DDATA', 'pump', { seq: 3, metrics: [{ name: 'temp', alias: 65536, type: 'Double', value: 1 }] })], [[3, 'ddata-name']]],
  ['a DDATA metric with an unknown alias', [...born, custom('DDATA', 'pump', { seq: 3, metrics: [{ alias: 65599, type: 'Double', value: 1 }] })], [[3, 'ddata-alias']]],
  ['a DDATA metric with another device\'s alias', [...born, dbirth('fan 2', 3, [1], t0), custom('DDATA', 'pump', { seq: 4, metrics: [{ alias: 131072, type: 'UInt16', value: 1 }] })], [[4, 'ddata-alias']]],
  ['a DDATA metric without alias or name', [...born, custom('DDATA', 'pump', { seq: 3, metrics: [{ type: 'Double', value: 1 }] })], [[3, 'ddata-alias']]],
  [
    'an alias only an earlier DBIRTH named',
    [...born, custom('DBIRTH', 'pump', { seq: 3, metrics: [{ name: 'temp', alias: 65536, type: 'Double', value: 1 }] }), ddata('pump', 4, [1, true], t0 + 2000)],
    [[4, 'ddata-alias']],
  ],
  ['a DBIRTH metric without a name', [nbirth(3), custom('DBIRTH', 'pump', { seq: 1, metrics: [{ alias: 65536, type: 'Double', value: 1 }] })], [[1, 'dbirth-name']]],
  [
    'a DBIRTH giving one alias twice',
    [nbirth(3), custom('DBIRTH', 'pump', { seq: 1, metrics: [{ name: 'a', alias: 9, type: 'Double', value: 1 }, { name: 'b', alias: 9, type: 'Double', value: 1 }] })],
    [[1, 'dbirth-alias']],
  ],
  ['an NDEATH with another bdSeq', [...born, ndeath(4)], [[3, 'ndeath-bdseq']]],
  ['an NDEATH of an earlier session', [...born, nbirth(4), ndeath(3)], [[4, 'ndeath-bdseq']]],
  ['an NBIRTH after an NDEATH with its bdSeq', [...born, ndeath(3), nbirth(3)], [[4, 'rebirth-bdseq']]],
  ['an NBIRTH without bdSeq', [custom('NBIRTH', null, { seq: 0, metrics: [] })], [[0, 'bdseq-missing']]],
  ['an NDEATH without bdSeq', [...born, custom('NDEATH', null, { metrics: [] })], [[3, 'bdseq-missing']]],
  ['an older value not flagged historical', [...born, ddata('pump', 3, [5, false], t0 - 5000)], [[3, 'historical']]],
  [
    'an older value after a device\'s rebirth',
    [...born, ddeath('pump', 3), dbirth('pump', 4, [20, true], t0 + 5), ddata('pump', 5, [5, false], t0 + 6), ddata('pump', 6, [5, false], t0 + 4)],
    [[6, 'historical']],
  ],
];

for (const [what, lines, expected] of badCases) {
  test(`caught: ${what}`, () => {
    const summary = check(lines);
    // An older value breaks the rule once per metric; the others once per message.
    const got = violations(summary);
    const distinct =
        got.filter(([i, r], k) => k === 0 || got[k - 1][0] !== i || got[k - 1][1] !== r);
    assert.deepEqual(distinct, expected, JSON.stringify(summary.violations));
  });
}

test('what was not seq 0 after the wrap is caught there', () => {
  const lines = [nbirth(3), dbirth('fan 2', 1, [1], t0)];
  for (let i = 2; i < 256; i++) lines.push(ddata('fan 2', i, [i], t0 + i));
  lines.push(ddata('fan 2', 256, [1], t0 + 300));
  assert.deepEqual(violations(check(lines)), [[256, 'seq']]);
});

test('the violations kept are bounded, all of them counted', () => {
  const lines = [];
  for (let i = 0; i < kMaxViolationsKept + 500; i++) lines.push('not a message');
  const summary = check(lines);
  assert.equal(summary.violations.length, kMaxViolationsKept);
  assert.equal(summary.violations_total, kMaxViolationsKept + 500);
});

test(
    'the program reads a recording, prints its summary and exits 1 on a violation, 0 without',
    () => {
      const dir = mkdtempSync(path.join(os.tmpdir(), 'host-app-'));
      try {
        const run = (lines) => {
          const file = path.join(dir, 'recording.txt');
          writeFileSync(file, lines.join('\n') + '\n');
          const r = spawnSync(process.execPath, [path.join(here, 'host_app.mjs'), file], {
            env: {...process.env, QRX_NODE_MODULES: modules},
            encoding: 'utf8',
          });
          return [r.status, JSON.parse(r.stdout)];
        };
        const [good, goodSummary] = run(goodSession());
        assert.equal(good, 0);
        assert.equal(goodSummary.messages, 271);
        const [bad, badSummary] = run([...born, ndeath(4)]);
        assert.equal(bad, 1);
        assert.deepEqual(violations(badSummary), [[3, 'ndeath-bdseq']]);
        const missing =
            spawnSync(process.execPath, [path.join(here, 'host_app.mjs'), path.join(dir, 'none')], {
              env: {...process.env, QRX_NODE_MODULES: modules},
              encoding: 'utf8',
            });
        assert.equal(missing.status, 2);
        assert.match(missing.stderr, /cannot read the recording/);
      } finally {
        rmSync(dir, {recursive: true, force: true});
      }
    });

// command.mjs, the helper that sends a host application's commands, writing its payload to
// a file instead of publishing it.
function command(args) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'host-app-command-'));
  try {
    const file = path.join(dir, 'payload.bin');
    const r = spawnSync(
        process.execPath,
        [path.join(here, 'command.mjs'), args[0], '--write', file, ...args.slice(1)], {
          env: {...process.env, QRX_NODE_MODULES: modules},
          encoding: 'utf8',
        });
    if (r.status !== 0) return {status: r.status, stderr: r.stderr};
    const payload = JSON.parse(JSON.stringify(sparkplug.decodePayload(readFileSync(file))));
    return {
      status: 0,
      topic: r.stdout.trim().slice(0, r.stdout.trim().lastIndexOf(' ')),
      metrics: payload.metrics.map(({timestamp, ...m}) => m)
    };
  } finally {
    rmSync(dir, {recursive: true, force: true});
  }
}

test('the helper writes an NCMD rebirth and DCMDs by name or alias', () => {
  const long = (n) => ({low: n, high: 0, unsigned: true});
  const cases = [
    [
      ['rebirth', '--group', 'plant', '--edge', 'edge1'], 'spBv1.0/plant/NCMD/edge1',
      [{name: 'Node Control/Rebirth', type: 'Boolean', value: true}]
    ],
    [
      [
        'dcmd', '--group', 'plant', '--edge', 'edge1', '--device', 'fan 2', '--metric', 'setpoint',
        '--value', '21.5'
      ],
      'spBv1.0/plant/DCMD/edge1/fan 2', [{name: 'setpoint', type: 'Double', value: 21.5}]
    ],
    [
      [
        'dcmd', '--group', 'plant', '--edge', 'edge1', '--device', 'pump', '--metric', 'run',
        '--value', 'false'
      ],
      'spBv1.0/plant/DCMD/edge1/pump', [{name: 'run', type: 'Boolean', value: false}]
    ],
    [
      [
        'dcmd', '--group', 'g', '--edge', 'e', '--device', 'd', '--alias', '65538', '--value', '-3',
        '--type', 'Int8'
      ],
      'spBv1.0/g/DCMD/e/d', [{alias: long(65538), type: 'Int8', value: -3}]
    ],
    [
      [
        'dcmd', '--group', 'g', '--edge', 'e', '--device', 'd', '--metric', 'm', '--value', 'on',
        '--type', 'String'
      ],
      'spBv1.0/g/DCMD/e/d', [{name: 'm', type: 'String', value: 'on'}]
    ],
  ];
  for (const [args, topic, metrics] of cases) {
    const got = command(args);
    assert.equal(got.status, 0, `${args.join(' ')}: ${got.stderr}`);
    assert.equal(got.topic, topic, args.join(' '));
    assert.deepEqual(got.metrics, metrics, args.join(' '));
  }
});

test('the helper refuses what it cannot send, saying why', () => {
  const dcmd = ['dcmd', '--group', 'g', '--edge', 'e', '--device', 'd'];
  const cases = [
    [['reboot', '--group', 'g', '--edge', 'e'], 'the command is rebirth or dcmd'],
    [['rebirth', '--group', 'g'], 'rebirth needs --edge'],
    [['rebirth', '--group', 'g/h', '--edge', 'e'], '--group must be 1 to 64 characters'],
    [['rebirth', '--group', 'g', '--edge', '#'], '--edge must be 1 to 64 characters'],
    [['rebirth', '--group', 'g', '--edge', 'e', '--colour', 'red'], 'unknown argument "--colour"'],
    [[...dcmd, '--value', '1'], 'dcmd needs one of --metric and --alias'],
    [
      [...dcmd, '--metric', 'm', '--alias', '5', '--value', '1'],
      'dcmd needs one of --metric and --alias'
    ],
    [[...dcmd, '--metric', 'm', '--value', 'abc'], '--value "abc" is not a number'],
    [[...dcmd, '--metric', 'm', '--value', ''], '--value "" is not a number'],
    [[...dcmd, '--metric', 'm', '--value', '1', '--type', 'Boolean'], 'is not true or false'],
    [
      [...dcmd, '--metric', 'm', '--value', '1', '--type', 'Int128'],
      '--type "Int128" is not one of'
    ],
    [[...dcmd, '--alias', '-1', '--value', '1'], '--alias "-1" is not a whole number'],
    [[...dcmd, '--metric', 'm', '--value'], '--value needs a value'],
  ];
  for (const [args, message] of cases) {
    assert.throws(() => {
      const options = parseArguments(args);
      if (options.command === 'dcmd') dcmdMessage(options);
    }, (e) => e instanceof UsageError && e.message.includes(message), args.join(' '));
  }
  // The program says it and exits 2.
  const got = command(cases[7][0]);
  assert.equal(got.status, 2);
  assert.ok(got.stderr.includes(`command.mjs: ${cases[7][1]}`), got.stderr);
});
