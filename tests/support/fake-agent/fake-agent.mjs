// A scripted ACP agent for the harness's tests, built on the ACP TypeScript
// SDK so that the client is checked against an independent implementation of
// the protocol.
//
// The script is a JSON object given in the environment variable
// FAKE_AGENT_SCRIPT (or in the file named by FAKE_AGENT_SCRIPT_FILE). Every
// message the agent receives is appended, one JSON object per line, to the file
// named by `record` when it is set.
//
// Script members:
//   protocolVersion   number, or null to leave it out of `initialize` (default 1)
//   agentName         agentInfo.name (default "Fake Agent")
//   sessionId         id given by session/new (default "sess-1"); with
//                     sessionIds (a list) each session/new takes the next one
//   initializeDelayMs wait this long before answering initialize
//   initializeError   {code, message}: answer initialize with this error
//   sessionNewError   {code, message}: answer session/new with this error
//   sessionResult     extra members of the session/new result (models, configOptions)
//   setModel          serve session/set_model (default false: method not found)
//   steer             "accept" | "refuse" | "silent" | "unknown" (method not
//                     found): how session/steer is answered
//   groupChildPidFile start a long-running child in the agent's process group
//                     and write its pid to this file
//   turns             list of turns, one per session/prompt; each a list of steps:
//     {"update": {...}}          session/update with this update
//     {"runId": "r" | null}      session_info_update announcing the active run
//     {"usage": {...}}           session/usage with a usage_update
//     {"sleep": ms}
//     {"raw": "text"}            a raw line on standard output
//     {"longLine": n}            a raw line of n bytes
//     {"keepalive": {"everyMs": m, "count": n}}
//     {"permission": [options]}  ask for permission; the answer is recorded
//     {"request": "method"}      send an agent request the client does not serve
//     {"waitSteer": true}        wait for a session/steer
//     {"waitCancel": true}       wait for session/cancel, then end "cancelled"
//     {"hang": true}             never answer this prompt
//     {"exit": code}             exit the process
//     {"exitOnce": path}         exit with code 1 unless `path` exists (creating it)
//     {"stop": "end_turn"}       answer with this stop reason (the default)
//     {"error": {code, message}} answer with a JSON-RPC error
import { Readable, Writable } from "node:stream";
import { spawn } from "node:child_process";
import { appendFileSync, existsSync, readFileSync, writeFileSync } from "node:fs";
import * as acp from "@agentclientprotocol/sdk";

const script = process.env.FAKE_AGENT_SCRIPT_FILE
  ? JSON.parse(readFileSync(process.env.FAKE_AGENT_SCRIPT_FILE, "utf8"))
  : JSON.parse(process.env.FAKE_AGENT_SCRIPT ?? "{}");

function record(kind, method, params, extra = {}) {
  if (!script.record) return;
  appendFileSync(script.record, JSON.stringify({ kind, method, params, ...extra }) + "\n");
}

if (script.groupChildPidFile) {
  const child = spawn("sleep", ["1000"], { stdio: "ignore" });
  writeFileSync(script.groupChildPidFile, String(child.pid));
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const raw = (text) => new Promise((r) => process.stdout.write(text + "\n", r));

let turnIndex = 0;
let sessionCount = 0;
let cancelled = null;
let steerWaiter = null;
const steers = [];

function waitFor(check) {
  return new Promise((resolve) => {
    const poll = () => (check() ? resolve() : setTimeout(poll, 2));
    poll();
  });
}

const passthrough = (p) => p;

const app = acp
  .agent({ name: "fake-agent" })
  .onRequest("initialize", async ({ params }) => {
    record("request", "initialize", params);
    if (script.initializeDelayMs) await sleep(script.initializeDelayMs);
    if (script.initializeError) throw new acp.RequestError(script.initializeError.code, script.initializeError.message);
    const result = {
      agentCapabilities: { loadSession: false },
      agentInfo: { name: script.agentName ?? "Fake Agent", version: "1.0.0" },
      authMethods: [],
    };
    const version = "protocolVersion" in script ? script.protocolVersion : 1;
    if (version !== null) result.protocolVersion = version;
    return result;
  })
  // Our agents take `systemPrompt` as text, which the stock schema does not
  // know: the params are read as they come.
  .onRequest("session/new", passthrough, ({ params }) => {
    record("request", "session/new", params);
    if (script.sessionNewError) throw new acp.RequestError(script.sessionNewError.code, script.sessionNewError.message);
    const sessionId = script.sessionIds ? script.sessionIds[sessionCount++] : (script.sessionId ?? "sess-1");
    return { sessionId, ...(script.sessionResult ?? {}) };
  })
  .onRequest("session/prompt", async ({ params, client }) => {
    record("request", "session/prompt", params);
    const steps = (script.turns ?? [])[turnIndex++] ?? [];
    const sessionId = params.sessionId;
    cancelled = null;
    const update = (u) => client.notify("session/update", { sessionId, update: u });
    for (const step of steps) {
      if (step.update) await update(step.update);
      else if ("runId" in step)
        await raw(JSON.stringify({ jsonrpc: "2.0", method: "session/update", params: { sessionId, update: { sessionUpdate: "session_info_update", _meta: { agent: { activeRunId: step.runId } } } } }));
      else if (step.usage)
        await client.notify("session/usage", { sessionId, update: { sessionUpdate: "usage_update", ...step.usage } });
      else if (step.sleep) await sleep(step.sleep);
      else if (step.raw !== undefined) await raw(step.raw);
      else if (step.longLine) await raw("x".repeat(step.longLine));
      else if (step.keepalive) {
        for (let i = 0; i < step.keepalive.count; i++) {
          await raw(JSON.stringify({ jsonrpc: "2.0", method: "session/update", params: { sessionId, update: { sessionUpdate: "keepalive" } } }));
          await sleep(step.keepalive.everyMs);
        }
      } else if (step.permission) {
        const answer = await client.request("session/request_permission", {
          sessionId,
          toolCall: { toolCallId: "call-1", title: "write a file", kind: "edit", status: "pending" },
          options: step.permission,
        });
        record("answer", "session/request_permission", answer);
      } else if (step.request) {
        try {
          const answer = await client.request(step.request, {});
          record("answer", step.request, answer);
        } catch (e) {
          record("answer", step.request, null, { error: { code: e.code, message: e.message } });
        }
      } else if (step.waitSteer) {
        const seen = steers.length;
        await waitFor(() => steers.length > seen);
      } else if (step.waitCancel) {
        await waitFor(() => cancelled === sessionId);
        return { stopReason: "cancelled" };
      } else if (step.hang) {
        await new Promise(() => {});
      } else if (step.exit !== undefined) {
        process.exit(step.exit);
      } else if (step.exitOnce) {
        if (!existsSync(step.exitOnce)) {
          writeFileSync(step.exitOnce, "");
          process.exit(1);
        }
      } else if (step.error) {
        throw new acp.RequestError(step.error.code, step.error.message);
      } else if (step.stop) {
        return { stopReason: step.stop };
      }
    }
    return { stopReason: "end_turn" };
  })
  .onNotification("session/cancel", ({ params }) => {
    record("notification", "session/cancel", params);
    cancelled = params.sessionId;
  })
  .onRequest("session/steer", passthrough, async ({ params }) => {
    record("request", "session/steer", params);
    steers.push(params);
    const mode = script.steer ?? "accept";
    if (mode === "refuse") throw new acp.RequestError(-32602, "run id mismatch");
    if (mode === "silent") await new Promise(() => {});
    if (mode === "unknown") throw new acp.RequestError(-32601, "Method not found");
    return {};
  });

if (script.setModel) {
  app.onRequest("session/set_model", passthrough, ({ params }) => {
    record("request", "session/set_model", params);
    return {};
  });
}

const stream = acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
const connection = app.connect(stream);
await connection.closed;
process.exit(0);
