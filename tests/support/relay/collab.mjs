// Code-collaboration behaviour of the dev relay: a workflow trigger (kind
// 46020) queues a run, announced as a relay-signed run event (kind 46001)
// that names the workflow in its `d` tag; a deletion (kind 5) by coordinate
// removes the author's own workflow definition (kind 30620).
import { finalizeEvent } from 'nostr-tools/pure';

const DELETION = 5;
const WORKFLOW = 30620;
const TRIGGER = 46020;
const RUN_QUEUED = 46001;

function tagValue(event, name) {
  const t = event.tags.find((tag) => tag[0] === name);
  return t && typeof t[1] === 'string' ? t[1] : null;
}

function queueRun(relay, trigger) {
  const workflow = tagValue(trigger, 'd');
  if (!workflow) return;
  const run = finalizeEvent({
    kind: RUN_QUEUED,
    created_at: Math.floor(Date.now() / 1000),
    tags: [['d', workflow], ['e', trigger.id], ['p', trigger.pubkey]],
    content: JSON.stringify({ status: 'queued', inputs: trigger.content }),
  }, relay.secret);
  relay.store.events.set(run.id, run);
}

function deleteWorkflows(relay, deletion) {
  for (const [, coordinate] of deletion.tags.filter((t) => t[0] === 'a' && typeof t[1] === 'string')) {
    const [kind, pubkey, d] = coordinate.split(':');
    if (Number(kind) !== WORKFLOW || pubkey !== deletion.pubkey) continue;
    for (const e of [...relay.store.events.values()]) {
      if (e.kind === WORKFLOW && e.pubkey === pubkey && tagValue(e, 'd') === d) relay.store.events.delete(e.id);
    }
  }
}

export function register({ relay }) {
  relay.on('event', (event, result) => {
    if (!result.accepted) return;
    if (event.kind === TRIGGER) queueRun(relay, event);
    if (event.kind === DELETION) deleteWorkflows(relay, event);
  });
}
