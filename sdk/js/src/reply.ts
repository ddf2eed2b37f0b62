// One streamed reply: numbered pieces, then "finished".
import {ReplyClosed, ReplyTooLarge} from './errors.js';
import * as wire from './wire.js';

/** What a reply needs of its agent. */
export interface ReplySink {
  sendChat(channel: string, text: string): Promise<void>;
  replyEnded(reply: Reply): void;
}

/**
 * Pieces written with `write` reach the listeners at once and are recorded together as one
 * message when `end()` sends "finished". A stop request for the session aborts `signal`; later
 * writes throw ReplyClosed and the SDK gives the session back with a bare "finished" itself.
 */
export class Reply {
  private index = 0;
  private bytes = 0;
  private written: string[] = [];
  ended = false;
  stopped = false;

  constructor(private sink: ReplySink, readonly channel: string, readonly session: string, readonly to: string[]) {}

  /** How many pieces have been sent. */
  get pieces(): number {
    return this.index;
  }

  /** What has been written so far. */
  get text(): string {
    return this.written.join('');
  }

  /** Sends `text` as the next piece (cut into several when it would not fit in one message). */
  async write(text: string, {reasoning = false} = {}): Promise<void> {
    if (!text) return;
    this.checkOpen();
    if (this.bytes + Buffer.byteLength(text) > wire.MAX_REPLY_BYTES)
      throw new ReplyTooLarge(`a reply holds at most ${wire.MAX_REPLY_BYTES} bytes`);
    for (const run of wire.splitText(text)) {
      if (this.index >= wire.MAX_PIECES) throw new ReplyTooLarge(`a reply has at most ${wire.MAX_PIECES} pieces`);
      this.checkOpen();
      await this.sink.sendChat(this.channel,
        wire.chat(this.channel, this.session, this.to, run, reasoning ? 'reasoning' : 'reply', this.index));
      this.index += 1;
      this.bytes += Buffer.byteLength(run);
      this.written.push(run);
    }
  }

  /** A passing notice ("thinking") that listeners show and the hub does not record. */
  async think(text = 'Thinking…'): Promise<void> {
    this.checkOpen();
    await this.sink.sendChat(this.channel, wire.chat(this.channel, this.session, this.to, text, 'thinking', 0));
  }

  /** Ends the reply: the hub records the pieces as one message and frees the session. */
  async end(): Promise<void> {
    if (this.ended) return;
    this.ended = true;
    this.sink.replyEnded(this);
    if (this.stopped) return;
    // The hub joins the recorded pieces; text here would only be dropped on delivery.
    await this.sink.sendChat(this.channel, wire.chat(this.channel, this.session, this.to, '', 'finished', this.index));
  }

  /** Ends the turn with an error message the listeners see (recorded as said). */
  async fail(text: string): Promise<void> {
    if (this.ended) return;
    this.ended = true;
    this.sink.replyEnded(this);
    if (!this.stopped) await this.sink.sendChat(this.channel, wire.chat(this.channel, this.session, this.to, text, 'error'));
  }

  private checkOpen(): void {
    if (this.stopped) throw new ReplyClosed('the reply was stopped');
    if (this.ended) throw new ReplyClosed('the reply has ended');
  }
}
