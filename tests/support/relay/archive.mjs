// Archived identities as the relay publishes them: one replaceable list of
// kind 13535, signed with the relay's own key (the `self` key of its
// information document), protected with a NIP-70 "-" tag, one `p` tag per
// archived identity.
//
// Admin:
//   POST /admin/archived        { pubkeys: [hex...], tamper? } publishes the
//                               list (replacing the previous one). `tamper`
//                               spoils it for trust tests: 'unprotected' (no
//                               "-" tag), 'bad_sig' (zero signature),
//                               'bad_id' (content changed after signing).
//                               { pubkeys: null } removes the list.
//   POST /admin/refuse-members  { pubkeys: [hex...], message? }: channel
//                               add-member requests (kind 9000) naming one of
//                               these keys are refused; [] lifts it.
import { finalizeEvent } from 'nostr-tools/pure';

const ARCHIVED = 13535;
const ADD_MEMBER = 9000;
const DEFAULT_REFUSAL = 'blocked: this identity may not be added';

function readJson(ctx) {
  try {
    return JSON.parse(ctx.body.toString('utf8') || '{}');
  } catch {
    return null;
  }
}

function removeList(relay) {
  for (const e of [...relay.store.events.values()]) {
    if (e.kind === ARCHIVED && e.pubkey === relay.pubkey) relay.store.events.delete(e.id);
  }
}

function publishList(relay, pubkeys, tamper) {
  removeList(relay);
  if (pubkeys === null) return null;
  const tags = tamper === 'unprotected' ? [] : [['-']];
  for (const p of pubkeys) tags.push(['p', p]);
  const event = finalizeEvent({ kind: ARCHIVED, created_at: Math.floor(Date.now() / 1000), tags, content: '' },
    relay.secret);
  if (tamper === 'bad_sig') event.sig = '0'.repeat(128);
  if (tamper === 'bad_id') event.content = 'changed after signing';
  relay.store.events.set(event.id, event);
  return event;
}

export function register({ router, relay }) {
  relay.refusedMembers = new Map();  // pubkey -> refusal message
  relay.checks ??= [];
  relay.checks.push((event) => {
    if (event.kind !== ADD_MEMBER || relay.refusedMembers.size === 0) return null;
    const target = event.tags.find((t) => t[0] === 'p' && typeof t[1] === 'string');
    return target ? relay.refusedMembers.get(target[1].toLowerCase()) ?? null : null;
  });

  router.add('POST', '/admin/archived', (ctx) => {
    const wanted = readJson(ctx);
    if (!wanted || !(wanted.pubkeys === null || Array.isArray(wanted.pubkeys))) {
      return { status: 400, json: { error: 'expected {pubkeys, tamper?}' } };
    }
    const event = publishList(relay, wanted.pubkeys, wanted.tamper);
    return { status: 200, json: { event } };
  });
  router.add('POST', '/admin/refuse-members', (ctx) => {
    const wanted = readJson(ctx);
    if (!wanted || !Array.isArray(wanted.pubkeys)) return { status: 400, json: { error: 'expected {pubkeys}' } };
    relay.refusedMembers.clear();
    for (const p of wanted.pubkeys) relay.refusedMembers.set(String(p).toLowerCase(), wanted.message ?? DEFAULT_REFUSAL);
    return { status: 200, json: { refused: [...relay.refusedMembers.keys()] } };
  });
}
