// The same message send as `tessary messages send`, written the way a user
// would with nostr-tools: build and sign the channel message, sign a request
// authorization for the POST, send it, print the relay's answer.
// Usage: node bench/send_nostr_tools.mjs <relay-url> <secret-hex> <channel> <content>
const tools = new URL("../tests/node_modules/nostr-tools/lib/esm/", import.meta.url);
const { finalizeEvent } = await import(new URL("pure.js", tools));
const { hexToBytes } = await import(new URL("utils.js", tools));
const { createHash, randomUUID } = await import("node:crypto");

const [relay, secretHex, channel, content] = process.argv.slice(2);
const secret = hexToBytes(secretHex);
const now = () => Math.floor(Date.now() / 1000);
const event = finalizeEvent({ kind: 9, created_at: now(), tags: [["h", channel]], content }, secret);
const body = JSON.stringify(event);
const url = `${relay}/events`;
const auth = finalizeEvent({
  kind: 27235,
  created_at: now(),
  tags: [["u", url], ["method", "POST"], ["payload", createHash("sha256").update(body).digest("hex")],
         ["nonce", randomUUID()]],
  content: "",
}, secret);
const answer = await fetch(url, {
  method: "POST",
  headers: { "content-type": "application/json", authorization: `Nostr ${btoa(JSON.stringify(auth))}` },
  body,
});
console.log(await answer.text());
