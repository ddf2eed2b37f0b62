"""Keeps an agent's chat under the hub's rate window, so no piece of a fast reply is refused."""

from __future__ import annotations

import asyncio
import collections
import time

# The hub counts an agent's chat per channel in 10 s windows of 1,000 messages, from the first
# message it handles. A little less, over a longer span: messages sent in a burst may be handled
# a while after they were sent (a busy hub), which puts the hub's window later than ours.
WINDOW_SECONDS = 12.0
MESSAGES_PER_WINDOW = 950
_CHANNELS_REMEMBERED = 4096


class Pacer:
    """Waits before a send that would make more than ``limit`` sends in any ``window`` seconds
    in one channel. Any fixed window of the hub then sees at most ``limit``."""

    def __init__(self, limit: int = MESSAGES_PER_WINDOW, window: float = WINDOW_SECONDS) -> None:
        self._limit = limit
        self._window = window
        self._sent: collections.OrderedDict[str, collections.deque[float]] = collections.OrderedDict()

    async def wait(self, channel: str) -> None:
        times = self._sent.get(channel)
        if times is None:
            times = self._sent[channel] = collections.deque()
            while len(self._sent) > _CHANNELS_REMEMBERED:
                self._sent.popitem(last=False)
        self._sent.move_to_end(channel)
        while True:
            now = time.monotonic()
            while times and times[0] <= now - self._window:
                times.popleft()
            if len(times) < self._limit:
                times.append(now)
                return
            await asyncio.sleep(times[0] + self._window - now)
