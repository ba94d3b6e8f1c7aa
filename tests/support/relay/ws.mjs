// The relay's WebSocket interface (NIP-01 with NIP-42): every connection
// gets an AUTH challenge; AUTH events are checked with nostr-tools; EVENT is
// answered with OK; REQ (after AUTH, else CLOSED "auth-required: ...") sends
// stored matches, EOSE, then live matches until CLOSE. Events submitted over
// HTTP are delivered live as well.
//
// Scripted faults: a plan is consumed by the next connection.
//   POST /admin/ws/plans  [plan, ...]
//   GET  /admin/ws/log    what connections sent: [{conn, type, data}]
// A plan:
//   { no_challenge: true }                 send no challenge
//   { challenge: "text" } | { challenge_len: N }   this challenge instead
//   { before_challenge: [frame, ...] }     frames sent before the challenge
//   { drip: { frame, every_ms } }          this frame again and again until
//                                          the connection closes
//   { auth: answer }, { event: answer }    how AUTH and EVENT are answered:
//      { accept: false, message: "..." }   OK false with this message
//      { before: [frame, ...] }            frames sent before the OK
//      { silent: true }                    never answer
//      { short: true }                     OK with only two elements
//      { after: frame }                    a frame sent after the OK
// A frame: a JSON array (sent as text), { raw: "text" }, { binary: "text" },
// { ping: "payload" }, { close: true } (close frame), { close_keep_open: true }
// (a close frame, then nothing: the TCP connection stays open and unread),
// { end: true } (end the TCP stream without a close frame), { reset: true }
// (abort the connection).
// Plans that act before the connection exists (the upgrade):
//   { refuse: { status, delay_ms, text } }  answer the upgrade with this status
//   { delay_upgrade_ms: N }                 accept the upgrade N ms late
// and for the connection's life: { drop_pongs: true } (pings go unanswered).
// session.mjs scripts live connections and the listener through relay.ws.
import { randomBytes } from 'node:crypto';

import { verifyEvent } from 'nostr-tools/pure';
import { WebSocketServer } from 'ws';

import { matchFilter } from './store.mjs';

const AUTH_WINDOW_SECS = 600;
const MAX_SUBSCRIPTIONS = 64;

function send(socket, frame) {
  if (socket.readyState !== socket.OPEN) return;
  if (Array.isArray(frame)) socket.send(JSON.stringify(frame));
  else if (typeof frame.raw === 'string') socket.send(frame.raw);
  else if (typeof frame.binary === 'string') socket.send(Buffer.from(frame.binary), { binary: true });
  else if (typeof frame.ping === 'string') socket.ping(Buffer.from(frame.ping));
  else if (frame.close) socket.close();
  else if (frame.close_keep_open) {
    socket._socket.write(Buffer.from([0x88, 0x00]));
    socket._socket.pause();
  }
  else if (frame.end) socket._socket.end();
  else if (frame.reset) socket.terminate();
}

function sameRelayUrl(a, b) {
  const strip = (u) => (typeof u === 'string' ? u.replace(/\/+$/, '').toLowerCase() : '');
  return strip(a) === strip(b);
}

// Why an AUTH event is refused, or null.
function authProblem(event, challenge, relayUrl) {
  if (!event || typeof event !== 'object' || !verifyEvent(event)) return 'auth-required: event does not verify';
  if (event.kind !== 22242) return 'auth-required: kind must be 22242';
  const tag = (name) => event.tags.find((t) => t[0] === name)?.[1];
  if (tag('challenge') !== challenge) return 'auth-required: challenge does not match';
  if (!sameRelayUrl(tag('relay'), relayUrl)) return `auth-required: relay tag ${tag('relay')} is not ${relayUrl}`;
  if (Math.abs(event.created_at - Math.floor(Date.now() / 1000)) > AUTH_WINDOW_SECS) {
    return 'auth-required: created_at too far from now';
  }
  return null;
}

function answer(socket, spec, id, okDefault) {
  spec = spec ?? {};
  for (const frame of spec.before ?? []) send(socket, frame);
  if (spec.silent) return;
  const accepted = spec.accept ?? okDefault.accepted;
  const message = spec.message ?? okDefault.message;
  send(socket, spec.short ? ['OK', id] : ['OK', id, accepted, message]);
  if (spec.after) send(socket, spec.after);
}

export function register({ server, router, relay }) {
  const plans = [];
  const log = [];
  const connections = new Set();
  let nextConn = 0;

  const deliver = (event) => {
    for (const conn of connections) {
      for (const [subId, filters] of conn.subs) {
        if (filters.some((f) => matchFilter(f, event))) send(conn.socket, ['EVENT', subId, event]);
      }
    }
  };
  relay.on('event', (event, result) => {
    if (!result || result.accepted) deliver(event);
  });

  const wss = new WebSocketServer({ noServer: true, autoPong: false, maxPayload: 4 * 1024 * 1024 });
  server.on('upgrade', (req, socket, head) => {
    const plan = plans[0] ?? {};
    if (plan.refuse) {
      plans.shift();
      const { status = 503, delay_ms = 0, text = 'scripted refusal' } = plan.refuse;
      setTimeout(() => {
        socket.end(`HTTP/1.1 ${status} ${text}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
      }, delay_ms);
      return;
    }
    const accept = () => wss.handleUpgrade(req, socket, head, (ws) => wss.emit('connection', ws, req));
    if (plan.delay_upgrade_ms) setTimeout(accept, plan.delay_upgrade_ms);
    else accept();
  });
  relay.ws = { connections, send, deliver, wss };
  wss.on('connection', (socket, req) => {
    const plan = plans.shift() ?? {};
    const conn = { id: nextConn++, socket, subs: new Map(), pubkey: null };
    connections.add(conn);
    const relayUrl = `ws://${req.headers.host}${req.url === '/' ? '' : req.url}`;
    const challenge = plan.challenge ?? (plan.challenge_len !== undefined ? 'c'.repeat(plan.challenge_len)
      : randomBytes(16).toString('hex'));
    const record = (type, data) => {
      if (log.length < 10000) log.push({ conn: conn.id, type, data });
    };
    const drip = plan.drip ? setInterval(() => send(socket, plan.drip.frame), plan.drip.every_ms ?? 50) : null;
    socket.on('close', () => {
      if (drip) clearInterval(drip);
      connections.delete(conn);
      record('closed', null);
    });
    socket.on('pong', (data) => record('pong', data.toString('utf8')));
    socket.on('ping', (data) => {
      record('ping', data.toString('utf8'));
      if (!plan.drop_pongs) socket.pong(data);
    });
    socket.on('message', (data, isBinary) => {
      const text = data.toString('utf8');
      record(isBinary ? 'binary' : 'text', text);
      let message;
      try {
        message = JSON.parse(text);
      } catch {
        send(socket, ['NOTICE', 'invalid: message is not JSON']);
        return;
      }
      if (!Array.isArray(message) || typeof message[0] !== 'string') {
        send(socket, ['NOTICE', 'invalid: message is not an array']);
        return;
      }
      const [type, ...rest] = message;
      if (type === 'AUTH') {
        const event = rest[0];
        const problem = authProblem(event, challenge, relayUrl);
        if (!problem) conn.pubkey = event.pubkey;
        answer(socket, plan.auth, event?.id ?? '', { accepted: !problem, message: problem ?? '' });
      } else if (type === 'EVENT') {
        const event = rest[0];
        let ok;
        if (!conn.pubkey) ok = { accepted: false, message: 'auth-required: authenticate first' };
        else if (!event || typeof event !== 'object' || !verifyEvent(event)) {
          ok = { accepted: false, message: 'invalid: event id or signature does not verify' };
        } else {
          ok = relay.store.add(event);
        }
        const scripted = plan.event ?? {};
        const refusedByPlan = scripted.accept === false;
        answer(socket, scripted, event?.id ?? '', ok);
        if (ok.accepted && !refusedByPlan) relay.emit('event', event, ok);
      } else if (type === 'REQ') {
        const [subId, ...filters] = rest;
        if (typeof subId !== 'string' || !filters.every((f) => f && typeof f === 'object' && !Array.isArray(f))) {
          send(socket, ['NOTICE', 'invalid: malformed REQ']);
          return;
        }
        if (!conn.pubkey) {
          send(socket, ['CLOSED', subId, 'auth-required: authenticate first']);
          return;
        }
        if (!conn.subs.has(subId) && conn.subs.size >= MAX_SUBSCRIPTIONS) {
          send(socket, ['CLOSED', subId, 'error: too many subscriptions']);
          return;
        }
        conn.subs.set(subId, filters);
        for (const event of relay.store.query(filters)) send(socket, ['EVENT', subId, event]);
        send(socket, ['EOSE', subId]);
      } else if (type === 'CLOSE') {
        conn.subs.delete(rest[0]);
      } else {
        send(socket, ['NOTICE', `invalid: unknown message type ${type}`]);
      }
    });
    for (const frame of plan.before_challenge ?? []) send(socket, frame);
    if (!plan.no_challenge) send(socket, ['AUTH', challenge]);
  });

  router.add('POST', '/admin/ws/plans', (ctx) => {
    let list;
    try {
      list = JSON.parse(ctx.body.toString('utf8'));
    } catch {
      return { status: 400, json: { error: 'expected a JSON array of plans' } };
    }
    if (!Array.isArray(list)) return { status: 400, json: { error: 'expected a JSON array of plans' } };
    plans.push(...list);
    return { status: 200, json: { pending: plans.length } };
  });
  router.add('GET', '/admin/ws/log', () => ({ status: 200, json: log }));
  router.add('POST', '/admin/ws/reset', () => {
    plans.length = 0;
    log.length = 0;
    return { status: 200, json: { ok: true } };
  });
}
