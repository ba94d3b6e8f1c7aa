// The ACP TypeScript SDK's client side, speaking on its own standard input
// and output to whatever agent started it. It approves permission requests,
// collects session updates, runs a fixed exchange and writes what it saw as
// one JSON object to the file named by its first argument.
import { Readable, Writable } from "node:stream";
import { writeFileSync } from "node:fs";
import * as acp from "@agentclientprotocol/sdk";

const report = { updates: [], permissions: [] };
const app = acp
  .client({ name: "sdk-client" })
  .onRequest("session/request_permission", async ({ params }) => {
    report.permissions.push(params.toolCall.toolCallId);
    const allow = params.options.find((o) => o.kind === "allow_once");
    return { outcome: { outcome: "selected", optionId: allow.optionId } };
  })
  .onNotification("session/update", async ({ params }) => {
    report.updates.push(params.update);
  });
const connection = app.connect(acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
const agent = connection.agent;
const attempt = async (name, fn) => {
  try {
    report[name] = await fn();
  } catch (e) {
    report[name] = { error: { code: e.code, message: e.message } };
  }
};
await attempt("initialize", () =>
  agent.request("initialize", { protocolVersion: acp.PROTOCOL_VERSION, clientCapabilities: {} }),
);
await attempt("session", () => agent.request("session/new", { cwd: "/", mcpServers: [] }));
await attempt("prompt", () =>
  agent.request("session/prompt", { sessionId: report.session.sessionId, prompt: [{ type: "text", text: "hi" }] }),
);
await attempt("unknown", () => agent.request("no/such", {}));
writeFileSync(process.argv[2], JSON.stringify(report));
connection.close();
process.exit(0);
