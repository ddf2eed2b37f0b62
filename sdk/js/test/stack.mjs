// What the SDK tests run against: the real server and the dev user service (and, when asked,
// the fake chat-completion service), each started in a temporary directory on free loopback
// ports; and a person's raw WebSocket connection that keeps everything it receives.
import {spawn, execFileSync} from 'node:child_process';
import {mkdtempSync, writeFileSync, rmSync, mkdirSync, readFileSync, existsSync} from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import WebSocket from 'ws';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const bin = (name, fallback) => process.env[name] || path.join(ROOT, fallback);
const HALYX = bin('HALYX_BINARY', 'build/debug/halyx');
const DEV_UMS = bin('HALYX_DEV_UMS_BINARY', 'build/debug/halyx-dev-ums');
const FAKE_LLM = bin('HALYX_FAKE_LLM_BINARY', 'build/debug/halyx-fake-llm');
export const AGENT_KEY = 'sdk-js-agent-key';
const CHANNEL = 'secretary:\n  enabled: true\n  compression_threshold: 100000\nmoderator:\n  enabled: true\n  strategy: direct\n';

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const {port} = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function waitForPort(port, child, what) {
  for (let i = 0; i < 300; ++i) {
    if (child.exitCode !== null) throw new Error(`${what} exited with ${child.exitCode}`);
    const open = await new Promise((resolve) => {
      const c = net.connect(port, '127.0.0.1', () => { c.destroy(); resolve(true); });
      c.once('error', () => resolve(false));
    });
    if (open) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`${what} does not listen on ${port}`);
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function eventually(test, timeoutMs = 10000, what = 'the condition') {
  const deadline = Date.now() + timeoutMs;
  while (!test()) {
    if (Date.now() > deadline) throw new Error(`${what} did not come true within ${timeoutMs} ms`);
    await sleep(20);
  }
}

export async function startStack({llm = false} = {}) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'halyx-sdk-js-'));
  const children = [];
  const start = async (args, port, what) => {
    const child = spawn(args[0], args.slice(1), {cwd: dir, stdio: 'ignore'});
    children.push(child);
    await waitForPort(port, child, what);
    return child;
  };
  execFileSync(DEV_UMS, ['-u', 'users.yaml', 'add-user', '--login', 'ann', '--password', 'pw'], {cwd: dir, stdio: 'ignore'});
  const umsPort = await freePort();
  await start([DEV_UMS, '-u', 'users.yaml', 'serve', '-p', String(umsPort)], umsPort, 'the dev user service');
  let llmPort = 0;
  if (llm) {
    llmPort = await freePort();
    await start([FAKE_LLM, '-p', String(llmPort), '--reply', 'Tea is steeped leaves.'], llmPort, 'the fake model');
  }
  const port = await freePort();
  mkdirSync(path.join(dir, 'channels'));
  writeFileSync(path.join(dir, 'channels/default.yaml'), CHANNEL);
  writeFileSync(path.join(dir, 'halyx.yaml'), `port: ${port}\nums: http://127.0.0.1:${umsPort}\napi_keys: [${AGENT_KEY}]\n` +
                'name: ""\nchannel_config_dir: channels\nlogging:\n  path: logs\n');
  let hub;
  const stack = {
    dir, port, llmPort, url: `ws://127.0.0.1:${port}`,
    async startHub() {
      hub = await start([HALYX, '-c', 'halyx.yaml'], port, 'the server');
    },
    async stopHub() {
      hub.kill('SIGTERM');
      if (hub.exitCode === null) await new Promise((r) => hub.once('exit', r));
    },
    async signIn(login) {
      const res = await fetch(`http://127.0.0.1:${umsPort}/api/um/login`, {
        method: 'POST', headers: {'Content-Type': 'application/x-www-form-urlencoded'},
        body: `realm=halyx&login=${login}&password=pw`});
      return (await res.json()).data.token;
    },
    recorded(channel, session) {
      const f = path.join(dir, 'data/messages', channel, `${session}.json`);
      if (!existsSync(f)) return [];
      // Read as the server reads it: the document up to its closing brace, the only one at the
      // start of a line. An append in progress may have put bytes past it that are not yet joined.
      const text = readFileSync(f, 'utf8');
      const end = text.indexOf('\n}');
      return JSON.parse(end < 0 ? text : text.slice(0, end + 2)).messages ?? [];
    },
    async stop() {
      for (const c of children.reverse()) if (c.exitCode === null) c.kill('SIGTERM');
      await Promise.all(children.map((c) => (c.exitCode !== null ? null : new Promise((r) => c.once('exit', r)))));
      rmSync(dir, {recursive: true, force: true});
    },
  };
  await stack.startHub();
  return stack;
}

export const textOf = (m) => (typeof m.content === 'string' ? m.content : m.content.map((p) => p.text ?? '').join(''));

// A person, signed in, joined to its own channel.
export async function person(stack, login = 'ann') {
  const ws = new WebSocket(`${stack.url}/ws?t=${encodeURIComponent(await stack.signIn(login))}`);
  const received = [];
  const waiters = [];
  ws.on('message', (data) => {
    received.push(JSON.parse(String(data)));
    for (const w of waiters.splice(0)) if (!w()) waiters.push(w);
  });
  await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  const p = {
    received,
    next(test, timeoutMs = 10000) {
      return new Promise((resolve, reject) => {
        const look = () => {
          const found = received.find(test);
          if (!found) return false;
          clearTimeout(timer);
          resolve(found);
          return true;
        };
        const timer = setTimeout(() => reject(new Error('nothing received that matches')), timeoutMs);
        if (!look()) waiters.push(look);
      });
    },
    send(obj) { ws.send(JSON.stringify(obj)); },
    // Asks in the person's channel; returns the session (new, or the one given).
    async ask(text, session = '') {
      const before = received.length;
      const m = {channel: p.channel, to: [], payload: {type: 'chat', data: {role: 'user', content: text}}};
      if (session) m.session_id = session;
      p.send(m);
      if (session) return session;
      const ack = await p.next((x) => x.type === 'message_ack' && received.indexOf(x) >= before);
      return ack.session_id;
    },
    chats(session, sender) {
      return received.filter((m) => m.payload?.type === 'chat' && m.session_id === session && m.from === sender)
        .map((m) => m.payload.data);
    },
    close() { ws.close(); },
  };
  p.send({type: 'join', channel: 'general'});
  p.channel = (await p.next((m) => m.type === 'join')).channel;
  return p;
}
