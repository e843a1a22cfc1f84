// Shared by the console's pages. The pure functions at the top take no DOM and no
// clock, so they run under node as well as in the page.

const WHOLE_TOLERANCE = 1e-6;  // the host's own tolerance for a whole byte

/// "12 s", "4 min 3 s", "2 h 5 min", "3 d 4 h" for a number of seconds; "–" for none.
export function formatAge(seconds) {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds)) return '–';
  const s = Math.max(0, Math.floor(seconds));
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min ${s % 60} s`;
  if (s < 86400) return `${Math.floor(s / 3600)} h ${Math.floor((s % 3600) / 60)} min`;
  return `${Math.floor(s / 86400)} d ${Math.floor((s % 86400) / 3600)} h`;
}

/// "1.5 KB", "3.2 MB" for a byte count.
export function formatBytes(n) {
  if (n === null || n === undefined || !Number.isFinite(n)) return '–';
  if (n < 1024) return `${n} B`;
  const units = ['KB', 'MB', 'GB', 'TB'];
  let v = n / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i += 1;
  }
  return `${v.toFixed(1)} ${units[i]}`;
}

/// A short local wall-clock time for an RFC 3339 stamp; "–" for none.
export function formatTime(rfc3339) {
  if (!rfc3339) return '–';
  const t = Date.parse(rfc3339);
  if (Number.isNaN(t)) return String(rfc3339);
  return new Date(t).toLocaleString();
}

/// The colour class of a device's state.
export function stateClass(state) {
  switch (state) {
    case 'answering':
      return 'state-ok';
    case 'not answering':
      return 'state-bad';
    case 'given up':
      return 'state-dead';
    default:
      return 'state-wait';
  }
}

/// The words shown for a device's state: "answering", "not answering since T (why)",
/// "given up since T (why)", "starting".
export function stateWords(device) {
  const state = device.state || 'starting';
  if (state === 'answering' || state === 'starting') return state;
  let words = state;
  if (device.since) words += ` since ${formatTime(device.since)}`;
  if (device.why) words += ` (${device.why})`;
  return words;
}

/// The age in seconds of a device's last round `elapsedMs` after the answer that said
/// it was `device.last_round_age_s`: the page ages it itself between events.
export function currentAge(device, elapsedMs) {
  const age = device.last_round_age_s;
  if (age === null || age === undefined || !Number.isFinite(age)) return null;
  return age + Math.max(0, elapsedMs) / 1000;
}

/// True when an answering device's last round is older than a round and its timeout
/// allow: the page marks it late before the host's event says it stopped answering.
export function isLate(device, age) {
  if (device.state !== 'answering' || age === null) return false;
  const allowed = (device.interval_s || 0) + (device.timeout_s || 0) + 1;
  return age > allowed;
}

/// A time in milliseconds as read: "410.5 ms", or "12 µs" below a millisecond.
export function formatMs(ms) {
  if (!Number.isFinite(ms)) return '–';
  return ms < 1 ? `${Math.round(ms * 1000)} µs` : `${ms.toFixed(1)} ms`;
}

/// "12.3 ms / 45.6 ms" for the median and p99 turnaround; "–" for none.
export function formatTurnaround(t) {
  if (!t || !Number.isFinite(t.median)) return '–';
  const p99 = Number.isFinite(t.p99) ? ` / ${formatMs(t.p99)}` : '';
  return `${formatMs(t.median)}${p99}`;
}

/// A value with its unit: "21.5 degC"; "–" for none.
export function formatValue(value, unit) {
  if (value === null || value === undefined || !Number.isFinite(value)) return '–';
  const text = Number.isInteger(value) ? String(value) : String(Number(value.toPrecision(10)));
  return unit ? `${text} ${unit}` : text;
}

/// The byte a control value in engineering units becomes, as the host works it out:
/// (value - offset) / scale, whole and within the control's range. A preview only: the
/// host decides. Returns {byte} or {error}.
export function previewByte(control, value) {
  if (!Number.isFinite(value)) return {error: 'not a number'};
  const scale =
      Number.isFinite(control.scale) && control.scale !== 0 ? control.scale : control.step || 1;
  const offset = Number.isFinite(control.offset) ? control.offset : 0;
  if (Array.isArray(control.fixed_values) && control.fixed_values.length > 0) {
    if (!control.fixed_values.some((v) => Math.abs(v - value) <= WHOLE_TOLERANCE * Math.abs(scale)))
      return {error: `not one of ${control.fixed_values.join(', ')}`};
  }
  if (Number.isFinite(control.min) && value < control.min - WHOLE_TOLERANCE * Math.abs(scale))
    return {error: `below ${control.min}`};
  if (Number.isFinite(control.max) && value > control.max + WHOLE_TOLERANCE * Math.abs(scale))
    return {error: `above ${control.max}`};
  const raw = (value - offset) / scale;
  const whole = Math.round(raw);
  if (Math.abs(raw - whole) > WHOLE_TOLERANCE)
    return {error: `not a whole step of ${scale}${offset !== 0 ? ` from ${offset}` : ''}`};
  // An i8 entry's negative values go as the same byte.
  return {byte: ((whole % 256) + 256) % 256, raw: whole};
}

/// The words a refused login shows, by its answer's status and body.
export function loginRefusal(status, body) {
  if (status === 401) return 'Wrong user or password.';
  if (status === 429) return 'Too many failed logins from this address; wait and try again.';
  return `The login cannot be checked: ${(body && body.error) || `HTTP ${status}`}.`;
}

/// The warning to show, or null: plain HTTP beyond loopback sends passwords and
/// sessions in the clear.
export function transportWarning(session) {
  if (!session || session.tls || session.loopback) return null;
  return 'This console is served over plain HTTP on a network address: passwords, sessions and controls cross the network unencrypted. Turn on TLS (cert_file, key_file).';
}

// ---- DOM helpers (outside text only ever through textContent) ----

/// An element with a class, text and children; text goes through textContent.
export function el(tag, options = {}, children = []) {
  const node = document.createElement(tag);
  if (options.className) node.className = options.className;
  if (options.text !== undefined && options.text !== null) node.textContent = String(options.text);
  if (options.attrs)
    for (const [k, v] of Object.entries(options.attrs)) node.setAttribute(k, String(v));
  for (const child of children) node.appendChild(child);
  return node;
}

export function clear(node) {
  while (node.firstChild) node.removeChild(node.firstChild);
}

export async function getJSON(url) {
  const response =
      await fetch(url, {credentials: 'same-origin', headers: {Accept: 'application/json'}});
  const body = await response.json().catch(() => null);
  if (!response.ok) {
    const error = new Error((body && body.error) || `${url}: HTTP ${response.status}`);
    error.status = response.status;  // 401: the read needs a login
    throw error;
  }
  return body;
}

let token = null;

export function setToken(t) {
  token = t || null;
}

/// A POST with the session's token; resolves to {status, body}.
export async function postJSON(url, body) {
  const headers = {'Content-Type': 'application/json', Accept: 'application/json'};
  if (token) headers['X-QRX-Token'] = token;
  const response = await fetch(url, {
    method: 'POST',
    credentials: 'same-origin',
    headers,
    body: JSON.stringify(body),
  });
  const answer = await response.json().catch(() => null);
  return {status: response.status, body: answer};
}

/// Reads the session, keeps its token, and shows the plain-HTTP warning when due.
export async function loadSession(bannerNode) {
  let session = null;
  try {
    session = await getJSON('/api/session');
  } catch (e) {
    return null;
  }
  setToken(session.token);
  const warning = transportWarning(session);
  if (bannerNode) {
    bannerNode.textContent = warning || '';
    bannerNode.hidden = !warning;
  }
  return session;
}

// ---- the login form and the session line, the same on every page ----
//
// Each page has the elements #login-form (#login-user, #login-password, #login-error)
// and #session-line (#session-user, #logout). A login or a logout starts the page
// again: with a users file every read, the event stream's too, depends on the session.

/// Shows the session: the login form when there is no user and `offerLogin`, else the
/// "Logged in as NAME." line with its logout. Resolves to the session (null when it
/// cannot be read).
export async function showSession(offerLogin) {
  const session = await loadSession(document.getElementById('transport-warning'));
  const user = session && session.user;
  document.getElementById('login-form').hidden = Boolean(user) || !offerLogin;
  document.getElementById('session-line').hidden = !user;
  document.getElementById('session-user').textContent = user ? `Logged in as ${user}.` : '';
  return session;
}

async function logIn(event) {
  event.preventDefault();
  const error = document.getElementById('login-error');
  const password = document.getElementById('login-password');
  error.textContent = '';
  const {status, body} = await postJSON(
      '/api/login', {user: document.getElementById('login-user').value, password: password.value});
  password.value = '';
  if (status === 200 && body) {
    setToken(body.token);
    location.reload();
    return;
  }
  error.textContent = loginRefusal(status, body);
}

async function logOut() {
  await postJSON('/api/logout', {});
  setToken(null);
  location.reload();
}

/// Wires the login form and the logout button; once per page.
export function wireLogin() {
  document.getElementById('login-form').addEventListener('submit', logIn);
  document.getElementById('logout').addEventListener('click', logOut);
}

/// Follows /api/events; `handlers.device(d)`, `handlers.record(r)`, `handlers.open()`
/// (after every (re)connect, to refetch what may have been missed). The browser
/// reconnects on its own.
export function followEvents(handlers) {
  const source = new EventSource('/api/events');
  const parse = (fn) => (event) => {
    let data = null;
    try {
      data = JSON.parse(event.data);
    } catch (e) {
      return;
    }
    if (fn) fn(data);
  };
  source.addEventListener('device', parse(handlers.device));
  source.addEventListener('record', parse(handlers.record));
  source.addEventListener('open', () => {
    if (handlers.open) handlers.open();
  });
  return source;
}

/// The URL of a device's page.
export function deviceHref(name) {
  return `/device.html?name=${encodeURIComponent(name)}`;
}

/// The URL of a device's API resource, its name escaped.
export function deviceApi(name, rest = '') {
  return `/api/devices/${encodeURIComponent(name)}${rest}`;
}
