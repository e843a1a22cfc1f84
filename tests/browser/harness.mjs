// What the browser tests share: free ports, simulators, a host, headless chromium, a
// bound on the whole run, and the end of every process a test started.
import {spawn} from 'node:child_process';
import {existsSync, mkdtempSync, rmSync, writeFileSync} from 'node:fs';
import {createRequire} from 'node:module';
import {createServer} from 'node:net';
import {tmpdir} from 'node:os';
import {join} from 'node:path';

export const SKIP = 77;  // ctest's SKIP_RETURN_CODE for these tests
export const CHROMIUM = process.env.QRX_CHROMIUM || '/usr/bin/chromium';

const children = [];
const cleanups = [];

/// The paths a test gets from ctest: QRX_BIN (build/bin), QRX_WEB (build/web),
/// QRX_NODE_MODULES (host/web/node_modules).
export function paths() {
  const bin = process.env.QRX_BIN;
  const web = process.env.QRX_WEB;
  const modules = process.env.QRX_NODE_MODULES;
  if (!bin || !web || !modules)
    throw new Error('QRX_BIN, QRX_WEB and QRX_NODE_MODULES must be set');
  return {bin, web, modules};
}

export function skip(why) {
  console.log(`SKIPPED: ${why}`);
  process.exit(SKIP);
}

/// playwright-core from the project's node_modules, or a skip naming what is missing.
export function playwright() {
  if (!existsSync(CHROMIUM))
    skip(`${CHROMIUM} is missing (scripts/install-deps.sh test installs chromium)`);
  const {modules} = paths();
  if (!existsSync(join(modules, 'playwright-core')))
    skip(`${modules}/playwright-core is missing (run scripts/install-deps.sh test: npm ci)`);
  const require = createRequire(join(modules, 'x.js'));
  return require('playwright-core');
}

export function tempDir() {
  const dir = mkdtempSync(join(tmpdir(), 'qrx-browser-'));
  cleanups.push(() => rmSync(dir, {recursive: true, force: true}));
  return dir;
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const {port} = server.address();
      server.close(() => resolve(port));
    });
  });
}

/// Starts a program; its output is kept for the failure message.
export function start(program, args, options = {}) {
  const child = spawn(program, args, {stdio: ['ignore', 'pipe', 'pipe'], ...options});
  child.output = '';
  child.stdout.on('data', (d) => (child.output += d));
  child.stderr.on('data', (d) => (child.output += d));
  children.push(child);
  return child;
}

export function stop(child) {
  if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
}

/// A simulator on a pseudo-terminal; resolves to {child, path} once it printed its path.
export function startSimulator(args) {
  const {bin} = paths();
  const child = start(join(bin, 'tq8031-sim'), ['--pty', ...args]);
  return new Promise((resolve, reject) => {
    child.on('exit', (code) => reject(new Error(`tq8031-sim exited (${code}): ${child.output}`)));
    const look = () => {
      // Its path is the first whole line of its standard output; under --verbose its
      // standard error may come first.
      const line = child.output.split('\n').slice(0, -1).find((l) => l.startsWith('/'));
      if (line)
        resolve({child, path: line.trim()});
      else
        setTimeout(look, 20);
    };
    look();
  });
}

export function writeJson(dir, name, value) {
  const path = join(dir, name);
  writeFileSync(path, JSON.stringify(value, null, 1));
  return path;
}

/// Resolves when `probe()` is truthy (polling every 50 ms), rejects after `ms`.
export async function waitFor(what, probe, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

/// A headless chromium page that records every request it makes and every dialog.
export async function openBrowser() {
  const {chromium} = playwright();
  const browser =
      await chromium.launch({executablePath: CHROMIUM, headless: true, args: ['--no-sandbox']});
  cleanups.push(() => browser.close().catch(() => {}));
  const context = await browser.newContext({viewport: {width: 1280, height: 900}});
  const page = await context.newPage();
  page.requests = [];
  page.dialogs = [];
  page.errors = [];
  page.on('request', (r) => page.requests.push(r.url()));
  page.on('dialog', (d) => {
    page.dialogs.push(d.message());
    d.dismiss().catch(() => {});
  });
  page.on('pageerror', (e) => page.errors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error') page.errors.push(m.text());
  });
  return {browser, context, page};
}

/// Every request outside `origin` (data: URLs aside).
export function foreignRequests(page, origin) {
  return page.requests.filter((u) => !u.startsWith(`${origin}/`) && !u.startsWith('data:'));
}

const failures = [];

const SKIPPED_CHECK = Symbol('skipped');

/// What a check returns when it cannot run here, saying why.
export function skipCheck(why) {
  return {[SKIPPED_CHECK]: why};
}

/// Runs the named checks in order, each a function; a failure is named and the rest go on.
export async function check(name, fn) {
  try {
    const result = await fn();
    if (result && result[SKIPPED_CHECK])
      console.log(`skip ${name}: ${result[SKIPPED_CHECK]}`);
    else
      console.log(`ok   ${name}`);
  } catch (e) {
    failures.push(name);
    console.log(`FAIL ${name}: ${e && e.stack ? e.stack : e}`);
  }
}

export function expectEqual(actual, expected, what) {
  const a = JSON.stringify(actual);
  const b = JSON.stringify(expected);
  if (a !== b) throw new Error(`${what}: got ${a}, expected ${b}`);
}

async function cleanup() {
  for (const fn of cleanups.reverse()) await fn();
  cleanups.length = 0;
  for (const child of children) stop(child);
}

/// Runs `main` within `limitMs`, ends what it started, and exits 0 only when every check
/// passed.
export async function run(main, limitMs = 90000) {
  const timer = setTimeout(async () => {
    console.log(`FAIL the test took longer than ${limitMs} ms`);
    for (const child of children)
      console.log(`--- ${child.spawnfile}:\n${child.output.slice(-2000)}`);
    await cleanup();
    process.exit(1);
  }, limitMs);
  try {
    await main();
  } catch (e) {
    failures.push('setup');
    console.log(`FAIL ${e && e.stack ? e.stack : e}`);
    for (const child of children)
      console.log(`--- ${child.spawnfile}:\n${child.output.slice(-2000)}`);
  }
  clearTimeout(timer);
  await cleanup();
  if (failures.length) console.log(`${failures.length} failed: ${failures.join('; ')}`);
  process.exit(failures.length ? 1 : 0);
}
