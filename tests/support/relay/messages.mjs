// Message rules of the dev relay: who may edit, delete or vote, what a
// deletion removes, and the thread depth limit of queries.
//
// - An edit (40003) names its message with an `e` tag; only the message's
//   author may edit it.
// - A deletion (9005) may come from the message's author or from an owner
//   or admin of its channel (read from the channel's member list, kind
//   39002); once accepted, the deleted message leaves the store and the
//   deletion stays as its tombstone.
// - A vote (45002) must name a forum post (45001).
// - A query filter may carry `depth_limit`: a reply whose parent chain
//   reaches the filter's `#e` event in more steps than that is left out.
//   A reply's parent is its `e` tag marked "reply".
import { matchFilter } from './store.mjs';

const EDIT = 40003;
const DELETE_MESSAGE = 9005;
const VOTE = 45002;
const FORUM_POST = 45001;
const MEMBERS = 39002;

const tagValue = (event, name) => {
  const t = event.tags.find((tag) => tag[0] === name);
  return t && typeof t[1] === 'string' ? t[1] : null;
};

function parentOf(event) {
  const t = event.tags.find((tag) => tag[0] === 'e' && tag[3] === 'reply');
  return t && typeof t[1] === 'string' ? t[1] : null;
}

// Steps from `event` up to `rootId`, or Infinity when the chain does not
// reach it (a chain is walked at most 1000 steps).
function depthBelow(store, event, rootId) {
  let current = event;
  for (let depth = 1; depth <= 1000; depth++) {
    const parent = parentOf(current);
    if (!parent) return Infinity;
    if (parent === rootId) return depth;
    current = store.events.get(parent);
    if (!current) return Infinity;
  }
  return Infinity;
}

function channelRole(relay, channel, pubkey) {
  for (const e of relay.store.events.values()) {
    if (e.kind !== MEMBERS || e.pubkey !== relay.pubkey || tagValue(e, 'd') !== channel) continue;
    const p = e.tags.find((t) => t[0] === 'p' && t[1] === pubkey);
    return p ? (p[3] ?? 'member') : null;
  }
  return null;
}

function check(relay, event) {
  if (![EDIT, DELETE_MESSAGE, VOTE].includes(event.kind)) return null;
  if (relay.store.events.has(event.id)) return null;  // the store answers a repeat
  const target = relay.store.events.get(tagValue(event, 'e') ?? '');
  if (!target) return 'invalid: unknown message';
  if (event.kind === EDIT && target.pubkey !== event.pubkey) {
    return 'restricted: only the author may edit a message';
  }
  if (event.kind === DELETE_MESSAGE && target.pubkey !== event.pubkey &&
      !['owner', 'admin'].includes(channelRole(relay, tagValue(target, 'h'), event.pubkey))) {
    return 'restricted: only the author or a channel admin may delete a message';
  }
  if (event.kind === VOTE && target.kind !== FORUM_POST) return 'invalid: votes are for forum posts';
  return null;
}

export function register({ router, relay }) {
  relay.checks ??= [];
  relay.checks.push((event) => check(relay, event));
  relay.on('event', (event, result) => {
    if (result.accepted && event.kind === DELETE_MESSAGE) relay.store.events.delete(tagValue(event, 'e'));
  });

  // Wraps the query handler: events that only a depth-limited filter
  // matched, and that lie deeper than its limit, are dropped.
  const route = router.find('POST', '/query');
  if (!route) return;
  const inner = route.handler;
  route.handler = async (ctx) => {
    const answer = await inner(ctx);
    if (answer.status !== 200 || !Array.isArray(answer.json)) return answer;
    const filters = JSON.parse(ctx.body.toString('utf8'));
    if (!filters.some((f) => Number.isInteger(f.depth_limit))) return answer;
    const keep = (event) => filters.some((f) => {
      if (!matchFilter(f, event)) return false;
      if (!Number.isInteger(f.depth_limit) || !Array.isArray(f['#e'])) return true;
      return f['#e'].some((root) => depthBelow(relay.store, event, root) <= f.depth_limit);
    });
    return { ...answer, json: answer.json.filter(keep) };
  };
}
