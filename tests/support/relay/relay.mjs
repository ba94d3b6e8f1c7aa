#!/usr/bin/env node
// Dev relay for tests: a real HTTP server on 127.0.0.1 with an in-memory
// store. Usage: node relay.mjs [--port N] (0, the default, picks a free
// port). Prints one line "dev-relay listening port=N" on standard output
// once it accepts connections.
//
// Each feature lives in its own module with a register({ router, server,
// relay }) function; adding one is one line in MODULES.
import { EventEmitter } from 'node:events';
import http from 'node:http';

import { generateSecretKey, getPublicKey } from 'nostr-tools/pure';

import * as admin from './admin.mjs';
import * as archive from './archive.mjs';
import * as channels from './channels.mjs';
import * as collab from './collab.mjs';
import * as httpApi from './http.mjs';
import * as messages from './messages.mjs';
import * as media from './media.mjs';
import * as presence from './presence.mjs';
import * as probe from './probe.mjs';
import * as session from './session.mjs';
import * as websearch from './websearch.mjs';
import * as ws from './ws.mjs';
import { Faults } from './admin.mjs';
import { Store } from './store.mjs';

const MODULES = [httpApi, admin, channels, messages, media, archive, collab, presence, probe, websearch, ws, session];

const MAX_BODY_BYTES = 8 * 1024 * 1024;
const MAX_LOGGED_REQUESTS = 10000;

function parseArgs(argv) {
  const options = { port: 0, host: '127.0.0.1' };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--port') options.port = Number(argv[++i]);
    else if (argv[i] === '--host') options.host = argv[++i];
  }
  return options;
}

class Router {
  constructor() {
    this.routes = [];
  }
  add(method, path, handler) {
    this.routes.push({ method, path, handler });
  }
  find(method, path) {
    return this.routes.find((r) => r.method === method && r.path === path) ?? null;
  }
  knows(path) {
    return this.routes.some((r) => r.path === path);
  }
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > MAX_BODY_BYTES) {
        reject(new Error('body too large'));
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function encode(answer) {
  const headers = { ...(answer.headers ?? {}) };
  let body;
  if (answer.json !== undefined) {
    body = Buffer.from(JSON.stringify(answer.json));
    headers['content-type'] ??= 'application/json';
  } else {
    body = Buffer.from(answer.body ?? '');
  }
  return { status: answer.status, headers, body };
}

function write(res, answer) {
  if (answer?.handled || res.destroyed) return;
  const { status, headers, body } = encode(answer);
  res.writeHead(status, { ...headers, 'content-length': body.length });
  res.end(body);
}

async function applyFault(step, answer, req, res) {
  if (step.stall_ms) await sleep(step.stall_ms);
  if (step.close) {
    req.socket.destroy();
    return;
  }
  if (step.non_json) {
    answer = { status: step.status ?? 200, headers: { 'content-type': 'text/html' },
      body: '<html><body>Bad gateway</body></html>' };
  } else if (step.status) {
    const body = step.body ?? { error: `scripted status ${step.status}` };
    answer = typeof body === 'string'
      ? { status: step.status, headers: step.headers, body }
      : { status: step.status, headers: step.headers, json: body };
  }
  if (step.truncate || step.stall_body_ms) {
    const { status, headers, body } = encode(answer);
    const full = Buffer.concat([body, Buffer.alloc(64, 0x20)]);
    res.writeHead(status, { ...headers, 'content-length': full.length });
    await new Promise((resolve) => res.write(full.subarray(0, Math.floor(full.length / 2)), resolve));
    await sleep(step.stall_body_ms ?? 50);
    req.socket.destroy();
    return;
  }
  write(res, answer);
}

async function main() {
  const options = parseArgs(process.argv.slice(2));
  const secret = generateSecretKey();
  const relay = new EventEmitter();
  Object.assign(relay, {
    store: new Store(),
    faults: new Faults(),
    requests: [],
    seenNonces: new Set(),
    reportStatus: new Map(),
    secret,
    pubkey: getPublicKey(secret),
  });
  const router = new Router();
  const server = http.createServer(async (req, res) => {
    let body;
    try {
      body = await readBody(req);
    } catch {
      write(res, { status: 413, json: { error: 'invalid: request body too large' } });
      return;
    }
    const url = new URL(req.url, 'http://127.0.0.1');
    const ctx = { req, res, url, body, relay };
    const isAdmin = url.pathname.startsWith('/admin/');
    if (!isAdmin && relay.requests.length < MAX_LOGGED_REQUESTS) {
      relay.requests.push({ method: req.method, path: url.pathname, url: req.url, headers: req.headers,
        body: body.toString('utf8') });
    }
    const step = isAdmin ? null : relay.faults.next(url.pathname);
    let answer = null;
    if (!step || step.process) {
      const route = router.find(req.method, url.pathname);
      try {
        answer = route ? await route.handler(ctx)
          : { status: router.knows(url.pathname) ? 405 : 404, json: { error: 'not found' } };
      } catch (err) {
        answer = { status: 500, json: { error: `error: ${err.message}` } };
      }
    }
    if (step) await applyFault(step, answer ?? { status: 200, json: {} }, req, res);
    else write(res, answer);
  });
  for (const module of MODULES) module.register({ router, server, relay });

  server.listen(options.port, options.host, () => {
    process.stdout.write(`dev-relay listening port=${server.address().port}\n`);
  });
  const stop = () => {
    server.closeAllConnections?.();
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

main();
