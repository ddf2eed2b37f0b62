// What an agent sends, encoded to fit the hub's bounds.

/** The hub closes a connection whose message is larger than this (1009). */
export const MAX_MESSAGE_BYTES = 32768;
const PIECE_BUDGET = MAX_MESSAGE_BYTES - 1024;
/** A streamed reply is assembled up to this size; piece indices stay below MAX_PIECES. */
export const MAX_REPLY_BYTES = 4 * 1024 * 1024;
export const MAX_PIECES = 1_000_000_000;

export type Status = 'thinking' | 'reply' | 'reasoning' | 'finished' | 'error';

export function join(channel: string, name: string): string {
  return JSON.stringify(name ? {type: 'join', channel, username: name} : {type: 'join', channel});
}

export function chat(channel: string, session: string, to: string[], content: string, status?: Status,
                     index?: number, role = 'assistant'): string {
  const data: Record<string, unknown> = {content, role};
  if (status !== undefined) data.status = status;
  if (index !== undefined) data.index = index;
  const m: Record<string, unknown> = {channel, to, payload: {type: 'chat', data}};
  if (session) m.session_id = session;
  return JSON.stringify(m);
}

export function requestHistory(channel: string, session: string): string {
  return JSON.stringify({channel, payload: {type: 'request_history', data: {session_id: session}}});
}

/** The text cut into runs whose JSON form fits in `budget` bytes, never inside a character. */
export function splitText(text: string, budget = PIECE_BUDGET): string[] {
  if (Buffer.byteLength(JSON.stringify(text)) <= budget) return [text];
  const chars = Array.from(text);
  const half = Math.floor(chars.length / 2);
  return [...splitText(chars.slice(0, half).join(''), budget), ...splitText(chars.slice(half).join(''), budget)];
}
