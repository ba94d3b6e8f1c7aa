// An independent MCP client for the tool server's interop test, built on
// @modelcontextprotocol/sdk: starts the server over stdio, lists the tools,
// checks each input schema with the SDK's own validator, calls every tool,
// and cancels a running shell call. Prints one JSON summary.
//
//   node dev_mcp_client.mjs <server program> <working directory>
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { AjvJsonSchemaValidator } from '@modelcontextprotocol/sdk/validation/ajv';

const [server, workdir] = process.argv.slice(2);
const transport = new StdioClientTransport({ command: server, cwd: workdir, env: { ...process.env }, stderr: 'ignore' });
const client = new Client({ name: 'interop', version: '1.0.0' });
await client.connect(transport);

// Arguments every tool accepts; they also must pass the published schema.
const args = {
  current_time: {},
  shell: { command: 'echo from-shell', timeout_ms: 10000 },
  read_file: { path: 'seed.txt', limit: 1 },
  view_image: { source: 'missing.png' },
  write_file: { path: 'new.txt', content: 'written' },
  create_spreadsheet: { path: 'a.xlsx', sheets: [{ name: 'S', headers: ['h'], rows: [[1]] }] },
  web_search: { query: 'q', domains: ['example.com'] },
  web_fetch: { url: 'https://example.com/' },
  str_replace: { path: 'seed.txt', old_str: 'first', new_str: 'second' },
  todo: { todos: [{ text: 'a' }, { text: 'b', done: true }] },
  _Stop: {},
  _PostCompact: {},
};

const out = {
  server: client.getServerVersion(),
  capabilities: client.getServerCapabilities(),
  instructions: client.getInstructions(),
  tools: [],
  calls: {},
};
const validator = new AjvJsonSchemaValidator();
const { tools } = await client.listTools();
for (const tool of tools) {
  let check;
  try {
    check = validator.getValidator(tool.inputSchema)(args[tool.name]);
  } catch (e) {
    check = { valid: false, errorMessage: String(e.message) };
  }
  out.tools.push({ name: tool.name, valid: check.valid, error: check.errorMessage ?? null });
}
for (const tool of tools) {
  try {
    const r = await client.callTool({ name: tool.name, arguments: args[tool.name] });
    out.calls[tool.name] = { isError: r.isError, text: r.content?.[0]?.text ?? null };
  } catch (e) {
    out.calls[tool.name] = { code: e.code, message: e.message };
  }
}

// Cancel a shell call once its command runs; the group must be gone after.
const pidFile = join(workdir, 'cancel.pid');
const abort = new AbortController();
const running = client
  .callTool({ name: 'shell', arguments: { command: `echo $$ > ${pidFile}; exec sleep 600` } }, undefined, {
    signal: abort.signal,
  })
  .then(() => 'answered', (e) => `rejected: ${e.name}`);
while (!existsSync(pidFile) || readFileSync(pidFile, 'utf8').trim() === '') await new Promise((r) => setTimeout(r, 10));
abort.abort();
out.cancel = await running;
const pid = readFileSync(pidFile, 'utf8').trim();
// The process ends (a zombie or gone); were it not killed, this call would run
// into its time limit instead.
const probe = await client.callTool({
  name: 'shell',
  arguments: { command: `while ps -o stat= -p ${pid} | grep -qv Z; do sleep 0.01; done; echo ended`, timeout_ms: 20000 },
});
const report = JSON.parse(probe.content[0].text);
out.cancelled_process = report.timed_out ? 'still running' : report.stdout.trim();

await client.close();
console.log(JSON.stringify(out));
