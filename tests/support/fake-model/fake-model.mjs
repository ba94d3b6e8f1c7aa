#!/usr/bin/env node
// A scripted chat-completions endpoint for tests: a real HTTP server on
// 127.0.0.1. Usage: node fake-model.mjs (port 0: a free port). Prints one
// line "fake-model listening port=N" once it accepts connections.
//
// POST .../chat/completions answers with the next scripted step and records
// the request (path, authorization, content type and the body byte for byte).
// A step is an object:
//   status   HTTP status (200)
//   json     a value written as the body
//   body     a raw body text (instead of json)
//   bytes    a body of that many "x" bytes, written in 1 MiB chunks
//   hold     true: the answer waits for POST /_admin/release
//   delay_ms the answer waits that long (real time)
//   fill     true: each {{name}} in the body is replaced by the value set
//            through POST /_admin/vars (escaped for a JSON string); the
//            answer waits until every name it uses has a value, so a script
//            can be queued before the ids it answers with exist
// Without a step the answer is 500 "no scripted answer".
//
// Admin: POST /_admin/script (an array of steps, appended), POST
// /_admin/vars (an object of text values, merged), POST
// /_admin/release (lets the oldest held answer go), GET /_admin/requests,
// GET /_admin/held (how many answers are held).
import http from 'node:http';

const steps = [];
const requests = [];
const held = [];
const vars = {};
const varWaiters = [];

const PLACEHOLDER = /\{\{([A-Za-z0-9_]+)\}\}/g;

async function filled(text) {
  const names = () => [...text.matchAll(PLACEHOLDER)].map((m) => m[1]);
  while (names().some((name) => !(name in vars))) await new Promise((resolve) => varWaiters.push(resolve));
  return text.replace(PLACEHOLDER, (_, name) => JSON.stringify(String(vars[name])).slice(1, -1));
}

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
  });
}

function sendJson(res, status, value) {
  const text = JSON.stringify(value);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
  res.end(text);
}

async function answer(res, step) {
  if (step.hold) await new Promise((resolve) => held.push(resolve));
  if (step.delay_ms) await new Promise((resolve) => setTimeout(resolve, step.delay_ms));
  const status = step.status ?? 200;
  res.on('error', () => {});
  if (step.bytes !== undefined) {
    res.writeHead(status, { 'content-type': 'application/json', 'content-length': step.bytes });
    const chunk = Buffer.alloc(1 << 20, 'x');
    let left = step.bytes;
    const pump = () => {
      while (left > 0 && !res.destroyed) {
        const piece = left >= chunk.length ? chunk : chunk.subarray(0, left);
        left -= piece.length;
        if (!res.write(piece)) return res.once('drain', pump);
      }
      if (!res.destroyed) res.end();
    };
    return pump();
  }
  let body = step.body !== undefined ? step.body : JSON.stringify(step.json ?? {});
  if (step.fill) body = await filled(body);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) });
  res.end(body);
}

const server = http.createServer(async (req, res) => {
  const body = await readBody(req);
  const url = new URL(req.url, 'http://127.0.0.1');
  if (url.pathname === '/_admin/script' && req.method === 'POST') {
    steps.push(...JSON.parse(body.toString('utf8')));
    return sendJson(res, 200, { queued: steps.length });
  }
  if (url.pathname === '/_admin/vars' && req.method === 'POST') {
    Object.assign(vars, JSON.parse(body.toString('utf8')));
    for (const wake of varWaiters.splice(0)) wake();
    return sendJson(res, 200, { vars: Object.keys(vars).length });
  }
  if (url.pathname === '/_admin/release' && req.method === 'POST') {
    const next = held.shift();
    if (next) next();
    return sendJson(res, 200, { released: Boolean(next) });
  }
  if (url.pathname === '/_admin/requests') return sendJson(res, 200, requests);
  if (url.pathname === '/_admin/held') return sendJson(res, 200, { held: held.length });
  if (url.pathname.endsWith('/chat/completions') && req.method === 'POST') {
    requests.push({
      path: url.pathname,
      authorization: req.headers.authorization ?? null,
      content_type: req.headers['content-type'] ?? null,
      body: body.toString('utf8'),
    });
    const step = steps.shift();
    if (!step) return sendJson(res, 500, { error: 'no scripted answer' });
    return answer(res, step);
  }
  sendJson(res, 404, { error: 'not found' });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`fake-model listening port=${server.address().port}\n`);
});
for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => process.exit(0));
