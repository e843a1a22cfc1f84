// Screenshots of the overview and a device page for the documentation:
//   node screenshots.mjs OUTDIR            simulators and the host (needs --http)
//   node screenshots.mjs OUTDIR --stand-in the pages against the API stand-in
import {execFileSync} from 'node:child_process';
import {mkdirSync} from 'node:fs';
import {join, resolve} from 'node:path';

import {startContractServer} from './contract_server.mjs';
import {freePort, openBrowser, paths, run, start, startSimulator, tempDir, waitFor, writeJson} from './harness.mjs';

const out = resolve(process.argv[2] || 'docs/images');
const standIn = process.argv.includes('--stand-in');
const PASSWORD = 'screenshots only';
const MAP = {
  registers: [
    {
      name: 'supply',
      area: 5,
      address: 6,
      type: 'u16',
      order: 'big',
      scale: 0.1,
      unit: 'degC',
      description: 'supply temperature'
    },
    {
      name: 'outdoor',
      area: 5,
      address: 8,
      type: 'i16',
      order: 'big',
      scale: 0.1,
      unit: 'degC',
      description: 'outdoor temperature'
    },
    {
      name: 'setpoint',
      area: 5,
      address: 2,
      type: 'u8',
      scale: 0.5,
      unit: 'degC',
      writable: true,
      description: 'wanted supply temperature'
    },
  ],
};

async function realHost() {
  const {bin} = paths();
  const dir = tempDir();
  const lineA = join(dir, 'ttyS1');
  const lineB = join(dir, 'ttyS2');
  // Values that move, so that the trend shows something: supply about 60 degC, outdoor a
  // walk about 3 degC (tenths of a degree in two big-endian registers each).
  const drift = [
    '--drift', '5:6-7:sine:40:25:600', '--drift', '5:8-9:walk:3:0:60', '--drift-seed', '7'
  ];
  await startSimulator(
      ['--link', lineA, '--address', '5', '--address', '6', '--seed', '1', ...drift]);
  await startSimulator(['--link', lineB, '--address', '7', '--seed', '3', ...drift]);
  const users = join(dir, 'users');
  execFileSync(join(bin, 'qrxhost'), ['passwd', '--users', users, 'tech'], {input: `${PASSWORD}\n`});
  const map = writeJson(dir, 'map.json', MAP);
  const site = writeJson(dir, 'site.json', {
    interval: 1,
    timeout: 1,
    http: {users_file: users},
    devices: [
      {
        name: 'boiler',
        port: lineA,
        data_id: 300,
        config: {address: 5},
        map,
        remote_control: [{names: ['setpoint']}]
      },
      {name: 'pump', port: lineA, data_id: 301, config: {address: 6}, map},
      {name: 'tank', port: lineB, data_id: 302, config: {address: 7}, map},
    ],
  });
  const port = await freePort();
  const origin = `http://127.0.0.1:${port}`;
  const host = start(join(bin, 'qrxhost'), [
    '--site', site, '--http', `127.0.0.1:${port}`, '--history', join(dir, 'history.db'),
    '--control-socket', 'off', '--trace', 'off'
  ]);
  await waitFor('the host\'s web API', async () => {
    if (host.exitCode !== null) throw new Error(`qrxhost exited ${host.exitCode}: ${host.output}`);
    return fetch(`${origin}/api/session`).then((r) => r.ok, () => false);
  }, 20000);
  // Some rounds, so that the trend has points and the counters are not all zero.
  await new Promise((r) => setTimeout(r, 30000));
  return origin;
}

function standInState() {
  const t = Date.now();
  const iso = (ms) => new Date(t - ms).toISOString();
  const dev = (name, line, extra) => ({
    name,
    port: line,
    path: line,
    line,
    state: 'answering',
    since: iso(86400e3),
    why: null,
    last_round: iso(1200),
    last_round_age_s: 1.2,
    rounds_completed: 8640,
    rounds_abandoned: 3,
    turnaround_ms: {median: 412.3, p99: 988.1},
    timeout_s: 1.5,
    interval_s: 10,
    ...extra,
  });
  const records = [];
  for (let i = 360; i >= 0; i -= 1) {
    records.push({
      time: iso(i * 10e3),
      values: {supply: 60 + 4 * Math.sin(i / 40), outdoor: 3 + Math.cos(i / 90)}
    });
  }
  return {
    host: {
      version: '0.1.0',
      time: iso(0),
      uplink: {connected: true, backlog: 0},
      history: {
        path: '/var/lib/qrx/history.db',
        bytes: 48 * 1024 * 1024,
        keep_days: 90,
        keep_bytes: null
      }
    },
    devices: [
      dev('boiler', '/dev/ttymxc2'),
      dev('pump', '/dev/ttymxc2', {interval_s: 1}),
      dev('tank', '/dev/ttymxc3', {
        state: 'not answering',
        since: iso(95e3),
        why: 'silence',
        last_round: iso(97e3),
        last_round_age_s: 97,
        rounds_abandoned: 12
      }),
    ],
    session: {user: 'tech', token: 't', tls: true, loopback: false},
    login: {user: 'tech', password: 'x', token: 't'},
    details: {
      boiler: {
        values: [
          {name: 'supply', value: 61.2, unit: 'degC', description: 'supply temperature'},
          {name: 'outdoor', value: 3.4, unit: 'degC', description: 'outdoor temperature'},
          {name: 'setpoint', value: 45, unit: 'degC', description: 'wanted supply temperature'},
        ],
        record: {time: iso(1200), record_id: 86412, hex: '5a00b4021f2e00220bb8'},
        registers: [{area: 5, start: 0, bytes: [90, 0, 180, 2, 31, 46, 0, 34, 11, 184]}],
      }
    },
    controls: {
      boiler: [{
        name: 'setpoint',
        unit: 'degC',
        description: 'wanted supply temperature',
        min: 0,
        max: 127.5,
        step: 0.5,
        scale: 0.5,
        offset: 0,
        fixed_values: null,
        register: {area: 5, address: 2}
      }]
    },
    audit: {
      boiler: [{
        received: iso(3600e3),
        origin: 'web tech',
        text: 'setpoint 45',
        outcome: 'acknowledged',
        result: 0,
        reason: ''
      }]
    },
    records: {boiler: records},
    controlAnswer: {outcome: 'acknowledged', result: 0, byte: 90, text: 'setpoint 45'},
  };
}

run(async () => {
  mkdirSync(out, {recursive: true});
  let origin;
  if (standIn) {
    origin = (await startContractServer(paths().web, standInState())).origin;
  } else {
    origin = await realHost();
  }
  const {page} = await openBrowser();
  if (!standIn) {
    // Logged in, with one control sent, so that the device page shows its form and audit.
    await page.goto(`${origin}/`);
    await page.fill('#login-user', 'tech');
    await page.fill('#login-password', PASSWORD);
    await Promise.all([page.waitForNavigation(), page.click('#login-form button')]);
    await page.goto(`${origin}/device.html?name=boiler`);
    await page.waitForSelector('#control-form', {state: 'visible', timeout: 10000});
    await page.fill('#control-value', '45');
    await page.click('#control-send');
    await page.click('#control-confirm-yes');
    await waitFor(
        'the outcome',
        async () => (await page.textContent('#control-outcome')).includes('acknowledged'), 20000);
  }
  await page.goto(`${origin}/`);
  await page.waitForSelector('#devices tbody tr');
  await page.screenshot({path: join(out, 'console-overview.png'), fullPage: true});
  await page.goto(`${origin}/device.html?name=boiler`);
  // A host without the history's records has no chart to wait for.
  await page.waitForSelector('#trend canvas', {timeout: 10000}).catch(() => {});
  await page.fill('#control-value', '45').catch(() => {});
  await page.screenshot({path: join(out, 'console-device.png'), fullPage: true});
  console.log(`wrote ${join(out, 'console-overview.png')} and ${join(out, 'console-device.png')}`);
  // run() ends the simulators and the host it started, then exits.
}, 60000);
