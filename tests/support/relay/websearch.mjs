// The relay's web-search service as the agent tools see it: POST
// /agent/web-search with NIP-98 authorization and a JSON body
// { query, max_results, recency_days }. It answers { results } from what a
// test set through POST /admin/web-search (default: no results); the last
// request it accepted is kept for the test to read at GET /admin/web-search.
import { checkNip98 } from './http.mjs';

export function register({ router, relay }) {
  relay.webSearch = { results: [], last: null };
  router.add('POST', '/agent/web-search', async (ctx) => {
    const auth = await checkNip98(ctx, 'POST');
    if (auth.answer) return auth.answer;
    let body;
    try {
      body = JSON.parse(ctx.body.toString('utf8'));
    } catch (err) {
      return { status: 400, json: { error: `invalid: body is not JSON (${err.message})` } };
    }
    relay.webSearch.last = { pubkey: auth.pubkey, body, raw: ctx.body.toString('utf8'),
      auth_tag: ctx.req.headers['x-auth-tag'] ?? null };
    return { status: 200, json: { results: relay.webSearch.results } };
  });
  router.add('POST', '/admin/web-search', (ctx) => {
    relay.webSearch.results = JSON.parse(ctx.body.toString('utf8') || '{}').results ?? [];
    return { status: 200, json: {} };
  });
  router.add('GET', '/admin/web-search', () => ({ status: 200, json: relay.webSearch.last }));
}
