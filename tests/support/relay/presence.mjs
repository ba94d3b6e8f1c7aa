// Presence as the workspace relay keeps it: the newest presence update
// (ephemeral kind 20001) of each author becomes one relay-signed presence
// state (kind 40902) with a `p` tag naming the author, the status as
// content and the update's creation time. `authors` in a filter selects
// these by that `p` tag (see store.mjs).
import { finalizeEvent } from 'nostr-tools/pure';

export const PRESENCE_UPDATE = 20001;
export const PRESENCE_STATE = 40902;

function keepPresence(relay, update) {
  const status = update.tags.find((t) => t[0] === 'status' && typeof t[1] === 'string')?.[1] ?? update.content;
  for (const e of [...relay.store.events.values()]) {
    if (e.kind !== PRESENCE_STATE || !e.tags.some((t) => t[0] === 'p' && t[1] === update.pubkey)) continue;
    if (e.created_at > update.created_at) return;
    relay.store.events.delete(e.id);
  }
  const state = finalizeEvent({
    kind: PRESENCE_STATE,
    created_at: update.created_at,
    tags: [['p', update.pubkey], ['status', status]],
    content: status,
  }, relay.secret);
  relay.store.events.set(state.id, state);
}

export function register({ relay }) {
  relay.on('event', (event, result) => {
    if (result && !result.accepted) return;
    if (event.kind === PRESENCE_UPDATE) keepPresence(relay, event);
  });
}
