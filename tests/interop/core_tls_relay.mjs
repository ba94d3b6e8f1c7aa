// A minimal relay over TLS for the wss tests: serves WebSocket on an HTTPS
// server with the given certificate, sends an AUTH challenge, answers AUTH
// and EVENT with OK after checking signatures with nostr-tools.
// Usage: node core_tls_relay.mjs CERT KEY; prints "tls-relay listening port=N".
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import https from 'node:https';

import { verifyEvent } from 'nostr-tools/pure';
import { WebSocketServer } from 'ws';

const [certPath, keyPath] = process.argv.slice(2);
const server = https.createServer({ cert: readFileSync(certPath), key: readFileSync(keyPath) });
const wss = new WebSocketServer({ server });
wss.on('connection', (socket) => {
  const challenge = randomBytes(8).toString('hex');
  let authed = false;
  socket.on('message', (data) => {
    let message;
    try {
      message = JSON.parse(data.toString('utf8'));
    } catch {
      return;
    }
    const [type, event] = message;
    const valid = event && typeof event === 'object' && verifyEvent(event);
    if (type === 'AUTH') {
      authed = valid && event.tags.some((t) => t[0] === 'challenge' && t[1] === challenge);
      socket.send(JSON.stringify(['OK', event?.id ?? '', authed, authed ? '' : 'auth-required: bad']));
    } else if (type === 'EVENT') {
      socket.send(JSON.stringify(['OK', event?.id ?? '', authed && valid, authed ? '' : 'auth-required: first']));
    }
  });
  socket.send(JSON.stringify(['AUTH', challenge]));
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`tls-relay listening port=${server.address().port}\n`);
});
process.on('SIGTERM', () => process.exit(0));
