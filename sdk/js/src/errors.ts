// What can go wrong for an agent, as errors a program can tell apart.

export class HalyxError extends Error {
  override name = 'HalyxError';
}

/** The hub does not accept the key: refused at connect (HTTP 401) or closed with 1008. `run()` rejects with it. */
export class KeyRefused extends HalyxError {
  override name = 'KeyRefused';
}

/** An error event the hub sent: RATE_LIMITED (with retryAfter seconds), SESSION_LIMIT, CHANNEL_LIMIT, CHANNEL_NOT_ALLOWED, SESSION_TOO_LARGE. */
export class HubError extends HalyxError {
  override name = 'HubError';
  constructor(readonly code: string, readonly text: string, readonly retryAfter?: number) {
    super(`${code}: ${text}`);
  }
}

/** A write to a reply that has ended: finished, stopped, or its connection is gone. */
export class ReplyClosed extends HalyxError {
  override name = 'ReplyClosed';
}

/** A write that would take a reply past what the hub assembles (4 MiB, or a billion pieces). */
export class ReplyTooLarge extends HalyxError {
  override name = 'ReplyTooLarge';
}
