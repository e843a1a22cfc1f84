// The console's login in headless chromium against a real host with a users file: the
// overview shows the login form and no device before the login, a wrong password is
// refused, the right one shows the devices, the logout returns to the form; over TLS
// with a certificate made here by openssl, the page shows no plain-HTTP warning.
import {execFileSync} from 'node:child_process';
import {existsSync} from 'node:fs';
import {join} from 'node:path';

import {check, expectEqual, freePort, openBrowser, paths, playwright, run, skip, skipCheck, start, startSimulator, stop, tempDir, waitFor, writeJson,} from './harness.mjs';

const OPENSSL = '/usr/bin/openssl';
const USER = 'tech';
const PASSWORD = 'correct horse';
const DEVICES = ['boiler', 'pump'];  // as the site file below names them

function helpOf(bin, args) {
  try {
    return execFileSync(
        join(bin, 'qrxhost'), args, {encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe']});
  } catch (e) {
    return `${e.stdout || ''}${e.stderr || ''}`;
  }
}

/// Starts qrxhost on `site` and resolves once it says it serves the console at `origin`.
async function startHost(bin, site, origin) {
  const host =
      start(join(bin, 'qrxhost'), ['--site', site, '--control-socket', 'off', '--trace', 'off']);
  await waitFor(`the host at ${origin}`, async () => {
    if (host.exitCode !== null) throw new Error(`qrxhost exited ${host.exitCode}: ${host.output}`);
    return host.output.includes(`serving the web console on ${origin}/`);
  }, 20000);
  return host;
}

async function shownDevices(page) {
  return page.$$eval('#devices tbody tr', (rows) => rows.map((r) => r.dataset.device))
      .catch(() => []);  // the page is being loaded again
}

async function sessionCookies(context) {
  return (await context.cookies()).filter((c) => c.name === 'qrx_session');
}

async function logIn(page, password) {
  await page.fill('#login-user', USER);
  await page.fill('#login-password', password);
  await page.click('#login-form button');
}

/// Clicks `selector` and waits for the page to load again, as a login and a logout make it.
async function clickAndReload(page, selector) {
  await Promise.all([page.waitForEvent('load', {timeout: 20000}), page.click(selector)]);
}

/// Logs in with the right password and waits for the page to start again.
async function logInAndReload(page) {
  await page.fill('#login-user', USER);
  await page.fill('#login-password', PASSWORD);
  await clickAndReload(page, '#login-form button');
}

run(async () => {
  const {bin} = paths();
  if (!helpOf(bin, ['passwd', '--help']).includes('--users'))
    skip('this qrxhost has no passwd command: the console has no logins');
  playwright();
  const dir = tempDir();
  const line = join(dir, 'line');
  const sim = await startSimulator(['--link', line, '--address', '5', '--address', '6']);
  const users = join(dir, 'users');
  execFileSync(
      join(bin, 'qrxhost'), ['passwd', '--users', users, USER],
      {input: `${PASSWORD}\n${PASSWORD}\n`});
  const devices = [
    {name: DEVICES[0], port: line, data_id: 300, config: {address: 5}},
    {name: DEVICES[1], port: line, data_id: 301, config: {address: 6}},
  ];
  const port = await freePort();
  const origin = `http://127.0.0.1:${port}`;
  const site = writeJson(dir, 'site.json', {
    interval: 1,
    timeout: 1,
    http: {listen: `127.0.0.1:${port}`, users_file: users},
    devices,
  });
  let host = await startHost(bin, site, origin);
  const {browser, context, page} = await openBrowser();

  await check('the overview shows the login form and no device before the login', async () => {
    await page.goto(`${origin}/`);
    await page.waitForSelector('#login-form', {state: 'visible', timeout: 10000});
    expectEqual(await shownDevices(page), [], 'devices');
    expectEqual(await page.isHidden('#devices'), true, 'the devices table is hidden');
    expectEqual(await page.isHidden('#session-line'), true, 'no session line');
    expectEqual(await page.isHidden('#error'), true, 'no error in place of the form');
    expectEqual(await page.isHidden('#transport-warning'), true, 'no warning on loopback');
  });

  await check('a wrong password is refused: the page says so, no cookie, no device', async () => {
    await logIn(page, 'not the password');
    await waitFor(
        'the refusal',
        async () => (await page.textContent('#login-error')) === 'Wrong user or password.', 20000);
    expectEqual(await sessionCookies(context), [], 'session cookies');
    expectEqual(await shownDevices(page), [], 'devices');
    expectEqual(await page.inputValue('#login-password'), '', 'the password field is emptied');
  });

  await check('the right password shows the devices and who is logged in', async () => {
    await logInAndReload(page);
    await waitFor('the devices', async () => (await shownDevices(page)).length === 2, 20000);
    expectEqual((await shownDevices(page)).sort(), [...DEVICES].sort(), 'devices');
    expectEqual(await page.isHidden('#login-form'), true, 'the form is gone');
    expectEqual(await page.textContent('#session-user'), `Logged in as ${USER}.`, 'session line');
    expectEqual(await page.isVisible('#logout'), true, 'the logout beside it');
    const cookies = await sessionCookies(context);
    expectEqual(
        cookies.map((c) => [c.httpOnly, c.sameSite, c.secure]), [[true, 'Strict', false]],
        'the cookie over plain HTTP');
  });

  await check('the device page shows the session and logs out to the form', async () => {
    await page.goto(`${origin}/device.html?name=${DEVICES[0]}`);
    await page.waitForSelector('#session-line', {state: 'visible', timeout: 10000});
    expectEqual(await page.textContent('#session-user'), `Logged in as ${USER}.`, 'session line');
    expectEqual(await page.isHidden('#login-form'), true, 'no form while logged in');
    await clickAndReload(page, '#logout');
    await page.waitForSelector('#login-form', {state: 'visible', timeout: 10000});
    expectEqual(await page.isHidden('#session-line'), true, 'the session line is gone');
    expectEqual(await sessionCookies(context), [], 'the cookie is cleared');
  });

  await check('the logout on the overview returns to the login form', async () => {
    await page.goto(`${origin}/`);
    await page.waitForSelector('#login-form', {state: 'visible', timeout: 10000});
    await logInAndReload(page);
    await waitFor('the devices', async () => (await shownDevices(page)).length === 2, 20000);
    await clickAndReload(page, '#logout');
    await page.waitForSelector('#login-form', {state: 'visible', timeout: 10000});
    expectEqual(await shownDevices(page), [], 'devices after the logout');
    expectEqual(await sessionCookies(context), [], 'the cookie is cleared');
    const answer = await page.evaluate(() => fetch('/api/devices').then((r) => r.status));
    expectEqual(answer, 401, 'a read after the logout');
  });

  await check('over TLS the page logs in with a Secure cookie and shows no warning', async () => {
    if (!existsSync(OPENSSL)) return skipCheck(`${OPENSSL} is missing: no certificate to serve`);
    const cert = join(dir, 'console.crt');
    const key = join(dir, 'console.key');
    execFileSync(
        OPENSSL,
        [
          'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
          '-keyout', key, '-out', cert, '-days', '2', '-subj', '/CN=127.0.0.1'
        ],
        {stdio: 'ignore'});
    execFileSync('chmod', ['600', key]);
    stop(host);
    await new Promise((r) => (host.exitCode !== null ? r() : host.once('exit', r)));
    const tlsPort = await freePort();
    const tlsOrigin = `https://127.0.0.1:${tlsPort}`;
    const tlsSite = writeJson(dir, 'tls-site.json', {
      interval: 1,
      timeout: 1,
      http: {listen: `127.0.0.1:${tlsPort}`, users_file: users, cert_file: cert, key_file: key},
      devices,
    });
    host = await startHost(bin, tlsSite, tlsOrigin);
    const tlsContext =
        await browser.newContext({ignoreHTTPSErrors: true, viewport: {width: 1280, height: 900}});
    const tlsPage = await tlsContext.newPage();
    await tlsPage.goto(`${tlsOrigin}/`);
    await tlsPage.waitForSelector('#login-form', {state: 'visible', timeout: 10000});
    expectEqual(await tlsPage.isHidden('#transport-warning'), true, 'no warning under TLS');
    await logInAndReload(tlsPage);
    await waitFor('the devices', async () => (await shownDevices(tlsPage)).length === 2, 20000);
    const session = await tlsPage.evaluate(() => fetch('/api/session').then((r) => r.json()));
    expectEqual(session.tls, true, '/api/session says tls');
    const cookies = await sessionCookies(tlsContext);
    expectEqual(cookies.map((c) => c.secure), [true], 'the cookie is Secure');
    expectEqual(await tlsPage.isHidden('#transport-warning'), true, 'no warning logged in');
    await tlsContext.close();
  });

  stop(host);
  stop(sim.child);
}, 150000);
