// An agent's connection to the hub: connect with the key, join, hand each message from someone
// else to the handlers, stream replies, and reconnect when the hub goes away.
import WebSocket from 'ws';

import {HalyxError, HubError, KeyRefused, ReplyClosed} from './errors.js';
import {fetchHistory, httpBase, type Turn} from './history.js';
import {Message, type HistoryUpdate, type Hold, type MessageOwner} from './message.js';
import {Pacer} from './pacing.js';
import {Reply, type ReplySink} from './reply.js';
import * as wire from './wire.js';

export interface AgentOptions {
  /** The name people see. */
  name?: string;
  /** Channels to join (the hub also puts the agent into every person's channel); default ["lobby"]. */
  channels?: string[];
  /** Only people's messages reach onMessage (default); false: other agents' too. */
  humansOnly?: boolean;
  /** First and longest pause between reconnects, in ms. */
  firstPauseMs?: number;
  longestPauseMs?: number;
  /** Where warnings go; default console.warn. */
  log?: (line: string) => void;
}

type Handler<T> = (value: T) => unknown | Promise<unknown>;
type Json = Record<string, unknown>;

// Another agent's streamed reply is gathered until it finishes; bounded.
const MAX_GATHERED = 256;
// What a connection refused for too many connections waits at least before trying again.
const CROWDED_PAUSE_MS = 5000;
const SLOW_CONSUMER = 'slow consumer';
const JITTER = 0.2;

interface Running {
  controller: AbortController;
  done: Promise<void>;
}

/**
 * `new Agent(url, key, {name})`: url is the hub's address (ws://host:port, with or without /ws),
 * key one of its agent keys.
 */
export class Agent implements MessageOwner, ReplySink {
  participantId = '';
  connected = false;
  readonly channels: string[];
  private readonly name: string;
  private readonly humansOnly: boolean;
  private readonly firstPause: number;
  private readonly longestPause: number;
  private readonly log: (line: string) => void;
  private messageHandlers: Handler<Message>[] = [];
  private updateHandlers: Handler<HistoryUpdate>[] = [];
  private errorHandlers: Handler<HubError>[] = [];
  private holdHandlers: Handler<Hold>[] = [];
  private eventHandlers: Handler<Json>[] = [];
  private ws: WebSocket | undefined;
  private pacer = new Pacer();
  private sending: Promise<void> = Promise.resolve();
  private handling = new Map<string, Running>();
  private replies = new Map<string, Reply>();
  private gathered = new Map<string, string[]>();
  private stopping = false;
  private wakeUp: (() => void) | undefined;
  private readyWaiters: (() => void)[] = [];

  constructor(readonly url: string, readonly key: string, options: AgentOptions = {}) {
    this.name = options.name ?? '';
    this.channels = options.channels?.length ? [...options.channels] : ['lobby'];
    this.humansOnly = options.humansOnly ?? true;
    this.firstPause = options.firstPauseMs ?? 500;
    this.longestPause = options.longestPauseMs ?? 10_000;
    this.log = options.log ?? ((line) => console.warn(line));
  }

  /** `handler(msg)` for each message; a newer message in the session, or a stop, aborts msg.signal. */
  onMessage(handler: Handler<Message>): this {
    this.messageHandlers.push(handler);
    return this;
  }
  /** `handler(update)` when a session's older turns were summarised. */
  onHistoryUpdate(handler: Handler<HistoryUpdate>): this {
    this.updateHandlers.push(handler);
    return this;
  }
  /** `handler(err)` for each error event; without one they are logged. */
  onError(handler: Handler<HubError>): this {
    this.errorHandlers.push(handler);
    return this;
  }
  /** `handler(hold)` when one of this agent's messages was held; without one it is logged. */
  onHold(handler: Handler<Hold>): this {
    this.holdHandlers.push(handler);
    return this;
  }
  /** `handler(event)` for every message from the hub, parsed (membership events among them). */
  onEvent(handler: Handler<Json>): this {
    this.eventHandlers.push(handler);
    return this;
  }

  /** Resolves once connected and joined to its channels. */
  ready(): Promise<void> {
    return new Promise((resolve) => {
      if (this.connected && this.joinedAll) resolve();
      else this.readyWaiters.push(resolve);
    });
  }
  private joinedAll = false;

  /**
   * Serves until stop() (or SIGINT/SIGTERM with `signals`, the default), reconnecting whenever
   * the hub goes away. Rejects with KeyRefused when the hub does not accept the key.
   */
  async run({signals = true}: {signals?: boolean} = {}): Promise<void> {
    const onSignal = () => this.stop();
    if (signals) {
      process.once('SIGINT', onSignal);
      process.once('SIGTERM', onSignal);
    }
    this.stopping = false;
    let pause = this.firstPause;
    try {
      while (!this.stopping) {
        const outcome = await this.connection();
        if (this.stopping) break;
        if (outcome.joined) pause = this.firstPause;
        const base = Math.max(pause, outcome.pauseAtLeast);
        pause = Math.min(Math.max(pause * 2, outcome.pauseAtLeast), this.longestPause);
        const wait = base * (1 - JITTER + Math.random() * 2 * JITTER);
        this.log(`halyx agent: ${outcome.why}; reconnecting in ${(wait / 1000).toFixed(1)} s`);
        await new Promise<void>((resolve) => {
          const timer = setTimeout(resolve, wait);
          this.wakeUp = () => {
            clearTimeout(timer);
            resolve();
          };
        });
        this.wakeUp = undefined;
      }
    } finally {
      if (signals) {
        process.removeListener('SIGINT', onSignal);
        process.removeListener('SIGTERM', onSignal);
      }
    }
  }

  /** Ends run(): replies under way are abandoned and the connection is closed. */
  stop(): void {
    this.stopping = true;
    this.wakeUp?.();
    this.ws?.close(1000);
  }

  // One connection's life; resolves with why it ended, or rejects with KeyRefused.
  private connection(): Promise<{why: string; joined: boolean; pauseAtLeast: number}> {
    let base = this.url.replace(/\/+$/, '');
    if (!base.endsWith('/ws')) base += '/ws';
    const ws = new WebSocket(`${base}?api_key=${encodeURIComponent(this.key)}`, {handshakeTimeout: 10_000});
    this.ws = ws;
    const joined = new Set<string>();
    let wasJoined = false;
    return new Promise((resolve, reject) => {
      let settled = false;
      const end = (why: string, pauseAtLeast = 0, fatal?: Error) => {
        if (settled) return;
        settled = true;
        this.ws = undefined;
        this.connected = false;
        this.joinedAll = false;
        this.abandonAll();
        if (fatal) reject(fatal);
        else resolve({why, joined: wasJoined, pauseAtLeast});
      };
      ws.on('unexpected-response', (req, res) => {
        const status = res.statusCode ?? 0;
        req.destroy();
        if (status === 401) end('', 0, new KeyRefused('the hub refused the key (HTTP 401)'));
        else if (status === 429) end('too many connections for this key', CROWDED_PAUSE_MS);
        else end(`upgrade refused with HTTP ${status}`);
      });
      ws.on('error', (e) => end(`hub not reachable (${e.message})`));
      ws.on('close', (code, reasonBytes) => {
        const reason = reasonBytes.toString();
        if (!this.stopping && code === 1008 && reason !== SLOW_CONSUMER)
          end('', 0, new KeyRefused(`the hub closed the connection with 1008 (${reason || 'policy violation'}): ` +
                                    'the key was removed or is no longer allowed'));
        else end(`the hub closed the connection (${code}${reason ? ' ' + reason : ''})`);
      });
      ws.on('message', (raw) => {
        let m: unknown;
        try {
          m = JSON.parse(raw.toString());
        } catch {
          return;
        }
        if (!m || typeof m !== 'object' || Array.isArray(m)) return;
        const msg = m as Json;
        if (msg.type === 'connected') {
          this.participantId = String((msg.data as Json | undefined)?.participant_id ?? '');
          this.connected = true;
          for (const ch of this.channels) ws.send(wire.join(ch, this.name));
        } else if (msg.type === 'join') {
          joined.add(String(msg.channel ?? ''));
          if (joined.size >= new Set(this.channels).size && !this.joinedAll) {
            this.joinedAll = true;
            wasJoined = true;
            for (const w of this.readyWaiters.splice(0)) w();
          }
        }
        this.dispatch(msg);
      });
    });
  }

  // --- what the hub sends ------------------------------------------------------------------

  private dispatch(m: Json): void {
    for (const h of this.eventHandlers) this.spawn(() => h(m));
    if (m.type === 'error') {
      const data = (m.data ?? {}) as Json;
      const err = new HubError(String(data.code ?? ''), String(data.message ?? ''),
                               typeof data.retry_after === 'number' ? data.retry_after : undefined);
      if (this.errorHandlers.length) for (const h of this.errorHandlers) this.spawn(() => h(err));
      else this.log(`halyx agent: ${err.message}`);
      return;
    }
    if (m.type === 'message_hold') {
      const hold = {message: String(m.message ?? '')};
      if (this.holdHandlers.length) for (const h of this.holdHandlers) this.spawn(() => h(hold));
      else this.log('halyx agent: a message was held: another participant holds the session');
      return;
    }
    const payload = m.payload as Json | undefined;
    if (!payload || typeof payload !== 'object') return;
    const channel = String(m.channel ?? ''), session = String(m.session_id ?? '');
    const data = payload.data as Json | undefined;
    if (payload.type === 'stop_stream') {
      this.stopSession(channel, session);
    } else if (payload.type === 'history_update' && data && typeof data === 'object') {
      const update = {channel, session: String(data.session_id ?? session), summary: String(data.summary ?? '')};
      for (const h of this.updateHandlers) this.spawn(() => h(update));
    } else if (payload.type === 'chat' && data && typeof data === 'object' && !Array.isArray(data)) {
      this.chat(m, channel, session, data);
    }
  }

  private chat(m: Json, channel: string, session: string, data: Json): void {
    const sender = String(m.from ?? '');
    if (!sender || sender === this.participantId) return; // our own echo
    const status = typeof data.status === 'string' ? data.status : undefined;
    let text = typeof data.content === 'string' ? data.content : '';
    let parts = [text];
    const key = JSON.stringify([channel, session, sender]);
    if (status === 'reply' || status === 'reasoning') {
      const pieces = this.gathered.get(key) ?? [];
      this.gathered.delete(key);
      pieces.push(text);
      this.gathered.set(key, pieces);
      if (this.gathered.size > MAX_GATHERED) this.gathered.delete(this.gathered.keys().next().value as string);
      return;
    }
    if (status === 'thinking') return;
    if (status === 'finished') {
      parts = this.gathered.get(key) ?? [];
      this.gathered.delete(key);
      text = parts.join('');
    }
    if (this.humansOnly && !sender.startsWith('user_')) return;
    if (!this.messageHandlers.length) return;
    const sessionKey = JSON.stringify([channel, session]);
    // One reply per session at a time: a newer message supersedes the one being answered.
    this.handling.get(sessionKey)?.controller.abort();
    const controller = new AbortController();
    const msg = new Message(this, channel, session, sender, String(m.from_username ?? ''), text, parts,
                            Array.isArray(m.to) ? m.to.map(String) : [], status, data, String(m.id ?? ''),
                            Number(m.unix_millis ?? 0), controller.signal);
    const done = (async () => {
      for (const h of this.messageHandlers) {
        try {
          await h(msg);
        } catch (e) {
          if (!(e instanceof ReplyClosed) && !controller.signal.aborted)
            this.log(`halyx agent: the message handler failed: ${(e as Error)?.stack ?? e}`);
        }
      }
      // A reply the handler left open is ended for it.
      const open = this.replies.get(sessionKey);
      if (open && !controller.signal.aborted) await open.end().catch(() => {});
    })();
    const running = {controller, done};
    this.handling.set(sessionKey, running);
    void done.finally(() => {
      if (this.handling.get(sessionKey) === running) this.handling.delete(sessionKey);
    });
  }

  private stopSession(channel: string, session: string): void {
    const key = JSON.stringify([channel, session]);
    const reply = this.replies.get(key);
    this.replies.delete(key);
    if (reply && !reply.ended) {
      reply.stopped = true;
      reply.ended = true;
      // The hub has recorded what was said. A stop does not give back the session's floor,
      // though: only "finished" does. With no pieces left to join it records nothing.
      this.sendChat(channel, wire.chat(channel, session, reply.to, '', 'finished', reply.pieces)).catch(() => {});
    }
    this.handling.get(key)?.controller.abort();
    this.handling.delete(key);
  }

  private abandonAll(): void {
    for (const r of this.replies.values()) r.stopped = true;
    this.replies.clear();
    for (const h of this.handling.values()) h.controller.abort();
    this.handling.clear();
    this.gathered.clear();
  }

  private spawn(f: () => unknown): void {
    Promise.resolve()
      .then(f)
      .catch((e) => this.log(`halyx agent: a handler failed: ${(e as Error)?.stack ?? e}`));
  }

  // --- what the agent sends ----------------------------------------------------------------

  /** @internal */
  openReply(msg: Message, to: string[]): Reply {
    const key = JSON.stringify([msg.channel, msg.session]);
    const old = this.replies.get(key);
    if (old && !old.ended) old.end().catch(() => {});
    const reply = new Reply(this, msg.channel, msg.session, to);
    this.replies.set(key, reply);
    msg.signal.addEventListener('abort', () => {
      if (this.replies.get(key) === reply) this.replies.delete(key);
      if (!reply.ended && this.connected && !this.stopping) reply.end().catch(() => {});
      reply.stopped = true;
    }, {once: true});
    return reply;
  }

  /** @internal */
  replyEnded(reply: Reply): void {
    const key = JSON.stringify([reply.channel, reply.session]);
    if (this.replies.get(key) === reply) this.replies.delete(key);
  }

  /** @internal */
  async sendChat(channel: string, text: string): Promise<void> {
    await this.pacer.wait(channel);
    await this.send(text);
  }

  private send(text: string): Promise<void> {
    const ws = this.ws;
    if (!ws || !this.connected || ws.readyState !== WebSocket.OPEN) return Promise.reject(new ReplyClosed('not connected to the hub'));
    const next = this.sending.then(() => new Promise<void>((resolve, reject) => {
      ws.send(text, (err) => (err ? reject(new ReplyClosed('the connection to the hub is gone')) : resolve()));
    }));
    this.sending = next.catch(() => {});
    return next;
  }

  /** Sends one ordinary chat message (not a streamed reply). */
  async say(channel: string, text: string, {session = '', to = [] as string[]} = {}): Promise<void> {
    for (const run of wire.splitText(text)) await this.sendChat(channel, wire.chat(channel, session, to, run));
  }

  /** A session's recorded turns, LLM-ready ({role, content}, oldest first). */
  async history(channel: string, session: string): Promise<Turn[]> {
    try {
      return await fetchHistory(httpBase(this.url), this.key, channel, session);
    } catch (e) {
      throw new HalyxError(`history of ${session} not available: ${(e as Error).message}`);
    }
  }
}
