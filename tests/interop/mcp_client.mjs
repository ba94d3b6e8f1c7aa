// The MCP TypeScript SDK's client, speaking on its own standard input and
// output to whatever server started it. It answers roots/list, runs a fixed
// exchange and writes what it saw as one JSON object to the file named by its
// first argument.
import { writeFileSync } from "node:fs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { ListRootsRequestSchema, EmptyResultSchema } from "@modelcontextprotocol/sdk/types.js";

const report = {};
const client = new Client({ name: "sdk-client", version: "1.0.0" }, { capabilities: { roots: {} } });
client.setRequestHandler(ListRootsRequestSchema, async () => ({ roots: [{ uri: "file:///work", name: "work" }] }));
const attempt = async (name, fn) => {
  try {
    report[name] = await fn();
  } catch (e) {
    report[name] = { error: { code: e.code, message: e.message } };
  }
};
// Our side of the pipe is the transport a server would use; for the client
// it is just as good: lines in, lines out.
await client.connect(new StdioServerTransport());
report.server = client.getServerVersion();
await attempt("tools", async () => (await client.listTools()).tools.map((t) => t.name));
await attempt("add", () => client.callTool({ name: "add", arguments: { a: 2, b: 40 } }));
await attempt("roots", () => client.callTool({ name: "roots", arguments: {} }));
await attempt("ping", () => client.ping());
await attempt("unknown", () => client.request({ method: "no/such", params: {} }, EmptyResultSchema));
writeFileSync(process.argv[2], JSON.stringify(report));
await client.close();
process.exit(0);
