// The relay's HTTP interface: event submission, queries, the information
// document and the moderation reads. Every request but the information
// document carries a NIP-98 authorization event, checked with nostr-tools.
import { createHash } from 'node:crypto';

import { unpackEventFromToken, validateEvent as validateNip98 } from 'nostr-tools/nip98';
import { verifyEvent } from 'nostr-tools/pure';

const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const MODERATION_KINDS = [9040, 9041, 9042, 9043, 9044];

function sha256Hex(buffer) {
  return createHash('sha256').update(buffer).digest('hex');
}

function refuse(status, error) {
  return { status, json: { error } };
}

// Checks the Authorization header of a request; returns { pubkey } or an
// answer to send back.
export async function checkNip98(ctx, method) {
  const header = ctx.req.headers.authorization;
  if (typeof header !== 'string' || !header.startsWith('Nostr ')) {
    return { answer: refuse(401, 'auth-required: missing NIP-98 authorization') };
  }
  let event;
  try {
    event = await unpackEventFromToken(header);
  } catch (err) {
    return { answer: refuse(401, `auth-required: malformed NIP-98 token (${err.message})`) };
  }
  const url = `http://${ctx.req.headers.host}${ctx.req.url}`;
  try {
    await validateNip98(event, url, method);
  } catch (err) {
    return { answer: refuse(401, `auth-required: ${err.message}`) };
  }
  const payload = event.tags.find((t) => t[0] === 'payload');
  if (ctx.body.length > 0 || payload) {
    if (!payload || payload[1] !== sha256Hex(ctx.body)) {
      return { answer: refuse(401, 'auth-required: payload tag does not match the request body') };
    }
  }
  const nonce = event.tags.find((t) => t[0] === 'nonce');
  if (!nonce || !UUID_V4.test(nonce[1] ?? '')) {
    return { answer: refuse(401, 'auth-required: NIP-98 event lacks a UUID nonce') };
  }
  if (ctx.relay.seenNonces.has(nonce[1])) {
    return { answer: refuse(401, 'auth-required: NIP-98 nonce reused') };
  }
  ctx.relay.seenNonces.add(nonce[1]);
  return { pubkey: event.pubkey };
}

function parseJson(buffer) {
  try {
    return { value: JSON.parse(buffer.toString('utf8')) };
  } catch (err) {
    return { error: err.message };
  }
}

function sameTag(a, b) {
  return Array.isArray(a) && Array.isArray(b) && a.length === b.length && a.every((v, i) => v === b[i]);
}

async function postEvents(ctx) {
  const auth = await checkNip98(ctx, 'POST');
  if (auth.answer) return auth.answer;
  const parsed = parseJson(ctx.body);
  if (parsed.error) return refuse(400, `invalid: body is not JSON (${parsed.error})`);
  const event = parsed.value;
  if (!event || typeof event !== 'object' || Array.isArray(event) || !verifyEvent(event)) {
    return refuse(400, 'invalid: event id or signature does not verify');
  }
  // The attestation header is compared with the event's own `auth` tag only
  // when the event carries one: memory writes and archive requests carry
  // none and are accepted whatever the header says.
  const authTags = event.tags.filter((t) => t[0] === 'auth');
  const header = ctx.req.headers['x-auth-tag'];
  if (authTags.length > 0) {
    let expected = null;
    try {
      expected = JSON.parse(header ?? 'null');
    } catch {
      return refuse(400, 'invalid: x-auth-tag is not JSON');
    }
    if (authTags.length !== 1 || !sameTag(authTags[0], expected)) {
      return refuse(403, 'restricted: x-auth-tag does not match the event\'s auth tag');
    }
  }
  // Feature modules may refuse an event before it is stored.
  for (const check of ctx.relay.checks ?? []) {
    const refusal = check(event);
    if (refusal) return { status: 200, json: { accepted: false, event_id: event.id, message: refusal } };
  }
  const result = ctx.relay.store.add(event);
  ctx.relay.emit('event', event, result);
  return { status: 200, json: { accepted: result.accepted, event_id: event.id, message: result.message } };
}

async function postQuery(ctx) {
  const auth = await checkNip98(ctx, 'POST');
  if (auth.answer) return auth.answer;
  const parsed = parseJson(ctx.body);
  if (parsed.error) return refuse(400, `invalid: body is not JSON (${parsed.error})`);
  const filters = parsed.value;
  if (!Array.isArray(filters) || !filters.every((f) => f && typeof f === 'object' && !Array.isArray(f))) {
    return refuse(400, 'invalid: expected a JSON array of filters');
  }
  return { status: 200, json: ctx.relay.store.query(filters) };
}

function limitOf(url, fallback) {
  const n = Number.parseInt(url.searchParams.get('limit') ?? '', 10);
  return Number.isInteger(n) && n > 0 ? n : fallback;
}

async function moderationReports(ctx) {
  const auth = await checkNip98(ctx, 'GET');
  if (auth.answer) return auth.answer;
  const status = ctx.url.searchParams.get('status');
  let reports = ctx.relay.store.query([{ kinds: [1984] }]).map((e) => ({
    id: e.id, reporter: e.pubkey, created_at: e.created_at, content: e.content, tags: e.tags,
    status: ctx.relay.reportStatus.get(e.id) ?? 'open',
  }));
  if (status) reports = reports.filter((r) => r.status === status);
  return { status: 200, json: { reports: reports.slice(0, limitOf(ctx.url, 50)) } };
}

async function moderationAudit(ctx) {
  const auth = await checkNip98(ctx, 'GET');
  if (auth.answer) return auth.answer;
  const entries = ctx.relay.store.query([{ kinds: MODERATION_KINDS, limit: limitOf(ctx.url, 50) }]);
  return { status: 200, json: { entries } };
}

async function moderationRestricted(ctx) {
  const auth = await checkNip98(ctx, 'GET');
  if (auth.answer) return auth.answer;
  // Replay bans and time-outs oldest first; the latest word on a key wins.
  const banned = new Set();
  const timedOut = new Map();
  const now = Math.floor(Date.now() / 1000);
  for (const e of ctx.relay.store.query([{ kinds: [9040, 9041, 9042, 9043] }]).reverse()) {
    const p = e.tags.find((t) => t[0] === 'p')?.[1];
    if (!p) continue;
    if (e.kind === 9040) banned.add(p);
    if (e.kind === 9041) banned.delete(p);
    if (e.kind === 9042) {
      const exp = Number.parseInt(e.tags.find((t) => t[0] === 'expiration')?.[1] ?? '', 10);
      timedOut.set(p, Number.isInteger(exp) ? exp : null);
    }
    if (e.kind === 9043) timedOut.delete(p);
  }
  const timed = [...timedOut].filter(([, exp]) => exp === null || exp > now)
    .map(([pubkey, expires_at]) => ({ pubkey, expires_at }));
  return { status: 200, json: { banned: [...banned], timed_out: timed } };
}

function infoDocument(ctx) {
  const accept = ctx.req.headers.accept ?? '';
  if (!accept.includes('application/nostr+json')) {
    return { status: 200, headers: { 'content-type': 'text/plain' }, body: 'tessary-pruv dev relay\n' };
  }
  return {
    status: 200,
    headers: { 'content-type': 'application/nostr+json', 'access-control-allow-origin': '*' },
    json: {
      name: 'tessary-pruv dev relay',
      description: 'In-memory relay for tests',
      pubkey: ctx.relay.pubkey,
      self: ctx.relay.pubkey,
      supported_nips: [1, 11, 42, 50, 98],
      software: 'tessary-pruv-dev-relay',
      version: '0',
    },
  };
}

export function register({ router }) {
  router.add('GET', '/', infoDocument);
  router.add('POST', '/events', postEvents);
  router.add('POST', '/query', postQuery);
  router.add('GET', '/moderation/reports', moderationReports);
  router.add('GET', '/moderation/audit', moderationAudit);
  router.add('GET', '/moderation/restricted', moderationRestricted);
}
