"""One streamed reply: numbered pieces, then "finished"."""

from __future__ import annotations

import asyncio
from types import TracebackType
from typing import TYPE_CHECKING

from . import wire
from .errors import ReplyClosed, ReplyTooLarge

if TYPE_CHECKING:
    from .agent import Agent


class Reply:
    """Pieces written with ``write`` reach the listeners at once and are recorded together as
    one message when the reply ends. Ends with "finished" on ``end()`` or at the end of an
    ``async with`` block. A stop request for the session cancels the handler; the reply's
    pieces are not sent on, and only a bare "finished" gives the session back."""

    def __init__(self, agent: Agent, channel: str, session: str, to: list[str]) -> None:
        self._agent = agent
        self.channel = channel
        self.session = session
        self.to = to
        self._index = 0
        self._bytes = 0
        self._text: list[str] = []
        self.ended = False
        self.stopped = False  # a stop request came for the session

    @property
    def pieces(self) -> int:
        """How many pieces have been sent."""
        return self._index

    @property
    def text(self) -> str:
        """What has been written so far."""
        return "".join(self._text)

    async def write(self, text: str, *, reasoning: bool = False) -> None:
        """Sends ``text`` as the next piece (cut into several when it would not fit in one
        message). ``reasoning`` marks it as the model's reasoning rather than its answer."""
        if not text:
            return
        self._check_open()
        size = len(text.encode())
        if self._bytes + size > wire.MAX_REPLY_BYTES:
            raise ReplyTooLarge(f"a reply holds at most {wire.MAX_REPLY_BYTES} bytes")
        for run in wire.split_text(text):
            if self._index >= wire.MAX_PIECES:
                raise ReplyTooLarge(f"a reply has at most {wire.MAX_PIECES} pieces")
            self._check_open()
            await self._agent._send_chat(self.channel, wire.chat(
                self.channel, self.session, self.to, run, "reasoning" if reasoning else "reply", self._index))
            self._index += 1
            self._bytes += len(run.encode())
            self._text.append(run)

    async def think(self, text: str = "Thinking…") -> None:
        """A passing notice ("thinking") that listeners show and the hub does not record."""
        self._check_open()
        await self._agent._send_chat(self.channel, wire.chat(self.channel, self.session, self.to, text, "thinking", 0))

    async def end(self) -> None:
        """Ends the reply: the hub records the pieces as one message and frees the session."""
        if self.ended:
            return
        self.ended = True
        self._agent._reply_ended(self)
        if self.stopped:
            return
        # The hub joins the recorded pieces; the text here would only be dropped on delivery.
        await self._agent._send_chat(self.channel, wire.chat(
            self.channel, self.session, self.to, "", "finished", self._index))

    async def fail(self, text: str) -> None:
        """Ends the turn with an error message the listeners see (recorded as said)."""
        if self.ended:
            return
        self.ended = True
        self._agent._reply_ended(self)
        if not self.stopped:
            await self._agent._send_chat(self.channel, wire.chat(self.channel, self.session, self.to, text, "error"))

    def _check_open(self) -> None:
        if self.stopped:
            raise ReplyClosed("the reply was stopped")
        if self.ended:
            raise ReplyClosed("the reply has ended")

    async def __aenter__(self) -> Reply:
        return self

    async def __aexit__(self, kind: type[BaseException] | None, exc: BaseException | None,
                        tb: TracebackType | None) -> None:
        if isinstance(exc, asyncio.CancelledError) and (self.stopped or not self._agent.connected):
            # Stopped, or the connection is gone: the hub has ended the reply itself.
            self.ended = True
            self._agent._reply_ended(self)
            return
        try:
            await self.end()
        except Exception:
            if exc is None:
                raise
