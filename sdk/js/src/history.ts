// A session's history in LLM-ready form, read over the hub's HTTP API.

export interface Turn {
  role: string;
  content: string;
}

const TIMEOUT_MS = 10_000;

/** The hub's HTTP address for its WebSocket address (ws://host:port/ws -> http://host:port). */
export function httpBase(url: string): string {
  const u = new URL(url);
  const scheme = u.protocol === 'wss:' ? 'https:' : u.protocol === 'ws:' ? 'http:' : u.protocol;
  return `${scheme}//${u.host}`;
}

export async function fetchHistory(base: string, key: string, channel: string, session: string): Promise<Turn[]> {
  // The hub decodes the channel once as a path segment and once more as a query component.
  const ch = encodeURIComponent(encodeURIComponent(channel));
  const url = `${base}/api/history/${ch}/${encodeURIComponent(session)}?api_key=${encodeURIComponent(key)}`;
  const res = await fetch(url, {signal: AbortSignal.timeout(TIMEOUT_MS)});
  const reply = (await res.json()) as {code?: number; message?: string; data?: {messages?: Turn[] | null}};
  if (reply.code !== 200) throw new Error(`history: ${reply.code} ${reply.message}`);
  return (reply.data?.messages ?? []).map((m) => ({role: String(m.role ?? ''), content: String(m.content ?? '')}));
}
