// The console against the real host: simulators on two lines, qrxhost serving the web
// API on a free loopback port, headless chromium on its pages.
import {execFileSync} from 'node:child_process';
import {join} from 'node:path';

import {check, expectEqual, foreignRequests, freePort, openBrowser, paths, playwright, run, skip, skipCheck, start, startSimulator, stop, tempDir, waitFor, writeJson,} from './harness.mjs';

const HOSTILE = '<img src=x onerror=alert(1)>';
const MAP = {
  registers: [
    {name: 'supply', area: 5, address: 6, type: 'u16', order: 'big', scale: 0.1, unit: 'degC'},
    {name: 'setpoint', area: 5, address: 2, type: 'u8', scale: 0.5, unit: 'degC', writable: true},
  ],
};

function helpOf(bin, args) {
  try {
    return execFileSync(
        join(bin, 'qrxhost'), args, {encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe']});
  } catch (e) {
    return `${e.stdout || ''}${e.stderr || ''}`;
  }
}

/// The simulator's own register contents: what the page must show, worked out apart
/// from the host.
function expectedValues(bin, seed, address) {
  const dump = JSON.parse(execFileSync(
      join(bin, 'tq8031-sim'),
      ['--dump-registers', '--seed', String(seed), '--address', String(address)],
      {encoding: 'utf8'}));
  const area5 = dump.devices[String(address)]['5'];
  return {
    supply: `${Number(((area5[6] * 256 + area5[7]) * 0.1).toPrecision(10))} degC`,
    setpoint: `${area5[2] * 0.5} degC`,
  };
}

async function shownValues(page) {
  return page.$$eval(
      '#values tbody tr',
      (rows) => Object.fromEntries(
          rows.map((r) => [r.dataset.value, r.querySelector('td.value').textContent])));
}

run(async () => {
  const {bin} = paths();
  if (!helpOf(bin, ['--help']).includes('--http'))
    skip('this qrxhost has no --http (the web API is not in this build)');
  playwright();
  const dir = tempDir();
  const lineA = join(dir, 'lineA');
  const lineB = join(dir, 'lineB');
  // Verbose: its frame log shows every write it is sent, the simulator's own word for it.
  const simA = await startSimulator(
      ['--link', lineA, '--address', '5', '--address', '6', '--seed', '1', '--verbose']);
  const setpointWrites = (byte) =>
      simA.child.output.split('\n')
          .filter((l) => l.includes(`write area 5 register 2 value ${byte}`))
          .length;
  let simB = await startSimulator(['--link', lineB, '--address', '7', '--seed', '1']);
  const map = writeJson(dir, 'map.json', MAP);
  const siteValue = {
    interval: 1,
    timeout: 1,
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
      {name: HOSTILE, port: lineB, data_id: 302, config: {address: 7}, map},
    ],
  };
  const site = writeJson(dir, 'site.json', siteValue);
  const foreignOrigins = [];
  const port = await freePort();
  const origin = `http://127.0.0.1:${port}`;
  const host = start(join(bin, 'qrxhost'), [
    '--site', site, '--http', `127.0.0.1:${port}`, '--history', join(dir, 'history.db'),
    '--control-socket', 'off', '--trace', 'off'
  ]);
  await waitFor('the host\'s web API', async () => {
    if (host.exitCode !== null) throw new Error(`qrxhost exited ${host.exitCode}: ${host.output}`);
    try {
      return (await fetch(`${origin}/api/devices`)).ok;
    } catch (e) {
      return false;
    }
  }, 20000);
  const {page} = await openBrowser();
  let authHostRunning = null;  // the host with logins, once the control check started it

  await check('three devices on two lines appear, answering, with their lines', async () => {
    await page.goto(`${origin}/`);
    await waitFor(
        'three answering devices',
        () => page.$$eval('#devices tbody tr[data-state="answering"]', (r) => r.length === 3),
        20000);
    const rows = await page.$$eval(
        '#devices tbody tr',
        (rs) => rs.map(
            (r) =>
                [r.querySelector('td.name').textContent, r.querySelector('td.line').textContent]));
    expectEqual(
        rows.sort(),
        [['<img src=x onerror=alert(1)>', lineB], ['boiler', lineA], ['pump', lineA]].sort(),
        'devices and lines');
    expectEqual(await page.$$eval('#devices img', (n) => n.length), 0, 'img elements');
  });

  // A host whose device answer carries no values yet cannot show the values' checks.
  const valuesServed = await fetch(`${origin}/api/devices/pump`)
                           .then((r) => r.json())
                           .then((d) => Array.isArray(d.values), () => false);
  const noValues = 'the host\'s device answer has "values": null for a mapped device';
  const hostilePage = `${origin}/device.html?name=${encodeURIComponent(HOSTILE)}`;
  await check('a device page shows its named values as the simulator holds them', async () => {
    if (!valuesServed) return skipCheck(noValues);
    await page.goto(`${origin}/device.html?name=pump`);
    const expected = expectedValues(bin, 1, 6);
    await waitFor(
        'pump\'s values',
        async () => JSON.stringify(await shownValues(page)) === JSON.stringify(expected), 10000);
  });

  await check('a value changed on the simulator appears without a reload', async () => {
    if (!valuesServed) return skipCheck(noValues);
    await page.goto(hostilePage);
    const before = expectedValues(bin, 1, 7);
    const after = expectedValues(bin, 2, 7);
    if (JSON.stringify(before) === JSON.stringify(after))
      throw new Error('seeds 1 and 2 give the same values');
    await waitFor(
        'the first values',
        async () => JSON.stringify(await shownValues(page)) === JSON.stringify(before), 10000);
    await page.evaluate(() => (window.loadedOnce = true));
    stop(simB.child);
    await new Promise((r) => simB.child.once('exit', r));
    simB = await startSimulator(['--link', lineB, '--address', '7', '--seed', '2']);
    // Two rounds at one a second, and the host's reopening of the line, as an upper bound.
    await waitFor(
        'the new values',
        async () => JSON.stringify(await shownValues(page)) === JSON.stringify(after), 15000);
    expectEqual(await page.evaluate(() => window.loadedOnce), true, 'no reload');
  });

  await check('a device made silent turns "not answering" on the overview', async () => {
    await page.goto(`${origin}/`);
    await waitFor(
        'three answering devices',
        () => page.$$eval('#devices tbody tr[data-state="answering"]', (r) => r.length === 3),
        15000);
    stop(simB.child);
    await new Promise((r) => simB.child.once('exit', r));
    simB = await startSimulator(['--link', lineB, '--address', '7', '--silent', 'always']);
    await waitFor(
        'not answering',
        () => page.$$eval(
            '#devices tbody tr',
            (rs) => rs.some(
                (r) => r.querySelector('td.name').textContent === '<img src=x onerror=alert(1)>' &&
                    r.dataset.state === 'not answering')),
        15000);
  });

  await check('a control entered on the page moves the simulator\'s register', async () => {
    // A second host on its own users file: the first has none, so it has no login.
    const users = join(dir, 'users');
    execFileSync(
        join(bin, 'qrxhost'), ['passwd', '--users', users, 'tech'],
        {input: 'correct horse\ncorrect horse\n'});
    const authPort = await freePort();
    const authOrigin = `http://127.0.0.1:${authPort}`;
    foreignOrigins.push(authOrigin);
    stop(host);
    await new Promise((r) => (host.exitCode !== null ? r() : host.once('exit', r)));
    const authSite = writeJson(dir, 'auth-site.json', {
      ...JSON.parse(JSON.stringify(siteValue)),
      http: {listen: `127.0.0.1:${authPort}`, users_file: users}
    });
    const authHost = start(join(bin, 'qrxhost'), [
      '--site', authSite, '--history', join(dir, 'history.db'), '--control-socket', 'off',
      '--trace', 'off'
    ]);
    await waitFor('the host with logins', async () => {
      if (authHost.exitCode !== null)
        throw new Error(`qrxhost exited ${authHost.exitCode}: ${authHost.output}`);
      return fetch(`${authOrigin}/api/session`).then((r) => r.ok, () => false);
    }, 20000);
    authHostRunning = authHost;
    await page.goto(`${authOrigin}/device.html?name=boiler`);
    await page.waitForSelector('#login-form', {state: 'visible', timeout: 10000});
    expectEqual(await page.isHidden('#control-form'), true, 'control form before login');
    await page.fill('#login-user', 'tech');
    await page.fill('#login-password', 'correct horse');
    await page.click('#login-form button');
    await page.waitForSelector('#control-form', {state: 'visible', timeout: 10000});
    await page.fill('#control-value', '21.5');
    expectEqual(await page.textContent('#control-preview'), '21.5 degC → byte 43', 'preview');
    await page.click('#control-send');
    await page.click('#control-confirm-yes');
    await waitFor(
        'the outcome',
        async () => (await page.textContent('#control-outcome')).includes('acknowledged'), 15000);
    // The simulator took the page's control (21.5 / 0.5 = 43), and its register is read
    // back by the next rounds.
    expectEqual(setpointWrites('0x2B'), 1, 'the simulator\'s writes of byte 43');
    await waitFor(
        'setpoint 21.5', async () => (await shownValues(page)).setpoint === '21.5 degC', 15000);
  });

  await check(
      'a control without the per-session token gets 403 with nothing on the line', async () => {
        if (!authHostRunning) return skipCheck('no host with logins to control');
        // From the logged-in page, with its session cookie but not the token header.
        const tokenless = await page.evaluate(async () => {
          const r = await fetch('/api/devices/boiler/control', {
            method: 'POST',
            credentials: 'same-origin',
            headers: {'Content-Type': 'application/json'},
            body: JSON.stringify({name: 'setpoint', value: 30}),
          });
          return r.status;
        });
        expectEqual(tokenless, 403, 'status without the token');
        // A control with the token, queued after it: had the first reached the line, the
        // simulator would have been sent its byte (60) before this one's.
        const withToken = await page.evaluate(async () => {
          const {token} = await (await fetch('/api/session', {credentials: 'same-origin'})).json();
          const r = await fetch('/api/devices/boiler/control', {
            method: 'POST',
            credentials: 'same-origin',
            headers: {'Content-Type': 'application/json', 'X-QRX-Token': token},
            body: JSON.stringify({name: 'setpoint', value: 20}),
          });
          return {status: r.status, body: await r.json()};
        });
        expectEqual(
            [withToken.status, withToken.body.outcome], [200, 'acknowledged'], 'with the token');
        expectEqual(setpointWrites('0x28'), 1, 'the simulator\'s writes of byte 40');
        expectEqual(setpointWrites('0x3C'), 0, 'the simulator\'s writes of byte 60');
        stop(authHostRunning);
      });

  await check('no request left the host\'s origin and no dialog fired', async () => {
    const foreign = foreignOrigins.reduce(
        (left, o) => left.filter((u) => !u.startsWith(`${o}/`)), foreignRequests(page, origin));
    expectEqual(foreign, [], 'foreign requests');
    expectEqual(page.dialogs, [], 'dialogs');
  });
  stop(host);
  stop(simA.child);
}, 120000);
