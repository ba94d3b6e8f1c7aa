#!/usr/bin/env node
// HTTP helpers of scripts/road.sh (a fresh machine may have no curl or jq):
//   road-helper.mjs post URL JSON
//       posts the JSON text, prints the answer's body; fails on a non-2xx
//   road-helper.mjs record RELAY AGENT_PUBKEY ROOT_ID
//       reads the dev relay's record and prints one JSON line:
//       { reaction, removed, reply } — the agent's "👀" reaction on the root
//       (from the log of submitted events, so it shows even once withdrawn),
//       whether a deletion by the agent names that reaction, and the agent's
//       reply in the root's thread (from the store; the dev relay stores
//       only events whose id and signature verify, so the agent signed it)
const [mode, ...args] = process.argv.slice(2);

async function fetchJson(url, init) {
  const answer = await fetch(url, { ...init, signal: AbortSignal.timeout(10_000) });
  const text = await answer.text();
  if (!answer.ok) throw new Error(`${url}: HTTP ${answer.status}: ${text.slice(0, 200)}`);
  return text;
}

const tagged = (event, name, value) => event.tags.some((t) => t[0] === name && t[1] === value);

async function record(relay, agent, root) {
  const requests = JSON.parse(await fetchJson(`${relay}/admin/requests`));
  const submitted = [];
  for (const r of requests) {
    if (r.method !== 'POST' || r.path !== '/events') continue;
    try {
      submitted.push(JSON.parse(r.body));
    } catch {
      // not an event: nothing of the road
    }
  }
  const stored = JSON.parse(await fetchJson(`${relay}/admin/events`));
  const reaction = submitted.find(
    (e) => e.kind === 7 && e.pubkey === agent && e.content === '👀' && tagged(e, 'e', root));
  const removed = Boolean(reaction) && [...submitted, ...stored].some(
    (e) => e.kind === 5 && e.pubkey === agent && tagged(e, 'e', reaction.id));
  const reply = stored.find(
    (e) => e.kind !== 7 && e.kind !== 5 && e.pubkey === agent && e.id !== root && tagged(e, 'e', root));
  return {
    reaction: reaction ? { id: reaction.id, created_at: reaction.created_at } : null,
    removed,
    reply: reply ? { id: reply.id, kind: reply.kind, content: reply.content } : null,
  };
}

try {
  if (mode === 'post' && args.length === 2) {
    process.stdout.write(`${await fetchJson(args[0], { method: 'POST', headers: { 'content-type': 'application/json' }, body: args[1] })}\n`);
  } else if (mode === 'record' && args.length === 3) {
    process.stdout.write(`${JSON.stringify(await record(...args))}\n`);
  } else {
    process.stderr.write('usage: road-helper.mjs post URL JSON | record RELAY AGENT_PUBKEY ROOT_ID\n');
    process.exit(2);
  }
} catch (error) {
  process.stderr.write(`road-helper: ${error.message}\n`);
  process.exit(1);
}
