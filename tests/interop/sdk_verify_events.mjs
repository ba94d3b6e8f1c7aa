// Verifies signed events written by the sdk interop test with nostr-tools.
// Input: a JSON file holding [{"name": ..., "event": {...}}, ...].
// Output: one line per event, "ok <name>" or "FAIL <name>: <reason>";
// exit status 0 only when every event verifies.
import { readFileSync } from 'node:fs';
import { verifyEvent, getEventHash } from 'nostr-tools/pure';

const path = process.argv[2];
if (!path) {
  console.error('usage: sdk_verify_events.mjs <events.json>');
  process.exit(2);
}
const entries = JSON.parse(readFileSync(path, 'utf8'));
let failed = 0;
for (const { name, event } of entries) {
  const copy = structuredClone(event);
  let reason = null;
  if (getEventHash(copy) !== event.id) reason = 'id mismatch';
  else if (!verifyEvent(copy)) reason = 'signature does not verify';
  if (reason) {
    failed += 1;
    console.log(`FAIL ${name}: ${reason}`);
  } else {
    console.log(`ok ${name}`);
  }
}
process.exit(failed === 0 ? 0 : 1);
