// A small MCP server on the MCP TypeScript SDK, over standard input and
// output: "add" adds two numbers, "roots" asks the client for its roots.
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { z } from "zod";

const server = new McpServer({ name: "sdk-server", version: "1.0.0" });
server.registerTool(
  "add",
  { description: "Adds two numbers", inputSchema: { a: z.number(), b: z.number() } },
  async ({ a, b }) => ({ content: [{ type: "text", text: String(a + b) }] }),
);
server.registerTool("roots", { description: "Lists the client's roots" }, async () => {
  const { roots } = await server.server.listRoots();
  return { content: [{ type: "text", text: roots.map((r) => r.uri).join(",") }] };
});
await server.connect(new StdioServerTransport());
