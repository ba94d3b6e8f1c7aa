// Test control: scripted faults per path, a log of the requests received,
// seeding of events, and a reset. Only for tests on 127.0.0.1.
//
// A fault step, consumed by one request to its path:
//   { status, body?, headers? }   answer with this status; `body` is sent as
//                                 JSON unless it is a string
//   { non_json: true, status? }   answer 200 (or status) with an HTML body
//   { truncate: true, status? }   announce a longer body than is sent, then close
//   { stall_ms }                  wait before answering (past a client time-out)
//   { stall_body_ms }             send the headers, then stall inside the body
//   { close: true }               close the connection without any answer
//   { process: true }             run the real handler first (the event is
//                                 stored), then apply the rest of the step
import { finalizeEvent, generateSecretKey, getEventHash } from 'nostr-tools/pure';

export class Faults {
  constructor() {
    this.byPath = new Map();
  }
  clear() {
    this.byPath.clear();
  }
  push(path, steps) {
    const list = this.byPath.get(path) ?? [];
    list.push(...steps);
    this.byPath.set(path, list);
  }
  next(path) {
    const list = this.byPath.get(path);
    if (!list || list.length === 0) return null;
    return list.shift();
  }
  pending() {
    return Object.fromEntries([...this.byPath].map(([p, l]) => [p, l.length]));
  }
}

function readJson(ctx) {
  try {
    return JSON.parse(ctx.body.toString('utf8') || '{}');
  } catch {
    return null;
  }
}

// Makes `count` events, newest first from `created_at` downwards by `step`
// seconds (step 0 gives equal times); "{i}" in the content and in tag values
// becomes the event's number. Signed with a fresh key unless
// `sign` is false (then only the id is right; readers do not check sigs).
function generate(spec) {
  const secret = generateSecretKey();
  const count = Math.max(0, Math.min(Number(spec.count ?? 1), 100000));
  const start = Number(spec.created_at ?? Math.floor(Date.now() / 1000));
  const step = Number(spec.step ?? 1);
  const events = [];
  let pubkey = null;
  for (let i = 0; i < count; i++) {
    const template = {
      kind: Number(spec.kind ?? 1),
      created_at: start - i * step,
      tags: (spec.tags ?? []).map((t) => t.map((v) => (typeof v === 'string' ? v.replaceAll('{i}', String(i)) : v))),
      content: (spec.content ?? 'event {i}').replaceAll('{i}', String(i)),
    };
    if (spec.sign === false) {
      if (pubkey === null) pubkey = finalizeEvent({ ...template }, secret).pubkey;
      const e = { ...template, pubkey };
      e.id = getEventHash(e);
      e.sig = '0'.repeat(128);
      events.push(e);
    } else {
      events.push(finalizeEvent(template, secret));
    }
  }
  return events;
}

export function register({ router, relay }) {
  router.add('POST', '/admin/faults', (ctx) => {
    const spec = readJson(ctx);
    if (!spec || typeof spec.path !== 'string' || !Array.isArray(spec.steps)) {
      return { status: 400, json: { error: 'expected {path, steps}' } };
    }
    relay.faults.push(spec.path, spec.steps);
    return { status: 200, json: { pending: relay.faults.pending() } };
  });
  router.add('POST', '/admin/reset', () => {
    relay.faults.clear();
    relay.store.clear();
    relay.requests.length = 0;
    relay.seenNonces.clear();
    relay.reportStatus.clear();
    return { status: 200, json: { ok: true } };
  });
  router.add('GET', '/admin/requests', () => ({ status: 200, json: relay.requests }));
  router.add('POST', '/admin/requests/clear', () => {
    relay.requests.length = 0;
    return { status: 200, json: { ok: true } };
  });
  router.add('GET', '/admin/events', () => ({ status: 200, json: relay.store.all() }));
  router.add('POST', '/admin/events', (ctx) => {
    const spec = readJson(ctx);
    if (!spec) return { status: 400, json: { error: 'expected JSON' } };
    const events = Array.isArray(spec) ? spec : generate(spec);
    const ids = [];
    for (const e of events) {
      relay.store.add(e);
      ids.push(e.id);
    }
    return { status: 200, json: { ids, pubkey: events[0]?.pubkey ?? null } };
  });
}
