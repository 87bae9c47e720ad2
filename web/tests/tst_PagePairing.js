// The drawing page's own pairing code (the pairing.js the desktop serves, as built) against the two
// worked exchanges in the documents: the companions' CPace test vector in docs/protocol.md and the
// page's exchange in docs/web-protocol.md. The desktop's side checks the same blocks
// (tethering/tests/tst_TetheringPairingVector.cpp, web/tests/tst_WebPairing.cpp), so a page built
// from the documents, the desktop and this page all agree byte for byte.
//   node tst_PagePairing.js BUILT_PAIRING_JS DOCS_DIR
'use strict';
const fs = require('fs');
const path = require('path');
const vm = require('vm');
const assert = require('assert');

const [bundlePath, docsDir] = process.argv.slice(2);
// Node 18 (Debian 12's) has Web Crypto only as a module, not yet as a global.
const context = { crypto: globalThis.crypto || require('crypto').webcrypto, TextEncoder };
vm.createContext(context);
vm.runInContext(fs.readFileSync(bundlePath, 'utf8') + ';this.ZelvanePairing = ZelvanePairing;', context);
const Z = context.ZelvanePairing;

// The `name: hex` lines of the fenced block marked Fence in a document.
function block(document, fence) {
  const text = fs.readFileSync(path.join(docsDir, document), 'utf8');
  const start = text.indexOf('```' + fence + '\n');
  assert.ok(start >= 0, `${document} has no ${fence} block`);
  const end = text.indexOf('\n```', start + 3);
  const values = new Map();
  for (const line of text.slice(start, end).split('\n').slice(1)) {
    const match = /^([a-z0-9_]+): ([0-9a-f]*)$/.exec(line.trim());
    if (match)
      values.set(match[1], Uint8Array.from(Buffer.from(match[2], 'hex')));
  }
  return (name) => {
    assert.ok(values.has(name), `${fence} has no ${name}`);
    return values.get(name);
  };
}

const hex = (bytes) => Buffer.from(bytes).toString('hex');
const text = (bytes) => Buffer.from(bytes).toString('utf8');
const concat = (...parts) => Uint8Array.from(Buffer.concat(parts.map((part) => Buffer.from(part))));
function same(name, got, expected) {
  assert.strictEqual(hex(got), hex(expected), `${name} differs`);
}

// Both ends of one exchange with known scalars; the page's code plays both, as each end computes the
// same values from its own side.
function exchange(code, activeId, passiveId, activeNonce, passiveNonce, activeScalar, passiveScalar) {
  const passive = new Z.PakeParty(code, activeId, passiveId, activeNonce, passiveNonce, passiveScalar);
  const active = new Z.PakeParty(code, activeId, passiveId, activeNonce, passiveNonce, activeScalar);
  const passiveKeys = passive.finish(active.share, true);
  const activeKeys = active.finish(passive.share, false);
  assert.ok(passiveKeys && activeKeys, 'an exchange failed');
  for (const key of ['sharedPoint', 'isk', 'passiveProof', 'activeProof', 'passiveFrames', 'activeFrames'])
    same(`both ends' ${key}`, activeKeys[key], passiveKeys[key]);
  return { passive, active, keys: activeKeys };
}

// The companions' vector: every step of CPace, the derived keys and the seal.
{
  const v = block('protocol.md', 'cpace-vector');
  const code = text(v('password'));
  const sid = concat(v('active_nonce'), v('passive_nonce'));
  same('sid', sid, v('sid'));
  same('generator_string', Z.generatorString(code, text(v('active_id')), text(v('passive_id')), sid), v('generator_string'));
  same('generator', Z.generator(code, text(v('active_id')), text(v('passive_id')), sid).toBytes(), v('generator'));
  const { passive, active, keys } = exchange(code, text(v('active_id')), text(v('passive_id')), v('active_nonce'),
    v('passive_nonce'), v('active_scalar'), v('passive_scalar'));
  same('passive_share', passive.share, v('passive_share'));
  same('active_share', active.share, v('active_share'));
  same('shared_point', keys.sharedPoint, v('shared_point'));
  same('isk', keys.isk, v('isk'));
  same('passive_proof', keys.passiveProof, v('passive_proof'));
  same('active_proof', keys.activeProof, v('active_proof'));
  same('passive_frame_key', keys.passiveFrames, v('passive_frame_key'));
  same('active_frame_key', keys.activeFrames, v('active_frame_key'));
  for (const side of ['active', 'passive']) {
    const seal = new Z.FrameSeal(side === 'active' ? keys.activeFrames : keys.passiveFrames);
    same(`${side}_tag_0`, seal.seal(v('sample_message')), v(`${side}_tag_0`));
    same(`${side}_tag_1`, seal.seal(v('sample_message')), v(`${side}_tag_1`));
  }
}

// The page's exchange: its messages as they travel, and the first sealed ones each way.
{
  const v = block('web-protocol.md', 'web-pairing-vector');
  const code = text(v('access_code'));
  same('page_identifier', Buffer.from(Z.pageIdentifier(v('page_id'))), v('page_identifier'));
  same('desktop_identifier', Buffer.from(Z.DesktopIdentifier), v('desktop_identifier'));
  same('hello', concat([0x01, 0x02], v('page_id'), v('page_nonce'), [0x01]), v('hello'));
  const sid = concat(v('page_nonce'), v('desktop_nonce'));
  same('generator', Z.generator(code, text(v('page_identifier')), text(v('desktop_identifier')), sid).toBytes(),
    v('generator'));
  const { passive, active, keys } = exchange(code, text(v('page_identifier')), text(v('desktop_identifier')),
    v('page_nonce'), v('desktop_nonce'), v('page_scalar'), v('desktop_scalar'));
  same('challenge', concat([0x88], v('desktop_nonce'), passive.share), v('challenge'));
  same('share', concat([0x03], active.share), v('share'));
  same('isk', keys.isk, v('isk'));
  same('proof', concat([0x89], keys.passiveProof), v('proof'));
  same('confirm', concat([0x04], keys.activeProof), v('confirm'));
  const desktop = new Z.FrameSeal(keys.passiveFrames);
  const page = new Z.FrameSeal(keys.activeFrames);
  same('sealed_welcome', concat([0x8a], v('welcome'), desktop.seal(v('welcome'))), v('sealed_welcome'));
  same('sealed_ack', concat([0x8a], v('ack'), desktop.seal(v('ack'))), v('sealed_ack'));
  same('sealed_action', concat([0x05], v('action'), page.seal(v('action'))), v('sealed_action'));

  // What the page checks on receipt: the desktop's seals open in order and only in order.
  const opener = new Z.FrameSeal(keys.passiveFrames);
  const tagOf = (sealed) => sealed.subarray(sealed.length - 32);
  assert.ok(!opener.open(v('ack'), tagOf(v('sealed_ack'))), 'a message out of its place opened');
  assert.ok(opener.open(v('welcome'), tagOf(v('sealed_welcome'))), 'the sealed Welcome did not open');
  assert.ok(!opener.open(v('welcome'), tagOf(v('sealed_welcome'))), 'a replayed message opened');
  const changed = Uint8Array.from(v('ack'));
  changed[1] ^= 1;
  assert.ok(!opener.open(changed, tagOf(v('sealed_ack'))), 'a changed message opened');
  assert.ok(opener.open(v('ack'), tagOf(v('sealed_ack'))), 'the sealed Ack did not open after a failed one');

  // A wrong code: the page's proof of its own generator is not the desktop's.
  const wrong = new Z.PakeParty('4712', text(v('page_identifier')), text(v('desktop_identifier')), v('page_nonce'),
    v('desktop_nonce'), v('page_scalar'));
  const wrongKeys = wrong.finish(passive.share, false);
  assert.ok(!Z.sameBytes(wrongKeys.passiveProof, keys.passiveProof), 'a wrong code gave the right proof');
  // A share that is no element, and the identity, are refused.
  assert.strictEqual(new Z.PakeParty(code, 'a', 'b', v('page_nonce'), v('desktop_nonce')).finish(new Uint8Array(32).fill(0xff), false), null);
  assert.strictEqual(new Z.PakeParty(code, 'a', 'b', v('page_nonce'), v('desktop_nonce')).finish(new Uint8Array(32), false), null);
}

console.log("pairing.js computes the documents' vectors");
