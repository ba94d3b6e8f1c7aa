// Answers for HTTP client tests: bodies of a given size and pace, redirect
// chains, an echo of the request, and answers that stall until the client
// goes away. A route that writes the answer itself returns { handled: true }.
//
//   GET /probe/bytes?n=N&chunk=C&stall_after=K&length=1
//       N bytes of "x" in chunks of C (chunked encoding unless length=1,
//       which announces a content length); after K bytes it stops sending
//       and holds the connection open
//   GET /probe/redirect?n=N          302 to /probe/redirect?n=N-1, then the echo
//   GET /probe/stall                 never answers
//   GET /probe/page?status=S&type=T&lastmod=L&body=B
//       status S (200), Content-Type T (none when "none"), Last-Modified L
//       when given, and the body B; `type` also applies to /probe/bytes
//   GET /probe/drop                  answers "ok" as if the connection stayed
//                                    open, then closes it once the answer is out
//   * /probe/echo                    {method, url, headers, body}
const untilClosed = (req) => new Promise((resolve) => req.socket.once('close', resolve));

function echo(ctx) {
  return {
    status: 200,
    json: { method: ctx.req.method, url: ctx.req.url, headers: ctx.req.headers,
      body: ctx.body.toString('utf8') },
  };
}

async function bytes(ctx) {
  const q = ctx.url.searchParams;
  const n = Number(q.get('n') ?? 0);
  const chunk = Math.max(1, Number(q.get('chunk') ?? 16384));
  const stallAfter = q.has('stall_after') ? Number(q.get('stall_after')) : Infinity;
  const headers = { 'content-type': q.get('type') ?? 'application/octet-stream' };
  if (q.get('length') === '1') headers['content-length'] = n;
  ctx.res.writeHead(200, headers);
  let sent = 0;
  while (sent < n) {
    if (sent >= stallAfter) {
      await untilClosed(ctx.req);
      return { handled: true };
    }
    const size = Math.min(chunk, n - sent, stallAfter - sent);
    const more = ctx.res.write(Buffer.alloc(size, 0x78));
    sent += size;
    if (!more) await new Promise((resolve) => ctx.res.once('drain', resolve));
    if (ctx.res.destroyed) return { handled: true };
  }
  ctx.res.end();
  return { handled: true };
}

export function register({ router }) {
  router.add('GET', '/probe/bytes', bytes);
  router.add('GET', '/probe/redirect', (ctx) => {
    const n = Number(ctx.url.searchParams.get('n') ?? 0);
    const location = n > 0 ? `/probe/redirect?n=${n - 1}` : '/probe/echo';
    return { status: 302, headers: { location }, body: '' };
  });
  router.add('GET', '/probe/page', (ctx) => {
    const q = ctx.url.searchParams;
    const headers = {};
    const type = q.get('type') ?? 'text/html; charset=utf-8';
    if (type !== 'none') headers['content-type'] = type;
    if (q.has('lastmod')) headers['last-modified'] = q.get('lastmod');
    const status = Number(q.get('status') ?? 200);
    ctx.res.writeHead(status, headers);
    ctx.res.end(Buffer.from(q.get('body') ?? '', 'utf8'));
    return { handled: true };
  });
  router.add('GET', '/probe/stall', async (ctx) => {
    await untilClosed(ctx.req);
    return { handled: true };
  });
  router.add('GET', '/probe/drop', (ctx) => {
    ctx.res.writeHead(200, { 'content-type': 'text/plain', 'content-length': 2 });
    ctx.res.end('ok', () => ctx.req.socket.end());
    return { handled: true };
  });
  for (const method of ['GET', 'POST', 'PUT', 'DELETE', 'PATCH']) router.add(method, '/probe/echo', echo);
}
