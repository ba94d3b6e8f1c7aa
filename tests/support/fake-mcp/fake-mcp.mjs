// A scriptable MCP server on standard streams, for faults the real SDK
// servers do not make. Its one argument is a JSON script:
//   tools:        [{name, behavior, text?, isError?, delayMs?}] offered by tools/list
//   toolsByStart: [[...], [...]]  tool sets by start number (needs counterFile)
//   counterFile:  a file counting the starts of this script
//   hangInit:     never answer initialize
//   logFile:      every message received is appended as one JSON line
//   envFile:      the environment and argv are written here at start
//   pidFile:      a background grandchild is started in the server's
//                 process group; its pid and the server's are written here
// Behaviors: "echo" (arguments as text), "text" (the tool's text, isError),
// "content" (arguments.content as the result's content), "hang" (never
// answers), "exit" (the server exits), "error" (a JSON-RPC error), "slow"
// (answers "done" after delayMs).
import { appendFileSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

const script = JSON.parse(process.argv[2] ?? '{}');
let start = 0;
if (script.counterFile) {
  start = existsSync(script.counterFile) ? Number(readFileSync(script.counterFile, 'utf8')) : 0;
  writeFileSync(script.counterFile, String(start + 1));
}
const tools = script.toolsByStart ? script.toolsByStart[Math.min(start, script.toolsByStart.length - 1)] : (script.tools ?? []);
if (script.envFile) writeFileSync(script.envFile, JSON.stringify({ argv: process.argv.slice(2), env: process.env }));
if (script.pidFile) {
  const child = spawn('sleep', ['300'], { stdio: 'ignore' });
  writeFileSync(script.pidFile, `${child.pid} ${process.pid}`);
}

const send = (m) => process.stdout.write(JSON.stringify({ jsonrpc: '2.0', ...m }) + '\n');
const rl = createInterface({ input: process.stdin });
rl.on('line', (line) => {
  const msg = JSON.parse(line);
  if (script.logFile) appendFileSync(script.logFile, JSON.stringify(msg) + '\n');
  if (msg.method === 'initialize') {
    if (script.hangInit) return;
    send({ id: msg.id, result: { protocolVersion: msg.params.protocolVersion, capabilities: { tools: {} }, serverInfo: { name: 'fake', version: '1' } } });
  } else if (msg.method === 'tools/list') {
    send({ id: msg.id, result: { tools: tools.map((t) => ({ name: t.name, description: t.description ?? t.behavior, inputSchema: t.inputSchema ?? { type: 'object' } })) } });
  } else if (msg.method === 'tools/call') {
    const tool = tools.find((t) => t.name === msg.params.name);
    const args = msg.params.arguments;
    const text = (t) => send({ id: msg.id, result: { content: [{ type: 'text', text: t }], isError: tool?.isError ?? false } });
    switch (tool?.behavior) {
      case 'echo': return text(JSON.stringify(args ?? null));
      case 'text': return text(tool.text);
      case 'content': return send({ id: msg.id, result: { content: args.content } });
      case 'hang': return;
      case 'exit': return process.exit(3);
      case 'error': return send({ id: msg.id, error: { code: -32000, message: 'boom' } });
      case 'slow': return setTimeout(() => text('done'), tool.delayMs ?? 100);
      default: return send({ id: msg.id, error: { code: -32602, message: `unknown tool ${msg.params.name}` } });
    }
  } else if (msg.id !== undefined) {
    send({ id: msg.id, error: { code: -32601, message: 'Method not found' } });
  }
});
rl.on('close', () => process.exit(0));
