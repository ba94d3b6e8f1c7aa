// The MCP TypeScript SDK's client calling one tool over stdio, one call at a
// time, against the server given on the command line (the agent benchmark's
// instant server). Prints microseconds per call.
// Usage: node bench/mcp_sdk_tool_call.mjs <server program> [calls]
const sdk = new URL("../tests/node_modules/@modelcontextprotocol/sdk/dist/esm/", import.meta.url);
const { Client } = await import(new URL("client/index.js", sdk));
const { StdioClientTransport } = await import(new URL("client/stdio.js", sdk));

const calls = Number(process.argv[3] ?? 20000);
const client = new Client({ name: "bench", version: "1.0.0" }, { capabilities: {} });
await client.connect(new StdioClientTransport({ command: process.argv[2], args: ["--mcp-echo-server"] }));
const call = () => client.callTool({ name: "add", arguments: { a: 2, b: 40 } });
for (let i = 0; i < 2000; i++) await call();  // warm up
const start = performance.now();
for (let i = 0; i < calls; i++) await call();
console.log(((performance.now() - start) * 1000 / calls).toFixed(2));
await client.close();
