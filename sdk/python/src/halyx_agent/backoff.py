"""Pauses between reconnects: growing, with jitter, so agents that lost the hub together do not
return together."""

from __future__ import annotations

import random


class Backoff:
    def __init__(self, first: float = 0.5, longest: float = 10.0, jitter: float = 0.2) -> None:
        self.first = first
        self.longest = longest
        self.jitter = jitter
        self._next = first

    def reset(self) -> None:
        self._next = self.first

    def next(self, at_least: float = 0.0) -> float:
        """The pause before the next attempt; each one doubles, up to ``longest``."""
        base = max(self._next, at_least)
        self._next = min(max(self._next * 2, at_least), self.longest)
        return base * random.uniform(1 - self.jitter, 1 + self.jitter)
