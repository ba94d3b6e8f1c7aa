#!/usr/bin/env node
// A small MCP server directory for tests: a real HTTP server on 127.0.0.1
// with a fixed catalogue. Usage: node mcp-directory.mjs. Prints one line
// "mcp-directory listening port=N" once it accepts connections.
//
// GET /api/mcp/v1/servers?query=Q&first=N&after=C searches the catalogue
// (every word of Q must appear in a server's name or description, case
// ignored) and answers one page: {servers, pageInfo: {endCursor, hasNextPage}}.
// The cursor is the index of the next record.
//
// Admin: POST /_admin/script (an array of steps answered before any search,
// oldest first: {status, body} or {status, bytes: N} for a body of N "x"),
// GET /_admin/requests (the request targets, oldest first).
import http from 'node:http';

const catalogue = [
  {
    id: 'cal1', name: 'calendar-sync', namespace: 'acme', slug: 'calendar-sync',
    description: 'Sync calendar events', url: 'https://directory.test/acme/calendar-sync',
    repository: { url: 'https://git.test/acme/calendar-sync' },
    spdxLicense: { name: 'MIT License', url: 'https://spdx.test/MIT' },
    attributes: ['hosting:remote-capable'],
  },
  {
    id: 'cal2', name: 'team-calendar', namespace: 'zeta', slug: 'team-calendar',
    url: 'https://directory.test/zeta/team-calendar',
  },
  {
    id: 'pg1', name: 'postgres', namespace: 'db', slug: 'postgres', description: 'Query postgres databases',
    url: 'https://directory.test/db/postgres', repository: null, spdxLicense: null, attributes: [],
  },
];

const steps = [];
const requests = [];

function send(res, status, body) {
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) });
  res.end(body);
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname === '/_admin/script' && req.method === 'POST') {
      steps.push(...JSON.parse(Buffer.concat(chunks).toString('utf8')));
      return send(res, 200, JSON.stringify({ queued: steps.length }));
    }
    if (url.pathname === '/_admin/requests') return send(res, 200, JSON.stringify(requests));
    if (url.pathname !== '/api/mcp/v1/servers' || req.method !== 'GET') return send(res, 404, 'not found');
    requests.push(req.url);
    const step = steps.shift();
    if (step) return send(res, step.status ?? 200, step.bytes !== undefined ? 'x'.repeat(step.bytes) : step.body);
    const words = (url.searchParams.get('query') ?? '').toLowerCase().split(/\s+/).filter(Boolean);
    const hits = catalogue.filter((s) =>
      words.every((w) => `${s.name} ${s.description ?? ''}`.toLowerCase().includes(w)));
    const start = Number(url.searchParams.get('after') ?? 0);
    const first = Number(url.searchParams.get('first') ?? 10);
    const page = hits.slice(start, start + first);
    const end = start + page.length;
    send(res, 200, JSON.stringify({
      servers: page,
      pageInfo: { endCursor: String(end), hasNextPage: end < hits.length },
    }));
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`mcp-directory listening port=${server.address().port}\n`);
});
for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => process.exit(0));
