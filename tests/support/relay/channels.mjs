// Channel state as the relay keeps it: from the channel admin requests it
// accepts (create, edit, add, remove, join, leave, delete) it derives, for
// every channel, a metadata event (kind 39000) and a member list (kind
// 39002), and from the direct-message requests (open, add member, hide) one
// conversation listing (kind 41001) per conversation. Derived events are
// signed with the relay's own key. Deletion requests (kind 5) remove the
// author's own events.
//
// The state is never kept beside the store: it is replayed from the stored
// requests in arrival order whenever one of them comes in, so a reset of the
// store resets it too. A test peer, not a product: a handful of rules only.
import { finalizeEvent } from 'nostr-tools/pure';

const CREATE = 9007;
const EDIT = 9002;
const ADD_MEMBER = 9000;
const REMOVE_MEMBER = 9001;
const DELETE = 9008;
const JOIN = 9021;
const LEAVE = 9022;
const CHANNEL_KINDS = [CREATE, EDIT, ADD_MEMBER, REMOVE_MEMBER, DELETE, JOIN, LEAVE];
// Requests only a channel's owner or an admin may make.
const ADMIN_KINDS = [EDIT, ADD_MEMBER, REMOVE_MEMBER, DELETE];

const DM_OPEN = 41010;
const DM_ADD_MEMBER = 41011;
const DM_HIDE = 41012;
const DM_KINDS = [DM_OPEN, DM_ADD_MEMBER, DM_HIDE];
const DELETION = 5;

const METADATA = 39000;
const MEMBERS = 39002;
const DM_LISTING = 41001;

const tagValue = (event, name) => {
  const t = event.tags.find((tag) => tag[0] === name);
  return t && typeof t[1] === 'string' ? t[1] : null;
};
const pTags = (event) => event.tags.filter((t) => t[0] === 'p' && typeof t[1] === 'string')
  .map((t) => t[1].toLowerCase());

// Stored events of the given kinds, oldest first (the store's Map keeps
// arrival order; these kinds are never replaced).
function arrivals(store, kinds) {
  return [...store.events.values()].filter((e) => kinds.includes(e.kind));
}

// One channel's state after the given requests, or null when it was never
// created or has been deleted.
function replayChannel(store, id) {
  let channel = null;
  const events = arrivals(store, CHANNEL_KINDS).filter((e) => tagValue(e, 'h') === id);
  for (const e of events) {
    if (e.kind === CREATE) {
      if (channel) continue;
      channel = {
        id, name: tagValue(e, 'name') ?? '', about: tagValue(e, 'about'),
        type: tagValue(e, 'channel_type') ?? 'stream', visibility: tagValue(e, 'visibility') ?? 'open',
        ttl: tagValue(e, 'ttl'), topic: null, purpose: null, archived: false,
        members: new Map([[e.pubkey, 'owner']]),
      };
      continue;
    }
    if (!channel) continue;
    const target = pTags(e)[0];
    if (e.kind === EDIT) {
      for (const [name, value] of e.tags) {
        if (['name', 'about', 'topic', 'purpose', 'visibility'].includes(name)) channel[name] = value;
        if (name === 'ttl') channel.ttl = value === '' ? null : value;
        if (name === 'archived') channel.archived = value === 'true';
      }
    } else if (e.kind === ADD_MEMBER && target) {
      channel.members.set(target, tagValue(e, 'role') ?? channel.members.get(target) ?? 'member');
    } else if (e.kind === REMOVE_MEMBER && target) {
      channel.members.delete(target);
    } else if (e.kind === JOIN) {
      if (!channel.members.has(e.pubkey)) channel.members.set(e.pubkey, 'member');
    } else if (e.kind === LEAVE) {
      channel.members.delete(e.pubkey);
    } else if (e.kind === DELETE) {
      channel = null;
    }
  }
  return channel;
}

// Why the relay refuses a channel request, or null to accept it.
function checkChannelRequest(store, event) {
  const id = tagValue(event, 'h');
  if (!id) return 'invalid: channel requests need an h tag';
  const channel = replayChannel(store, id);
  if (event.kind === CREATE) return channel ? 'invalid: channel already exists' : null;
  if (!channel) return 'invalid: unknown channel';
  if (ADMIN_KINDS.includes(event.kind) && !['owner', 'admin'].includes(channel.members.get(event.pubkey))) {
    return 'restricted: only a channel owner or admin may do this';
  }
  return null;
}

// Conversations after the given requests: id -> { participants, hidden }.
// Opening a conversation whose participants already have one answers with
// the existing id (recorded in `aliases`).
function replayConversations(store) {
  const conversations = new Map();
  const aliases = new Map();
  const key = (set) => [...set].sort().join(',');
  for (const e of arrivals(store, DM_KINDS)) {
    if (e.kind === DM_OPEN) {
      const id = tagValue(e, 'd');
      if (!id) continue;
      const participants = new Set([e.pubkey, ...pTags(e)]);
      const existing = [...conversations].find(([, c]) => key(c.participants) === key(participants));
      if (existing) {
        aliases.set(e.id, existing[0]);
        existing[1].hidden.delete(e.pubkey);
      } else if (!conversations.has(id)) {
        conversations.set(id, { participants, hidden: new Set() });
      }
      continue;
    }
    const c = conversations.get(tagValue(e, 'h'));
    if (!c || !c.participants.has(e.pubkey)) continue;
    if (e.kind === DM_ADD_MEMBER) for (const p of pTags(e)) c.participants.add(p);
    if (e.kind === DM_HIDE) c.hidden.add(e.pubkey);
  }
  return { conversations, aliases };
}

function checkDmRequest(store, event) {
  if (event.kind === DM_OPEN) return tagValue(event, 'd') ? null : 'invalid: a conversation needs a d tag';
  const c = replayConversations(store).conversations.get(tagValue(event, 'h'));
  if (!c) return 'invalid: unknown conversation';
  if (!c.participants.has(event.pubkey)) return 'restricted: not a participant of this conversation';
  return null;
}

// Replaces the relay's derived event of `kind` for `d` (if any) by `tags`.
function putDerived(relay, kind, d, tags, createdAt) {
  for (const old of [...relay.store.events.values()]) {
    if (old.kind === kind && old.pubkey === relay.pubkey && tagValue(old, 'd') === d) {
      relay.store.events.delete(old.id);
    }
  }
  if (tags) relay.store.add(finalizeEvent({ kind, created_at: createdAt, tags, content: '' }, relay.secret));
}

function deriveChannel(relay, id, createdAt) {
  const c = replayChannel(relay.store, id);
  if (!c) {
    putDerived(relay, METADATA, id, null);
    putDerived(relay, MEMBERS, id, null);
    return;
  }
  const meta = [['d', id], ['name', c.name], ['t', c.type], [c.visibility === 'private' ? 'private' : 'public']];
  for (const name of ['about', 'topic', 'purpose', 'ttl']) if (c[name] != null) meta.push([name, c[name]]);
  if (c.archived) meta.push(['archived', 'true']);
  putDerived(relay, METADATA, id, meta, createdAt);
  const members = [['d', id], ...[...c.members].map(([pubkey, role]) => ['p', pubkey, '', role])];
  putDerived(relay, MEMBERS, id, members, createdAt);
}

// The listing is one event per conversation; a participant who hid the
// conversation is left off it, so that their own listing no longer shows it.
function deriveConversation(relay, id, conversations, createdAt) {
  const c = conversations.get(id);
  if (!c) return;
  const visible = [...c.participants].filter((p) => !c.hidden.has(p));
  putDerived(relay, DM_LISTING, id, [['d', id], ...visible.map((p) => ['p', p])], createdAt);
}

// A deletion request (kind 5) removes the author's own events it names by
// `e` tag, so that a withdrawn reaction stops showing.
function applyDeletion(relay, event) {
  for (const [, id] of event.tags.filter((t) => t[0] === 'e' && typeof t[1] === 'string')) {
    const target = relay.store.events.get(id.toLowerCase());
    if (target && target.pubkey === event.pubkey && target.kind !== DELETION) relay.store.events.delete(target.id);
  }
}

export function register({ relay }) {
  relay.checks ??= [];
  relay.checks.push((event) => {
    if (relay.store.events.has(event.id)) return null;  // the store answers a repeat
    if (CHANNEL_KINDS.includes(event.kind)) return checkChannelRequest(relay.store, event);
    if (DM_KINDS.includes(event.kind)) return checkDmRequest(relay.store, event);
    return null;
  });
  // Runs after the request is stored; the answer is built from `result`
  // afterwards, so a conversation open can name the conversation it used.
  relay.on('event', (event, result) => {
    if (!result.accepted) return;
    const now = Math.floor(Date.now() / 1000);
    if (event.kind === DELETION) applyDeletion(relay, event);
    if (CHANNEL_KINDS.includes(event.kind)) deriveChannel(relay, tagValue(event, 'h'), now);
    if (DM_KINDS.includes(event.kind)) {
      const { conversations, aliases } = replayConversations(relay.store);
      const id = event.kind === DM_OPEN ? aliases.get(event.id) ?? tagValue(event, 'd') : tagValue(event, 'h');
      deriveConversation(relay, id, conversations, now);
      if (event.kind === DM_OPEN) result.message = `response:${JSON.stringify({ channel_id: id })}`;
    }
  });
}
