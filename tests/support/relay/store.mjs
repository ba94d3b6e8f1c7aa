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

function replaceKey(event) {
  if (isReplaceable(event.kind)) return `${event.kind}:${event.pubkey}`;
  if (isAddressable(event.kind)) return `${event.kind}:${event.pubkey}:${dTag(event)}`;
  return null;
}

// First index in `sorted` (newest first) whose event comes after the
// position given by `before` (a function telling whether an event lies
// before that position).
function lowerBound(sorted, before) {
  let lo = 0;
  let hi = sorted.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (before(sorted[mid])) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// The id -> event map, with two indexes kept beside it: every event in
// answer order (built on first use, then kept by binary insertion) and the
// versions of each replaceable or addressable event. The relay's modules
// change the map directly, so the indexes follow every set and delete.
class EventMap extends Map {
  constructor() {
    super();
    this.sorted = null;
    this.versions = new Map(); // replace key -> Set of ids
  }

  set(id, event) {
    if (this.has(id)) this.delete(id);
    super.set(id, event);
    if (this.sorted) this.sorted.splice(lowerBound(this.sorted, (e) => newestFirst(e, event) < 0), 0, event);
    const key = replaceKey(event);
    if (key !== null) {
      if (!this.versions.has(key)) this.versions.set(key, new Set());
      this.versions.get(key).add(id);
    }
    return this;
  }

  delete(id) {
    const event = this.get(id);
    if (event === undefined) return false;
    super.delete(id);
    if (this.sorted) {
      const at = lowerBound(this.sorted, (e) => newestFirst(e, event) < 0);
      if (this.sorted[at] === event) this.sorted.splice(at, 1);
      else this.sorted = null;
    }
    const key = replaceKey(event);
    const ids = key === null ? undefined : this.versions.get(key);
    if (ids) {
      ids.delete(id);
      if (ids.size === 0) this.versions.delete(key);
    }
    return true;
  }

  clear() {
    super.clear();
    this.sorted = null;
    this.versions.clear();
  }

  newestFirst() {
    if (!this.sorted) this.sorted = [...this.values()].sort(newestFirst);
    return this.sorted;
  }
}

export class Store {
  constructor() {
    this.events = new EventMap(); // id -> event
  }

  clear() {
    this.events.clear();
  }

  // Returns { accepted, message }.
  add(event) {
    if (this.events.has(event.id)) return { accepted: false, message: 'duplicate: already have this event' };
    if (isEphemeral(event.kind)) return { accepted: true, message: '' };
    const key = replaceKey(event);
    const olds = key === null ? undefined : this.events.versions.get(key);
    if (olds) {
      for (const id of [...olds]) {
        const old = this.events.get(id);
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
    return [...this.events.newestFirst()];
  }

  // Events matching any filter, newest first, each filter bounded by its
  // limit (at most MAX_LIMIT). A filter with a cursor (until, before_id)
  // starts its walk at the cursor and one with `since` stops at it.
  query(filters) {
    const sorted = this.events.newestFirst();
    const found = new Map();
    for (const filter of filters) {
      const limit = Math.min(
        Number.isInteger(filter.limit) && filter.limit >= 0 ? filter.limit : MAX_LIMIT, MAX_LIMIT);
      let n = 0;
      const take = (event) => {
        if (!matchFilter(filter, event)) return;
        found.set(event.id, event);
        n++;
      };
      if (Array.isArray(filter.ids)) {
        const named = filter.ids.map((id) => this.events.get(id)).filter((e) => e !== undefined);
        for (const event of [...new Set(named)].sort(newestFirst)) {
          if (n >= limit) break;
          take(event);
        }
        continue;
      }
      let from = 0;
      if (typeof filter.until === 'number') {
        const until = filter.until;
        from = lowerBound(sorted, (e) => e.created_at > until);
      }
      const since = typeof filter.since === 'number' ? filter.since : -Infinity;
      for (let i = from; i < sorted.length && n < limit; i++) {
        const event = sorted[i];
        if (event.created_at < since) break;
        take(event);
      }
    }
    return [...found.values()].sort(newestFirst);
  }
}
