// The relay's media store: blobs addressed by their SHA-256, uploaded with
// PUT /upload or PUT /media/upload and read with GET /media/<name>. Both
// carry a kind-24242 authorization event ("Nostr " + URL-safe base64 of the
// event), checked with nostr-tools.
//
// Admin:
//   GET  /admin/media          the stored blobs: [{sha256, size, type}]
//   POST /admin/media/config   { upload_route: false } answers /upload with
//                              404 (only /media/upload stores), { upload_route:
//                              'method' } with 405; true restores it
import { createHash } from 'node:crypto';

import { verifyEvent } from 'nostr-tools/pure';

const ACCEPTED_TYPES = new Map([
  ['image/png', 'png'], ['image/gif', 'gif'], ['image/jpeg', 'jpg'], ['image/webp', 'webp'], ['video/mp4', 'mp4'],
]);
const NAME = /^([0-9a-f]{64})(\.[a-z0-9]{1,8}|\.thumb\.jpg)?$/;

function refuse(status, error) {
  return { status, json: { error } };
}

function sha256Hex(buffer) {
  return createHash('sha256').update(buffer).digest('hex');
}

// Returns { event } or { answer }.
function readAuthorization(ctx, action) {
  const header = ctx.req.headers.authorization;
  if (typeof header !== 'string' || !header.startsWith('Nostr ')) {
    return { answer: refuse(401, 'auth-required: missing media authorization') };
  }
  const token = header.slice(6);
  if (/[=+/]/.test(token)) return { answer: refuse(401, 'auth-required: token is not unpadded base64url') };
  let event;
  try {
    event = JSON.parse(Buffer.from(token, 'base64url').toString('utf8'));
  } catch {
    return { answer: refuse(401, 'auth-required: token is not a JSON event') };
  }
  if (!event || typeof event !== 'object' || !verifyEvent(event)) {
    return { answer: refuse(401, 'auth-required: authorization event does not verify') };
  }
  if (event.kind !== 24242) return { answer: refuse(401, 'auth-required: authorization kind must be 24242') };
  const tag = (name) => event.tags.find((t) => t[0] === name)?.[1];
  if (tag('t') !== action) return { answer: refuse(401, `auth-required: authorization is not for ${action}`) };
  const expiration = Number.parseInt(tag('expiration') ?? '', 10);
  if (!Number.isInteger(expiration) || expiration <= Math.floor(Date.now() / 1000)) {
    return { answer: refuse(401, 'auth-required: authorization expired or without expiration') };
  }
  const server = tag('server');
  if (server !== undefined && server !== ctx.req.headers.host) {
    return { answer: refuse(401, `auth-required: authorization is for ${server}`) };
  }
  if (action === 'get' && server === undefined) {
    return { answer: refuse(401, 'auth-required: read authorization names no server') };
  }
  return { event };
}

function upload(ctx, route) {
  const config = ctx.relay.mediaConfig;
  if (route === '/upload' && config.upload_route === false) return refuse(404, 'not found');
  if (route === '/upload' && config.upload_route === 'method') return refuse(405, 'method not allowed');
  const auth = readAuthorization(ctx, 'upload');
  if (auth.answer) return auth.answer;
  const hash = sha256Hex(ctx.body);
  const x = auth.event.tags.find((t) => t[0] === 'x')?.[1];
  if (x !== hash) return refuse(401, 'auth-required: x tag does not match the body');
  if (ctx.req.headers['x-sha-256'] !== hash) return refuse(400, 'invalid: X-SHA-256 does not match the body');
  const type = ctx.req.headers['content-type'];
  if (!ACCEPTED_TYPES.has(type)) return refuse(415, `unsupported type: ${type}`);
  const uploaded = Math.floor(Date.now() / 1000);
  ctx.relay.blobs.set(hash, { body: ctx.body, type, uploaded, authorization: auth.event });
  return {
    status: 200,
    json: {
      url: `http://${ctx.req.headers.host}/media/${hash}.${ACCEPTED_TYPES.get(type)}`,
      sha256: hash,
      size: ctx.body.length,
      type,
      uploaded,
    },
  };
}

function read(ctx) {
  const name = ctx.url.pathname.slice('/media/'.length);
  const match = NAME.exec(name);
  if (!match) return refuse(400, 'invalid: bad media name');
  const auth = readAuthorization(ctx, 'get');
  if (auth.answer) return auth.answer;
  const blob = ctx.relay.blobs.get(match[1]);
  if (!blob) return refuse(404, 'blob not found');
  return { status: 200, headers: { 'content-type': blob.type }, body: blob.body };
}

export function register({ router, relay }) {
  relay.blobs = new Map();
  relay.mediaConfig = { upload_route: true };
  router.add('PUT', '/upload', (ctx) => upload(ctx, '/upload'));
  router.add('PUT', '/media/upload', (ctx) => upload(ctx, '/media/upload'));
  // Reads are addressed by name under /media/.
  const exact = router.find.bind(router);
  router.find = (method, path) => {
    const route = exact(method, path);
    if (route || method !== 'GET' || !path.startsWith('/media/')) return route;
    return { method, path, handler: read };
  };
  router.add('GET', '/admin/media', () => ({
    status: 200,
    json: [...relay.blobs].map(([sha256, b]) => ({ sha256, size: b.body.length, type: b.type })),
  }));
  // Stores a blob directly (tests of readers): the body, its type from the
  // query; answers its media URL.
  router.add('POST', '/admin/media/blob', (ctx) => {
    const type = ctx.url.searchParams.get('type') ?? 'image/png';
    const hash = sha256Hex(ctx.body);
    relay.blobs.set(hash, { body: ctx.body, type, uploaded: Math.floor(Date.now() / 1000), authorization: null });
    return { status: 200, json: { url: `http://${ctx.req.headers.host}/media/${hash}.${ACCEPTED_TYPES.get(type) ?? 'bin'}` } };
  });
  router.add('POST', '/admin/media/config', (ctx) => {
    let spec;
    try {
      spec = JSON.parse(ctx.body.toString('utf8') || '{}');
    } catch {
      return refuse(400, 'expected JSON');
    }
    Object.assign(relay.mediaConfig, spec);
    return { status: 200, json: relay.mediaConfig };
  });
}
