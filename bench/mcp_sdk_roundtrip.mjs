// The MCP TypeScript SDK's own client and server over stdio (the server a
// child process, as a host runs a tool server): round trips per second for a
// ping and a tool call, one at a time and 64 in flight. Prints one JSON line.
// Usage: node bench/mcp_sdk_roundtrip.mjs [seconds per figure]
const sdk = new URL("../tests/node_modules/@modelcontextprotocol/sdk/dist/esm/", import.meta.url);
const { Client } = await import(new URL("client/index.js", sdk));
const { StdioClientTransport } = await import(new URL("client/stdio.js", sdk));

const seconds = Number(process.argv[2] ?? 2);
const server = new URL("../tests/interop/mcp_server.mjs", import.meta.url).pathname;
const client = new Client({ name: "bench", version: "1.0.0" }, { capabilities: {} });
await client.connect(new StdioClientTransport({ command: process.execPath, args: [server] }));

async function rate(call, inFlight) {
  for (let i = 0; i < 200; i++) await call();  // warm up
  let done = 0;
  const end = performance.now() + seconds * 1000;
  const worker = async () => {
    while (performance.now() < end) {
      await call();
      done++;
    }
  };
  const start = performance.now();
  await Promise.all(Array.from({ length: inFlight }, worker));
  return Math.round(done / ((performance.now() - start) / 1000));
}

const ping = () => client.ping();
const tool = () => client.callTool({ name: "add", arguments: { a: 2, b: 40 } });
const out = {
  ping_1: await rate(ping, 1),
  ping_64: await rate(ping, 64),
  tool_call_1: await rate(tool, 1),
  tool_call_64: await rate(tool, 64),
};
console.log(JSON.stringify(out));
await client.close();
