// An independent peer for the engram and observer interop tests, built on
// nostr-tools' NIP-44 and event code. Reads one JSON request on standard
// input and writes one JSON answer on standard output.
//
//   {"op":"open_engrams","items":[{sk,peer,event}...]}
//       -> [{valid, plaintext, d_rederived}|{"error":text}...]
//          (sk reads with the other party's public key `peer`; d_rederived
//          is the HMAC d tag of the decrypted slug)
//   {"op":"open_frames","items":[{sk,event}...]}
//       -> [{valid, plaintext}|{"error":text}...] (the author is the sender)
//   {"op":"seal_engrams","items":[{sk,owner,plaintext,slug,created_at}...]} -> [event...]
//   {"op":"seal_frames","items":[{sk,recipient,plaintext,frame,created_at?}...]} -> [event...]
//          (created_at defaults to now)
import { readFileSync } from 'node:fs';

import { hmac } from '@noble/hashes/hmac.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex, hexToBytes } from '@noble/hashes/utils.js';
import * as nip44 from 'nostr-tools/nip44';
import { finalizeEvent, getPublicKey, verifyEvent } from 'nostr-tools/pure';

const request = JSON.parse(readFileSync(0, 'utf8'));
const D_TAG_LABEL = 'agent-memory/v1/d-tag';

function attempt(fn) {
  try {
    return fn();
  } catch (e) {
    return { error: String(e && e.message ? e.message : e) };
  }
}

function dTag(conversationKey, slug) {
  const label = new TextEncoder().encode(D_TAG_LABEL);
  const name = new TextEncoder().encode(slug);
  const data = new Uint8Array(label.length + 1 + name.length);
  data.set(label, 0);
  data.set(name, label.length + 1);
  return bytesToHex(hmac(sha256, conversationKey, data));
}

function openEngram({ sk, peer, event }) {
  const key = nip44.getConversationKey(hexToBytes(sk), peer);
  const plaintext = nip44.decrypt(event.content, key);
  const body = JSON.parse(plaintext);
  return { valid: verifyEvent({ ...event }), plaintext, d_rederived: dTag(key, body.slug) };
}

function openFrame({ sk, event }) {
  const key = nip44.getConversationKey(hexToBytes(sk), event.pubkey);
  return { valid: verifyEvent({ ...event }), plaintext: nip44.decrypt(event.content, key) };
}

function sealEngram({ sk, owner, plaintext, slug, created_at }) {
  const key = nip44.getConversationKey(hexToBytes(sk), owner);
  return finalizeEvent({
    kind: 30174, created_at, tags: [['d', dTag(key, slug)], ['p', owner]], content: nip44.encrypt(plaintext, key),
  }, hexToBytes(sk));
}

function sealFrame({ sk, recipient, plaintext, frame, created_at }) {
  const key = nip44.getConversationKey(hexToBytes(sk), recipient);
  return finalizeEvent({
    kind: 24200,
    created_at: created_at ?? Math.floor(Date.now() / 1000),
    tags: [['p', recipient], ['agent', getPublicKey(hexToBytes(sk))], ['frame', frame]],
    content: nip44.encrypt(plaintext, key),
  }, hexToBytes(sk));
}

const ops = {
  open_engrams: (i) => attempt(() => openEngram(i)),
  open_frames: (i) => attempt(() => openFrame(i)),
  seal_engrams: sealEngram,
  seal_frames: sealFrame,
};
const op = ops[request.op];
if (!op) {
  process.stderr.write(`unknown op ${request.op}\n`);
  process.exit(2);
}
process.stdout.write(JSON.stringify(request.items.map(op)));
