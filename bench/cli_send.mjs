// Whole-process cost of one `tessary messages send` beside the same signed
// POST made by curl and by a nostr-tools script (bench/send_nostr_tools.mjs),
// and of `tessary --help` beside an empty C program. The commands run
// interleaved, round by round, against one dev relay on loopback, so a
// change of load on the machine reaches all of them alike. The cost of
// starting any process from this driver (measured with an empty program in
// the same rounds) is taken off every median before the ratios are formed.
// Usage: node bench/cli_send.mjs [bin-dir] [rounds]   (default: build/bin 100)
import { spawn, spawnSync, execFileSync } from "node:child_process";
import { createHash, randomUUID } from "node:crypto";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const root = new URL("..", import.meta.url).pathname;
const bin = process.argv[2] ?? join(root, "build/bin");
const rounds = Number(process.argv[3] ?? 100);
const tools = new URL("../tests/node_modules/nostr-tools/lib/esm/", import.meta.url);
const { finalizeEvent, generateSecretKey } = await import(new URL("pure.js", tools));
const { bytesToHex } = await import(new URL("utils.js", tools));

const work = mkdtempSync(join(tmpdir(), "cli-send-"));
const empty = join(work, "empty");
writeFileSync(`${empty}.c`, "int main(void) { return 0; }\n");
execFileSync("cc", ["-O2", "-o", empty, `${empty}.c`]);

const relay = spawn(process.execPath, [join(root, "tests/support/relay/relay.mjs"), "--port", "0"],
                    { stdio: ["ignore", "pipe", "inherit"] });
const port = await new Promise((resolve, reject) => {
  let seen = "";
  relay.stdout.on("data", (chunk) => {
    seen += chunk;
    const m = /listening port=(\d+)/.exec(seen);
    if (m) resolve(Number(m[1]));
  });
  relay.on("exit", () => reject(new Error("dev relay did not start")));
});
const url = `http://127.0.0.1:${port}`;
const secret = generateSecretKey();
const secretHex = bytesToHex(secret);
const channel = randomUUID();
const env = { ...process.env, TESSARY_PRUV_RELAY_URL: url, TESSARY_PRUV_PRIVATE_KEY: secretHex };

// The request curl sends: made here, outside the timing, as a script would
// have it ready.
function curlArgs(i) {
  const now = Math.floor(Date.now() / 1000);
  const event = finalizeEvent({ kind: 9, created_at: now, tags: [["h", channel]], content: `curl ${i}` }, secret);
  const body = JSON.stringify(event);
  const file = join(work, "body.json");
  writeFileSync(file, body);
  const auth = finalizeEvent({
    kind: 27235, created_at: now, content: "",
    tags: [["u", `${url}/events`], ["method", "POST"],
           ["payload", createHash("sha256").update(body).digest("hex")], ["nonce", randomUUID()]],
  }, secret);
  return ["-sS", "-o", "/dev/null", "-X", "POST", "-H", "content-type: application/json",
          "-H", `authorization: Nostr ${Buffer.from(JSON.stringify(auth)).toString("base64")}`,
          "--data-binary", `@${file}`, `${url}/events`];
}

const runs = {
  "empty C program": () => [empty, []],
  "tessary --help": () => [join(bin, "tessary"), ["--help"]],
  "tessary messages send": (i) => [join(bin, "tessary"), ["messages", "send", "--channel", channel, "--content", `cli ${i}`]],
  "curl POST": (i) => [ "curl", curlArgs(i)],
  "nostr-tools script": (i) => [process.execPath, [join(root, "bench/send_nostr_tools.mjs"), url, secretHex, channel, `node ${i}`]],
};
const names = Object.keys(runs);
const times = Object.fromEntries(names.map((n) => [n, []]));
for (let i = 0; i < rounds + 3; i++) {
  const order = names.map((_, k) => names[(k + i) % names.length]);
  for (const name of order) {
    const [file, args] = runs[name](i);
    const t0 = process.hrtime.bigint();
    const r = spawnSync(file, args, { env, stdio: ["ignore", "pipe", "pipe"] });
    const t = Number(process.hrtime.bigint() - t0) / 1e6;
    if (r.status !== 0) throw new Error(`${name} failed: ${r.stderr}`);
    if (i >= 3) times[name].push(t);  // the first rounds warm the caches
  }
}
relay.kill();
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[s.length >> 1]; };
const base = median(times["empty C program"]);
for (const n of names) {
  console.log(`median ${median(times[n]).toFixed(2)} ms  (net ${(median(times[n]) - base).toFixed(2)} ms)  ${n}`);
}
// Ratios round by round (each round's commands ran back to back), net of
// that round's empty program, then their median.
const ratio = (a, b, net) => median(times[a].map((t, i) => {
  const off = net ? times["empty C program"][i] : 0;
  return (t - off) / (times[b][i] - off);
}));
console.log(`tessary messages send / curl POST: ${ratio("tessary messages send", "curl POST", true).toFixed(3)}`);
console.log(`tessary messages send / nostr-tools script: ${ratio("tessary messages send", "nostr-tools script", true).toFixed(3)}`);
console.log(`tessary --help / empty C program (whole runs): ${ratio("tessary --help", "empty C program", false).toFixed(2)}`);
