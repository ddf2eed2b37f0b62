// What the browser tests run against: the real server, the dev user service and, when asked, the
// example agent, each started in a temporary directory on free loopback ports; a scripted agent
// the test drives over WebSocket; and Debian's Chromium through playwright-core.
import {spawn, execFileSync} from 'node:child_process';
import {mkdtempSync, writeFileSync, rmSync, mkdirSync} from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {chromium} from 'playwright-core';
import WebSocket from 'ws';

const bin = (name, fallback) => process.env[name] || fallback;
export const HALYX = bin('HALYX_BINARY', 'build/debug/halyx');
export const DEV_UMS = bin('HALYX_DEV_UMS_BINARY', 'build/debug/halyx-dev-ums');
export const EXAMPLE_AGENT = bin('HALYX_EXAMPLE_AGENT_BINARY', 'build/debug/halyx-example-agent');
export const ARTIFACTS = bin('HALYX_ARTIFACTS', 'build/debug/browser-artifacts');
export const AGENT_KEY = 'browser-agent-key';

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
  for (let i = 0; i < 200; ++i) {
    if (child.exitCode !== null) throw new Error(`${what} exited with ${child.exitCode}`);
    const open = await new Promise((resolve) => {
      const c = net.connect(port, '127.0.0.1', () => { c.destroy(); resolve(true); });
      c.once('error', () => resolve(false));
    });
    if (open) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`${what} does not listen on ${port}`);
}

// users: [{login, password, name}]; moderator: the channels' moderator on (agents hold the floor);
// config: more lines for halyx.yaml.
export async function startStack({users, exampleAgent = false, moderator = false, config = ''} = {}) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'halyx-browser-'));
  const children = [];
  for (const u of users) {
    const args = ['-u', 'users.yaml', 'add-user', '--login', u.login, '--password', u.password];
    if (u.name !== undefined) args.push('--name', u.name);
    execFileSync(path.resolve(DEV_UMS), args, {cwd: dir, stdio: 'ignore'});
  }
  const umsPort = await freePort();
  const startUms = async () => {
    const ums = spawn(path.resolve(DEV_UMS), ['-u', 'users.yaml', 'serve', '-p', String(umsPort)], {cwd: dir, stdio: 'ignore'});
    children.push(ums);
    await waitForPort(umsPort, ums, 'the dev user service');
    return ums;
  };
  let ums = await startUms();
  const port = await freePort();
  mkdirSync(path.join(dir, 'channels'));
  writeFileSync(path.join(dir, 'channels/default.yaml'), 'secretary:\n  enabled: true\n  compression_threshold: 100000\n' +
                (moderator ? 'moderator:\n  enabled: true\n' : ''));
  writeFileSync(path.join(dir, 'halyx.yaml'),
                `port: ${port}\nums: http://127.0.0.1:${umsPort}\napi_keys: [${AGENT_KEY}]\nname: ""\nchannel_config_dir: channels\n${config}`);
  const startHub = async () => {
    const hub = spawn(path.resolve(HALYX), ['-c', 'halyx.yaml'], {cwd: dir, stdio: 'ignore'});
    children.push(hub);
    await waitForPort(port, hub, 'the server');
    return hub;
  };
  const stopChild = async (child) => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      await new Promise((r) => child.once('exit', r));
    }
  };
  let hub = await startHub();
  if (exampleAgent) {
    const agent = spawn(path.resolve(EXAMPLE_AGENT), ['--port', String(port), '--key', AGENT_KEY], {cwd: dir, stdio: 'ignore'});
    children.push(agent);
  }
  return {
    dir, port, hub,
    url: (p) => `http://127.0.0.1:${port}${p}`,
    // The server stops (its connections close) and starts again on the same port and files.
    async stopHub() { await stopChild(hub); },
    async startHub() { hub = await startHub(); this.hub = hub; },
    async stopUms() { await stopChild(ums); },
    async startUms() { ums = await startUms(); },
    async stop() {
      for (const c of children.reverse()) if (c.exitCode === null && c.signalCode === null) c.kill('SIGTERM');
      await Promise.all(children.map((c) => c.exitCode !== null || c.signalCode !== null ? null : new Promise((r) => c.once('exit', r))));
      rmSync(dir, {recursive: true, force: true});
    },
  };
}

// An agent the test scripts: it joins, records what it receives, and sends what the test says.
export async function scriptedAgent(port, {username} = {}) {
  const ws = new WebSocket(`ws://127.0.0.1:${port}/ws?api_key=${AGENT_KEY}`);
  const received = [];
  const waiters = [];
  ws.on('message', (data) => {
    const msg = JSON.parse(String(data));
    received.push(msg);
    for (const w of waiters.splice(0)) if (!w(msg)) waiters.push(w);
  });
  await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  const agent = {
    received,
    send(obj) { ws.send(JSON.stringify(obj)); },
    // The first message (already received or to come) for which `test` holds.
    next(test, timeoutMs = 10000) {
      const found = received.find(test);
      if (found) return Promise.resolve(found);
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error('the agent received nothing that matches')), timeoutMs);
        waiters.push((msg) => {
          if (!test(msg)) return false;
          clearTimeout(timer);
          resolve(msg);
          return true;
        });
      });
    },
    // A chat piece into the human's session.
    reply(chat, content, status, extra = {}) {
      ws.send(JSON.stringify({channel: chat.channel, session_id: chat.session_id,
                              payload: {type: 'chat', data: {content, status, ...extra}}}));
    },
    close() { ws.close(); },
  };
  agent.send(username ? {type: 'join', channel: 'lobby', username} : {type: 'join', channel: 'lobby'});
  await agent.next((m) => m.type === 'join');
  return agent;
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.HALYX_CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync',
           // Pages the tests rewrite in flight count as public: let them reach the loopback server.
           '--disable-features=LocalNetworkAccessChecks,BlockInsecurePrivateNetworkRequests'],
  });
}

// Signs in through the sign-in page and lands on the chat page.
export async function signIn(page, stack, login, password) {
  await page.goto(stack.url('/login.html'));
  await page.fill('#login', login);
  await page.fill('#password', password);
  await Promise.all([page.waitForURL('**/index.html'), page.click('#login-button')]);
  await page.waitForSelector('#input-area:not([hidden])');
}

// Answers the page's in-page dialog, which must say `text`: OK when `accept`, else Cancel (or the
// text to type into a prompt when `accept` is a string). Returns when the dialog has closed.
export async function answerDialog(page, text, accept) {
  const dialog = page.locator('dialog.page-dialog[open]');
  await dialog.waitFor();
  const said = await dialog.locator('.page-dialog-text').textContent();
  if (said !== text) throw new Error(`the dialog says ${JSON.stringify(said)}, not ${JSON.stringify(text)}`);
  if (typeof accept === 'string') await dialog.locator('.page-dialog-input').fill(accept);
  const element = await dialog.elementHandle();
  await dialog.locator(accept === false ? '.page-dialog-cancel' : '.page-dialog-ok').click();
  // Gone from the page: the answer has been handed to whatever asked.
  await page.waitForFunction((el) => !el.isConnected, element);
  await element.dispose();
}

// Says yes to every in-page dialog the page opens, now and after reloads (as accepting the
// browser's own confirmations would).
export async function acceptDialogs(page) {
  const install = () => {
    const accept = () => {
      for (const ok of document.querySelectorAll('dialog.page-dialog[open] .page-dialog-ok')) ok.click();
    };
    const start = () => new MutationObserver(accept).observe(document.body, {childList: true, subtree: true, attributes: true});
    if (document.body) start();
    else document.addEventListener('DOMContentLoaded', start);
  };
  await page.addInitScript(install);
  if (page.url().startsWith('http')) await page.evaluate(install);
}
