// An independent peer for the event library's interop tests, built on
// nostr-tools. Reads one JSON request on standard input and writes one JSON
// answer on standard output.
//
//   {"op":"verify","events":[event...]}        -> [{"valid":bool,"id":hex}...]
//   {"op":"sign","items":[{sk,created_at,kind,tags,content}...]} -> [event...]
//   {"op":"nip44_encrypt","items":[{sk,pk,plaintext}...]} -> [payload...]
//   {"op":"nip44_decrypt","items":[{sk,pk,payload}...]}   -> [plaintext|{"error":text}...]
//   {"op":"nip19_encode","items":[{type,...fields}...]}  -> [bech32...]
//   {"op":"nip19_decode","items":[bech32...]}             -> [{type,data}|{"error":text}...]
//   {"op":"auth_tag","items":[{owner_sk,agent_pk,conditions}...]} -> [["auth",owner,conditions,sig]...]
import { readFileSync } from 'node:fs';
import { finalizeEvent, getEventHash, verifyEvent } from 'nostr-tools/pure';
import * as nip44 from 'nostr-tools/nip44';
import * as nip19 from 'nostr-tools/nip19';
import { bytesToHex, hexToBytes } from '@noble/hashes/utils.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { schnorr } from '@noble/curves/secp256k1.js';

const request = JSON.parse(readFileSync(0, 'utf8'));

function attempt(fn) {
  try {
    return fn();
  } catch (e) {
    return { error: String(e && e.message ? e.message : e) };
  }
}

function encode19(item) {
  switch (item.type) {
    case 'npub': return nip19.npubEncode(item.pubkey);
    case 'nsec': return nip19.nsecEncode(hexToBytes(item.sk));
    case 'note': return nip19.noteEncode(item.id);
    case 'nevent': return nip19.neventEncode({ id: item.id, relays: item.relays, author: item.author, kind: item.kind });
    case 'nprofile': return nip19.nprofileEncode({ pubkey: item.pubkey, relays: item.relays });
    case 'naddr': return nip19.naddrEncode({ identifier: item.identifier, pubkey: item.pubkey, kind: item.kind, relays: item.relays });
    default: throw new Error(`unknown type ${item.type}`);
  }
}

function decode19(text) {
  const { type, data } = nip19.decode(text);
  return { type, data: data instanceof Uint8Array ? bytesToHex(data) : data };
}

let answer;
switch (request.op) {
  case 'verify':
    answer = request.events.map((e) => ({ valid: verifyEvent({ ...e }), id: getEventHash(e) }));
    break;
  case 'sign':
    answer = request.items.map((i) =>
      finalizeEvent({ created_at: i.created_at, kind: i.kind, tags: i.tags, content: i.content }, hexToBytes(i.sk)));
    break;
  case 'nip44_encrypt':
    answer = request.items.map((i) =>
      nip44.encrypt(i.plaintext, nip44.getConversationKey(hexToBytes(i.sk), i.pk)));
    break;
  case 'nip44_decrypt':
    answer = request.items.map((i) =>
      attempt(() => nip44.decrypt(i.payload, nip44.getConversationKey(hexToBytes(i.sk), i.pk))));
    break;
  case 'nip19_encode':
    answer = request.items.map(encode19);
    break;
  case 'nip19_decode':
    answer = request.items.map((t) => attempt(() => decode19(t)));
    break;
  case 'auth_tag':
    answer = request.items.map((i) => {
      const preimage = new TextEncoder().encode(`nostr:agent-auth:${i.agent_pk}:${i.conditions}`);
      const sig = schnorr.sign(sha256(preimage), hexToBytes(i.owner_sk));
      return ['auth', bytesToHex(schnorr.getPublicKey(hexToBytes(i.owner_sk))), i.conditions, bytesToHex(sig)];
    });
    break;
  default:
    throw new Error(`unknown op ${request.op}`);
}
process.stdout.write(JSON.stringify(answer));
