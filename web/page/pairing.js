// The access code's proof and the seals of every message after it (docs/web-protocol.md, section 3):
// CPace on ristretto255 with SHA-512, and keyed BLAKE2b-256 for the proofs, the frame keys and the
// tags, byte for byte as the desktop pairs with its companions. The build bundles this file with the
// noble libraries it imports into the page's pairing.js, which defines ZelvanePairing for page.js.
import { ristretto255, ristretto255_hasher } from '@noble/curves/ed25519.js';
import { bytesToNumberLE } from '@noble/curves/utils.js';
import { blake2b } from '@noble/hashes/blake2.js';
import { sha512 } from '@noble/hashes/sha2.js';

const utf8 = new TextEncoder();
const Point = ristretto255.Point;
const Dsi = utf8.encode('CPaceRistretto255');
const DsiIsk = utf8.encode('CPaceRistretto255_ISK');
const Sha512BlockSize = 128;

export const NonceBytes = 32;
export const ProofBytes = 32;
export const TagBytes = 32;
// The desktop's identifier in CPace's channel; the page's is pageIdentifier(its page id).
export const DesktopIdentifier = 'zelvane desktop';

export function pageIdentifier(pageId) {
  return 'web:' + toHex(pageId);
}

export function toHex(bytes) {
  return Array.from(bytes, (byte) => byte.toString(16).padStart(2, '0')).join('');
}

export function randomBytes(count) {
  return crypto.getRandomValues(new Uint8Array(count));
}

function concat(...parts) {
  const out = new Uint8Array(parts.reduce((sum, part) => sum + part.length, 0));
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}

// CPace's prepend_len: the length as LEB128, then the bytes.
function lv(bytes) {
  const length = [];
  let n = bytes.length;
  do {
    let byte = n & 0x7f;
    n = Math.floor(n / 128);
    if (n !== 0) byte |= 0x80;
    length.push(byte);
  } while (n !== 0);
  return concat(Uint8Array.from(length), bytes);
}

// Compares without stopping at the first difference, as the desktop compares proofs.
export function sameBytes(a, b) {
  if (a.length !== b.length) return false;
  let difference = 0;
  for (let i = 0; i < a.length; ++i) difference |= a[i] ^ b[i];
  return difference === 0;
}

// The generator string: DSI and the code, zeros that fill SHA-512's first block, the channel (both
// identifiers, the page's first) and the session (both nonces, the page's first).
export function generatorString(code, activeId, passiveId, sid) {
  const password = utf8.encode(code);
  const padding = Math.max(0, Sha512BlockSize - 1 - lv(Dsi).length - lv(password).length);
  const channel = concat(lv(utf8.encode(activeId)), lv(utf8.encode(passiveId)));
  return concat(lv(Dsi), lv(password), lv(new Uint8Array(padding)), lv(channel), lv(sid));
}

// CPace's generator for this code, these identifiers and this session.
export function generator(code, activeId, passiveId, sid) {
  return ristretto255_hasher.deriveToCurve(sha512(generatorString(code, activeId, passiveId, sid)));
}

function derive(isk, label) {
  return blake2b(utf8.encode(label), { key: isk, dkLen: 32 });
}

// A scalar as libsodium's crypto_core_ristretto255_scalar_random gives one: uniform, not zero.
function randomScalar() {
  for (;;) {
    const scalar = Point.Fn.create(bytesToNumberLE(randomBytes(64)));
    if (scalar !== 0n) return scalar;
  }
}

// One end of the exchange. The page is the active end: activeNonce is its own, passiveNonce the
// desktop's. scalar (32 bytes, little-endian, below the group order) is for test vectors only.
export class PakeParty {
  constructor(code, activeId, passiveId, activeNonce, passiveNonce, scalar) {
    this.sid = concat(activeNonce, passiveNonce);
    this.scalar = scalar ? bytesToNumberLE(scalar) : randomScalar();
    this.share = generator(code, activeId, passiveId, this.sid).multiply(this.scalar).toBytes();
  }

  // The keys, or null when the peer's share is no element or makes the shared point the identity.
  finish(peerShare, passive) {
    let point;
    try {
      point = Point.fromBytes(peerShare).multiply(this.scalar);
    } catch {
      return null;
    }
    if (point.is0()) return null;
    const passiveShare = passive ? this.share : peerShare;
    const activeShare = passive ? peerShare : this.share;
    const empty = new Uint8Array(0);
    const sharedPoint = point.toBytes();
    const isk = sha512(concat(lv(DsiIsk), lv(this.sid), lv(sharedPoint), lv(passiveShare), lv(empty),
      lv(activeShare), lv(empty)));
    this.scalar = 0n;
    return {
      sharedPoint,
      isk,
      passiveProof: derive(isk, 'zelvane pairing: passive proof'),
      activeProof: derive(isk, 'zelvane pairing: active proof'),
      passiveFrames: derive(isk, 'zelvane pairing: passive frames'),
      activeFrames: derive(isk, 'zelvane pairing: active frames'),
    };
  }
}

// One direction's seal: the tag of a message is BLAKE2b-256 keyed with the frame key, over the count
// of messages sealed before (8 bytes, big-endian) and the message.
export class FrameSeal {
  constructor(key) {
    this.key = key;
    this.count = 0n;
  }

  tag(message) {
    const count = new Uint8Array(8);
    new DataView(count.buffer).setBigUint64(0, this.count);
    return blake2b.create({ key: this.key, dkLen: TagBytes }).update(count).update(message).digest();
  }

  seal(message) {
    const tag = this.tag(message);
    ++this.count;
    return tag;
  }

  // Whether tag is the next message's; the count moves on only when it is.
  open(message, tag) {
    if (!sameBytes(this.tag(message), tag)) return false;
    ++this.count;
    return true;
  }
}
