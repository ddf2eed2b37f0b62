// Keeps an agent's chat under the hub's rate window, so no piece of a fast reply is refused:
// the hub counts 1,000 messages per channel in 10 s windows from the first it handles; a little
// less, over a longer span, since a busy hub may handle a burst a while after it was sent.

const WINDOW_MS = 12_000;
const MESSAGES_PER_WINDOW = 950;
const CHANNELS_REMEMBERED = 4096;

/** Waits before a send that would make more than `limit` sends in any `windowMs` in one channel. */
export class Pacer {
  private sent = new Map<string, number[]>();
  constructor(private limit = MESSAGES_PER_WINDOW, private windowMs = WINDOW_MS) {}

  async wait(channel: string): Promise<void> {
    let times = this.sent.get(channel);
    if (!times) {
      times = [];
      if (this.sent.size >= CHANNELS_REMEMBERED) this.sent.delete(this.sent.keys().next().value as string);
    }
    this.sent.delete(channel);
    this.sent.set(channel, times);
    for (;;) {
      const now = performance.now();
      while (times.length && times[0] <= now - this.windowMs) times.shift();
      if (times.length < this.limit) {
        times.push(now);
        return;
      }
      await new Promise((r) => setTimeout(r, times[0] + this.windowMs - now));
    }
  }
}
