'use strict';
// Reads the engine's call texts as the page would: decodes the host's Base64,
// runs the call text against a stand-in of the page's bridge object, decodes
// the Base64 argument it receives and parses the message with protobufjs, a
// protobuf implementation that shares nothing with the engine's.
//
//   node read_call_texts.js CASES.json PROTO_DIR
//
// CASES.json is a list of {name, kind, callback, request_id, expect}. kind is
// "push" or "answer" for a call text as the host receives it (Base64 of the
// text), or "options" for the page's start-up options, which are only the
// quoted Base64 of a syncer.InitOptions; request_id goes with answers. expect
// is the message as protobufjs's toObject gives it (field names as in the
// schema, 64-bit numbers as strings, enums as numbers, bytes as Base64).
// Prints "ok NAME" or "FAIL NAME: why" per case; exits 1 when a
// case failed, 2 when the peer cannot run.

const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

let protobuf;
try {
  protobuf = require('protobufjs');
} catch (e) {
  console.error(`protobufjs is not installed in ${__dirname}: run scripts/setup.sh`);
  process.exit(2);
}

const [casesPath, protoDir] = process.argv.slice(2);
if (!casesPath || !protoDir) {
  console.error('usage: node read_call_texts.js CASES.json PROTO_DIR');
  process.exit(2);
}

// The schemas import one another by bare name; protobufjs brings its own
// descriptor.proto for the option extensions.
const bundled = path.dirname(require.resolve('protobufjs/package.json'));
const root = new protobuf.Root();
root.resolvePath = (origin, target) =>
  target.startsWith('google/protobuf/') ? path.join(bundled, target) : path.join(protoDir, path.basename(target));
root.loadSync('bridge.proto', { keepCase: true });
root.resolveAll();
const ToJs = root.lookupType('proto.bridge.ToJs');
const FromJsResponse = root.lookupType('proto.bridge.FromJsResponse');
const InitOptions = root.lookupType('syncer.InitOptions');

// Standard alphabet, "=" padding, nothing else, and no stray bits in the last
// character: the only text that encodes these bytes.
function strictBase64(text, what) {
  assert.strictEqual(typeof text, 'string', `${what} is not a string`);
  assert.match(text, /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/,
               `${what} is not padded standard Base64`);
  const bytes = Buffer.from(text, 'base64');
  assert.strictEqual(bytes.toString('base64'), text, `${what} is not the canonical Base64 of its bytes`);
  return bytes;
}

// The message's fields as the page sees them, and its bytes encoded again by
// protobufjs: both sides write present fields in number order, so a message
// comes back to the same bytes.
function decode(type, bytes, expect) {
  const message = type.decode(bytes);  // throws on a missing required field
  const object = type.toObject(message, { longs: String, enums: Number, bytes: String });
  assert.deepStrictEqual(object, expect);
  assert.strictEqual(Buffer.from(type.encode(message).finish()).toString('hex'), bytes.toString('hex'),
                     'protobufjs re-encodes the message differently');
}

function checkOptions(c) {
  assert.match(c.callback, /^"[^"]*"$/, 'the options are not one quoted text');
  const value = vm.runInNewContext(c.callback, {}, { timeout: 1000 });
  decode(InitOptions, strictBase64(value, 'the options'), c.expect);
}

function check(c) {
  if (c.kind === 'options') return checkOptions(c);
  const text = strictBase64(c.callback, 'the host text').toString('latin1');
  assert.match(text, /^[\x20-\x7e]*$/, 'the call text is not printable ASCII');

  const calls = [];
  const bridge = {
    handleToJsMessageBinary: (...args) => calls.push({ answer: false, args }),
    invokeResponseCallbackBinary: (...args) => calls.push({ answer: true, args }),
  };
  vm.runInNewContext(text, { platform: { native: { bridge } } }, { timeout: 1000 });
  assert.strictEqual(calls.length, 1, 'the call text must make exactly one call');
  const [call] = calls;

  const answer = c.kind === 'answer';
  assert.strictEqual(call.answer, answer, answer ? 'expected an answer' : 'expected a push');
  let encoded;
  if (answer) {
    assert.strictEqual(call.args.length, 2);
    assert.strictEqual(call.args[0], c.request_id, 'request id');
    encoded = call.args[1];
  } else {
    assert.strictEqual(call.args.length, 1);
    encoded = call.args[0];
  }
  decode(answer ? FromJsResponse : ToJs, strictBase64(encoded, 'the message'), c.expect);
}

let failed = 0;
for (const c of JSON.parse(fs.readFileSync(casesPath, 'utf8'))) {
  try {
    check(c);
    console.log(`ok ${c.name}`);
  } catch (e) {
    ++failed;
    console.log(`FAIL ${c.name}: ${e.message.replace(/\n/g, '\n    ')}`);
  }
}
process.exit(failed ? 1 : 0);
