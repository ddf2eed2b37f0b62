// The typed values handlers receive.
import type {Turn} from './history.js';
import type {Reply} from './reply.js';

export interface MessageOwner {
  openReply(msg: Message, to: string[]): Reply;
  history(channel: string, session: string): Promise<Turn[]>;
}

/**
 * A complete chat message from someone else: a person's message, or another agent's streamed
 * reply once it finished (its pieces joined in `text`, one by one in `parts`). `signal` is
 * aborted when a stop request or a newer message in the session ends the handling of this one.
 */
export class Message {
  constructor(
    private owner: MessageOwner,
    readonly channel: string,
    readonly session: string,
    readonly sender: string,
    readonly senderName: string,
    readonly text: string,
    readonly parts: string[],
    readonly to: string[],
    readonly status: string | undefined,
    readonly data: Record<string, unknown>,
    readonly id: string,
    readonly unixMillis: number,
    readonly signal: AbortSignal,
  ) {}

  get fromHuman(): boolean {
    return this.sender.startsWith('user_');
  }

  /** A streamed reply into this message's session, to its sender unless `to` is given. */
  reply(to?: string[]): Reply {
    return this.owner.openReply(this, to ?? [this.sender]);
  }

  /** The session as a chat-completion service takes it, oldest first, ending with this message. */
  async history(): Promise<Turn[]> {
    const turns = await this.owner.history(this.channel, this.session);
    if (!turns.length || turns[turns.length - 1].content !== this.text)
      turns.push({role: this.fromHuman ? 'user' : 'assistant', content: this.text});
    return turns;
  }
}

/** A session's older turns were replaced by a summary. */
export interface HistoryUpdate {
  channel: string;
  session: string;
  summary: string;
}

/** The hub held a chat message of this agent: another participant holds the session's floor. */
export interface Hold {
  message: string;
}
