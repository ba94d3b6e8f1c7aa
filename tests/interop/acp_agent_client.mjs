// An independent ACP client for the built-in agent's interop test, built on
// @agentclientprotocol/sdk: starts the agent over real pipes, initializes,
// opens a session, runs a prompt turn and reads its updates through the SDK,
// steers and cancels a running turn, and keeps every raw line the agent wrote
// so that members outside the SDK's schema can be checked. Prints one JSON
// summary.
//
//   node acp_agent_client.mjs <agent program> <fake model port> <cwd>
//
// The fake model must be scripted with: a tool call, then an answer with
// usage (turn 1); a held answer (turn 2: released once a keepalive arrives);
// a held answer never released (turn 3: cancelled).
import { spawn } from 'node:child_process';
import { Readable, Writable } from 'node:stream';

import * as acp from '@agentclientprotocol/sdk';

const [agentPath, modelPort, cwd] = process.argv.slice(2);
const child = spawn(agentPath, [], { stdio: ['pipe', 'pipe', 'inherit'], env: process.env });

const raw = [];
const rawWaiters = [];
const decoder = new TextDecoder();
let partial = '';
const tap = new TransformStream({
  transform(chunk, controller) {
    partial += decoder.decode(chunk, { stream: true });
    let nl;
    while ((nl = partial.indexOf('\n')) >= 0) {
      const line = partial.slice(0, nl);
      partial = partial.slice(nl + 1);
      raw.push(line);
      for (const w of rawWaiters.splice(0)) w();
    }
    controller.enqueue(chunk);
  },
});
const waitRaw = async (test) => {
  for (;;) {
    const hit = raw.find(test);
    if (hit) return hit;
    await new Promise((resolve) => rawWaiters.push(resolve));
  }
};
const releaseModel = () => fetch(`http://127.0.0.1:${modelPort}/_admin/release`, { method: 'POST' });

const stream = acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout).pipeThrough(tap));
const out = {};
const app = acp.client({ name: 'interop' }).onNotification('*', () => {});

await app.connectWith(stream, async (ctx) => {
  out.initialize = await ctx.request('initialize', { protocolVersion: 1, clientCapabilities: {} });

  const session = await ctx.buildSession({ cwd, mcpServers: [] }).start();
  out.newSession = session.newSessionResponse;

  // Turn 1: updates through the SDK, in order, until the stop message.
  const p1 = session.prompt('hello');
  out.turn1 = [];
  for (;;) {
    const m = await session.nextUpdate();
    if (m.kind === 'stop') {
      out.turn1.push({ stop: m.stopReason });
      break;
    }
    out.turn1.push(m.update);
  }
  await p1;

  // Turn 2: steer the running turn, then let the model answer once the
  // agent has reported it alive.
  const runsSoFar = () => raw.filter((l) => l.includes('activeRunId'));
  const nextRun = async (count) => {
    await waitRaw(() => runsSoFar().length > count);
    return JSON.parse(runsSoFar()[count]).params.update._meta.agent.activeRunId;
  };
  let runs = runsSoFar().length;
  const p2 = session.prompt([{ type: 'text', text: 'second' }]);
  const runId = await nextRun(runs);
  out.steer = await ctx.request('session/steer', {
    sessionId: session.sessionId,
    expectedRunId: runId,
    prompt: [{ type: 'text', text: 'and this' }],
  });
  out.setModel = await ctx.request('session/set_model', { sessionId: session.sessionId, modelId: 'other' });
  await waitRaw((l) => l.includes('"sessionUpdate":"keepalive"'));
  await releaseModel();
  out.turn2 = await p2;

  // Turn 3: cancelled while the model call is pending.
  runs = runsSoFar().length;
  const p3 = session.prompt('third');
  await nextRun(runs);
  await ctx.notify('session/cancel', { sessionId: session.sessionId });
  out.turn3 = await p3;

  try {
    await ctx.request('session/set_config_option', { sessionId: session.sessionId, configId: 'x', value: 'y' });
  } catch (e) {
    out.unserved = { code: e.code, message: e.message };
  }
  session.dispose();
});

child.stdin.end();
out.exit = await new Promise((resolve) => child.on('exit', (code) => resolve(code)));
out.raw = raw;
process.stdout.write(JSON.stringify(out) + '\n');
