// In-memory event store with NIP-01 filter matching. Answers come newest
// first; events with the same creation time are ordered by id (ascending),
// which is also the order the paging cursor (until, before_id) walks.

export const MAX_LIMIT = 500;

export function isReplaceable(kind) {
  return kind === 0 || kind === 3 || (kind >= 10000 && kind < 20000);
}
export function isEphemeral(kind) {
  return kind >= 20000 && kind < 30000;
}
export function isAddressable(kind) {
  return kind >= 30000 && kind < 40000;
}

function dTag(event) {
  const t = event.tags.find((tag) => tag[0] === 'd');
  return t && typeof t[1] === 'string' ? t[1] : '';
}

export function newestFirst(a, b) {
  if (a.created_at !== b.created_at) return b.created_at - a.created_at;
  return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
}

// Relay-kept presence (kind 40902) is signed by the relay; `authors` also
// selects it by the user it describes, its `p` tag.
function byAuthors(authors, event) {
  if (authors.includes(event.pubkey)) return true;
  return event.kind === 40902 && event.tags.some((t) => t[0] === 'p' && authors.includes(t[1]));
}

export function matchFilter(filter, event) {
  if (Array.isArray(filter.ids) && !filter.ids.includes(event.id)) return false;
  if (Array.isArray(filter.authors) && !byAuthors(filter.authors, event)) return false;
  if (Array.isArray(filter.kinds) && !filter.kinds.includes(event.kind)) return false;
  if (typeof filter.since === 'number' && event.created_at < filter.since) return false;
  if (typeof filter.until === 'number') {
    if (event.created_at > filter.until) return false;
    // Paging extension: continue strictly after the event named by before_id.
    if (typeof filter.before_id === 'string' && event.created_at === filter.until &&
        event.id <= filter.before_id.toLowerCase()) {
      return false;
    }
  }
  for (const [key, values] of Object.entries(filter)) {
    if (key.length !== 2 || key[0] !== '#' || !Array.isArray(values)) continue;
    const name = key[1];
    if (!event.tags.some((t) => t[0] === name && values.includes(t[1]))) return false;
  }
  if (typeof filter.search === 'string' && filter.search !== '') {
    if (!event.content.toLowerCase().includes(filter.search.toLowerCase())) return false;
  }
  return true;
}

export class Store {
  constructor() {
    this.events = new Map(); // id -> event
  }

  clear() {
    this.events.clear();
  }

  // Returns { accepted, message }.
  add(event) {
    if (this.events.has(event.id)) return { accepted: false, message: 'duplicate: already have this event' };
    if (isEphemeral(event.kind)) return { accepted: true, message: '' };
    if (isReplaceable(event.kind) || isAddressable(event.kind)) {
      const d = isAddressable(event.kind) ? dTag(event) : null;
      for (const old of this.events.values()) {
        if (old.kind !== event.kind || old.pubkey !== event.pubkey) continue;
        if (d !== null && dTag(old) !== d) continue;
        if (newestFirst(old, event) < 0) {
          return { accepted: false, message: 'duplicate: have a newer version of this event' };
        }
        this.events.delete(old.id);
      }
    }
    this.events.set(event.id, event);
    return { accepted: true, message: '' };
  }

  // Every stored event, newest first.
  all() {
    return [...this.events.values()].sort(newestFirst);
  }

  // Events matching any filter, newest first, each filter bounded by its
  // limit (at most MAX_LIMIT).
  query(filters) {
    const sorted = [...this.events.values()].sort(newestFirst);
    const found = new Map();
    for (const filter of filters) {
      const limit = Math.min(
        Number.isInteger(filter.limit) && filter.limit >= 0 ? filter.limit : MAX_LIMIT, MAX_LIMIT);
      let n = 0;
      for (const event of sorted) {
        if (n >= limit) break;
        if (!matchFilter(filter, event)) continue;
        found.set(event.id, event);
        n++;
      }
    }
    return [...found.values()].sort(newestFirst);
  }
}
