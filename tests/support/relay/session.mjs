// Scripting of live WebSocket sessions and of the listener itself, for tests
// of a long-running client's session (reconnects, rate limits, floods).
//   POST /admin/ws/send [frame, ...]      frames (see ws.mjs) to every open
//                                         connection, in order
//   POST /admin/ws/publish [event, ...]   store signed events and deliver them
//                                         live to matching subscriptions
//   POST /admin/ws/membership {kind, channel, p, created_at?}
//                                         a membership notice (44100 added,
//                                         44101 removed) signed with the
//                                         relay's own key (its NIP-11 `self`),
//                                         stored and delivered; answers it
//   POST /admin/ws/flood {sub, count, kind?, channel, content?}
//                                         `count` freshly signed events to
//                                         every connection under `sub`
//   POST /admin/ws/restart {down_ms, during?: [event, ...]}
//                                         answers, then drops every
//                                         connection and stops listening;
//                                         `during` is stored while down; after
//                                         down_ms it listens on the same port
//   GET  /admin/ws/stats                  {connections, restarts, listening}
import { finalizeEvent, generateSecretKey } from 'nostr-tools/pure';

export function register({ server, router, relay }) {
  let restarts = 0;
  let listening = true;
  const floodKey = generateSecretKey();

  const jsonBody = (ctx) => {
    try {
      return JSON.parse(ctx.body.toString('utf8'));
    } catch {
      return undefined;
    }
  };
  const bad = (error) => ({ status: 400, json: { error } });
  const publish = (event) => {
    const result = relay.store.add(event);
    if (result.accepted) relay.emit('event', event, result);
    return result;
  };

  router.add('POST', '/admin/ws/send', (ctx) => {
    const frames = jsonBody(ctx);
    if (!Array.isArray(frames)) return bad('expected a JSON array of frames');
    for (const conn of relay.ws.connections) for (const frame of frames) relay.ws.send(conn.socket, frame);
    return { status: 200, json: { connections: relay.ws.connections.size } };
  });

  router.add('POST', '/admin/ws/publish', (ctx) => {
    const events = jsonBody(ctx);
    if (!Array.isArray(events)) return bad('expected a JSON array of events');
    return { status: 200, json: events.map(publish) };
  });

  router.add('POST', '/admin/ws/membership', (ctx) => {
    const spec = jsonBody(ctx);
    if (!spec || ![44100, 44101].includes(spec.kind) || typeof spec.channel !== 'string' || typeof spec.p !== 'string') {
      return bad('expected {kind: 44100|44101, channel, p}');
    }
    const event = finalizeEvent({
      kind: spec.kind,
      created_at: spec.created_at ?? Math.floor(Date.now() / 1000),
      tags: [['h', spec.channel], ['p', spec.p]],
      content: '',
    }, relay.secret);
    publish(event);
    return { status: 200, json: event };
  });

  router.add('POST', '/admin/ws/flood', (ctx) => {
    const spec = jsonBody(ctx);
    if (!spec || typeof spec.sub !== 'string' || !Number.isInteger(spec.count) || spec.count < 0 || spec.count > 100000) {
      return bad('expected {sub, count, channel}');
    }
    const now = Math.floor(Date.now() / 1000);
    const ids = [];
    for (let i = 0; i < spec.count; i++) {
      const event = finalizeEvent({
        kind: spec.kind ?? 9, created_at: now, tags: [['h', spec.channel ?? '']], content: `${spec.content ?? 'flood'} ${i}`,
      }, floodKey);
      ids.push(event.id);
      for (const conn of relay.ws.connections) relay.ws.send(conn.socket, ['EVENT', spec.sub, event]);
    }
    return { status: 200, json: { ids } };
  });

  router.add('POST', '/admin/ws/restart', (ctx) => {
    const spec = jsonBody(ctx) ?? {};
    const downMs = Number.isInteger(spec.down_ms) ? spec.down_ms : 200;
    if (!listening) return { status: 409, json: { error: 'already down' } };
    const { port, address } = server.address();
    // The answer goes out before the listener stops.
    ctx.res.writeHead(200, { 'content-type': 'application/json', connection: 'close' });
    ctx.res.end(JSON.stringify({ port, down_ms: downMs }), () => {
      listening = false;
      restarts++;
      server.close();
      for (const conn of relay.ws.connections) conn.socket.terminate();
      server.closeAllConnections?.();
      for (const event of spec.during ?? []) relay.store.add(event);
      setTimeout(() => {
        server.listen(port, address, () => {
          listening = true;
        });
      }, downMs);
    });
    return { handled: true };
  });

  router.add('GET', '/admin/ws/stats', () => ({
    status: 200, json: { connections: relay.ws.connections.size, restarts, listening },
  }));
}
