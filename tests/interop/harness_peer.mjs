// An independent peer for the harness's interop tests, built on nostr-tools.
// Reads one JSON request on standard input and writes one JSON answer.
//
//   {"op":"validate_nip98","items":[{token,url,method,body?}...]}
//       -> [{"valid":bool,"payload":bool|null}|{"error":text}...]
//          (payload: whether the payload tag matches the JSON body)
import { readFileSync } from 'node:fs';

import * as nip98 from 'nostr-tools/nip98';

const request = JSON.parse(readFileSync(0, 'utf8'));

async function validate({ token, url, method, body }) {
  try {
    const valid = await nip98.validateToken(token, url, method);
    const event = await nip98.unpackEventFromToken(token);
    const payload = body === undefined ? null : nip98.validateEventPayloadTag(event, JSON.parse(body));
    return { valid, payload };
  } catch (e) {
    return { error: String(e && e.message ? e.message : e) };
  }
}

const ops = { validate_nip98: validate };
const op = ops[request.op];
if (!op) {
  process.stderr.write(`unknown op ${request.op}\n`);
  process.exit(2);
}
process.stdout.write(JSON.stringify(await Promise.all(request.items.map(op))));
