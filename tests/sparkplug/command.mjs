// Sends what a Sparkplug B host application sends an edge node: an NCMD rebirth, or a
// DCMD setting one metric of a device, encoded with sparkplug-payload and published with
// mosquitto_pub (-f, the payload's bytes from a file).
//
// Usage:
//   node command.mjs rebirth --group G --edge E [BROKER] [--write FILE] [-- MOSQUITTO_PUB_ARGS]
//   node command.mjs dcmd --group G --edge E --device D (--metric NAME | --alias N)
//        --value V [--type T] [BROKER] [--write FILE] [-- MOSQUITTO_PUB_ARGS]
//   BROKER: --host H (default 127.0.0.1) --port P (default 1883)
// --value true or false is a Boolean, anything else a number (a Double unless --type gives
// another Sparkplug datatype, e.g. UInt8 or Int32; String sends it as text). --write FILE
// writes the payload to FILE and publishes nothing. What follows "--" goes to mosquitto_pub
// as it stands (e.g. -u USER -P PASSWORD --cafile CA). Prints the topic and the payload in
// hexadecimal. Exits 0 when sent, 1 when mosquitto_pub failed, 2 on bad arguments, 77
// when sparkplug-payload is not installed (QRX_NODE_MODULES, or the node_modules here).
import {spawnSync} from 'node:child_process';
import {mkdtempSync, rmSync, writeFileSync} from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

import {loadSparkplug} from './host_app.mjs';

const kTypes = new Set([
  'Int8', 'Int16', 'Int32', 'Int64', 'UInt8', 'UInt16', 'UInt32', 'UInt64', 'Float', 'Double',
  'Boolean', 'String'
]);

export class UsageError extends Error {}

// The options as an object; what follows "--" as `passOn`.
export function parseArguments(argv) {
  const [command, ...rest] = argv;
  const options = {command, passOn: [], host: '127.0.0.1', port: '1883'};
  const takes = new Set([
    '--group', '--edge', '--device', '--metric', '--alias', '--value', '--type', '--host', '--port',
    '--write'
  ]);
  for (let i = 0; i < rest.length; i++) {
    if (rest[i] === '--') {
      options.passOn = rest.slice(i + 1);
      break;
    }
    if (!takes.has(rest[i])) throw new UsageError(`unknown argument ${JSON.stringify(rest[i])}`);
    if (i + 1 >= rest.length) throw new UsageError(`${rest[i]} needs a value`);
    options[rest[i].slice(2)] = rest[++i];
  }
  if (command !== 'rebirth' && command !== 'dcmd')
    throw new UsageError('the command is rebirth or dcmd');
  for (const needed of command === 'rebirth' ? ['group', 'edge'] :
                                               ['group', 'edge', 'device', 'value']) {
    if (options[needed] === undefined) throw new UsageError(`${command} needs --${needed}`);
  }
  for (const id of ['group', 'edge', 'device']) {
    if (options[id] !== undefined && !/^[^/+#\u0000-\u001f]{1,64}$/u.test(options[id])) {
      throw new UsageError(
          `--${id} must be 1 to 64 characters without /, +, # or a control character`);
    }
  }
  if (command === 'dcmd' && (options.metric === undefined) === (options.alias === undefined)) {
    throw new UsageError('dcmd needs one of --metric and --alias');
  }
  return options;
}

// An NCMD asking for a rebirth, as the metric the NBIRTH names.
export function rebirthMessage(options, now = Date.now()) {
  return {
    topic: `spBv1.0/${options.group}/NCMD/${options.edge}`,
    payload: {
      timestamp: now,
      metrics: [{name: 'Node Control/Rebirth', type: 'Boolean', value: true, timestamp: now}],
    },
  };
}

// A DCMD with one metric, by name or by its birth's alias.
export function dcmdMessage(options, now = Date.now()) {
  const boolean = options.value === 'true' || options.value === 'false';
  const type = options.type || (boolean ? 'Boolean' : 'Double');
  if (!kTypes.has(type))
    throw new UsageError(`--type ${JSON.stringify(type)} is not one of ${[...kTypes].join(', ')}`);
  let value;
  if (type === 'String')
    value = options.value;
  else if (type === 'Boolean') {
    if (!boolean)
      throw new UsageError(`--value ${JSON.stringify(options.value)} is not true or false`);
    value = options.value === 'true';
  } else {
    value = Number(options.value);
    if (options.value.trim() === '' || !Number.isFinite(value)) {
      throw new UsageError(`--value ${JSON.stringify(options.value)} is not a number`);
    }
  }
  const metric = {type, value, timestamp: now};
  if (options.metric !== undefined)
    metric.name = options.metric;
  else {
    const alias = Number(options.alias);
    if (!Number.isSafeInteger(alias) || alias < 0)
      throw new UsageError(`--alias ${JSON.stringify(options.alias)} is not a whole number`);
    metric.alias = alias;
  }
  return {
    topic: `spBv1.0/${options.group}/DCMD/${options.edge}/${options.device}`,
    payload: {timestamp: now, metrics: [metric]},
  };
}

function publish(topic, bytes, options) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'sparkplug-command-'));
  try {
    const file = path.join(dir, 'payload.bin');
    writeFileSync(file, bytes);
    const r = spawnSync(
        'mosquitto_pub',
        [
          '-h', options.host, '-p', options.port, '-q', '1', '-t', topic, '-f', file,
          ...options.passOn
        ],
        {encoding: 'utf8', timeout: 30000});
    if (r.error) return `mosquitto_pub did not run: ${r.error.message}`;
    if (r.status !== 0) return `mosquitto_pub failed (exit ${r.status}): ${r.stderr.trim()}`;
    return '';
  } finally {
    rmSync(dir, {recursive: true, force: true});
  }
}

function main() {
  let options, message;
  try {
    options = parseArguments(process.argv.slice(2));
    message = options.command === 'rebirth' ? rebirthMessage(options) : dcmdMessage(options);
  } catch (e) {
    if (!(e instanceof UsageError)) throw e;
    console.error(`command.mjs: ${e.message}`);
    process.exit(2);
  }
  const modules = process.env.QRX_NODE_MODULES ||
      path.join(path.dirname(fileURLToPath(import.meta.url)), 'node_modules');
  let sparkplug;
  try {
    sparkplug = loadSparkplug(modules);
  } catch (e) {
    console.error(`sparkplug-payload is not installed in ${
        modules} (scripts/install-deps.sh test): ${e.message}`);
    process.exit(77);
  }
  const bytes = Buffer.from(sparkplug.encodePayload(message.payload));
  console.log(`${message.topic} ${bytes.toString('hex')}`);
  if (options.write !== undefined) {
    writeFileSync(options.write, bytes);
    return;
  }
  const failure = publish(message.topic, bytes, options);
  if (failure) {
    console.error(`command.mjs: ${failure}`);
    process.exit(1);
  }
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) main();
