"""The typed values handlers receive."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from .agent import Agent
    from .reply import Reply


@dataclass
class Message:
    """A complete chat message from someone else: a human's message, or another agent's
    streamed reply once it finished (its pieces joined in ``text``, one by one in ``parts``)."""

    channel: str
    session: str
    sender: str  # participant id: "user_..." for humans, "agent_..." for agents
    sender_name: str
    text: str
    parts: list[str]
    to: list[str]
    status: str | None  # None for an ordinary message, "finished" or "error" for an agent's reply
    data: dict[str, Any]  # the chat data as delivered
    id: str = ""
    unix_millis: int = 0
    _agent: Agent | None = field(default=None, repr=False, compare=False)

    @property
    def from_human(self) -> bool:
        return self.sender.startswith("user_")

    def reply(self, to: list[str] | None = None) -> Reply:
        """A streamed reply into this message's session, to its sender unless ``to`` is given.

        Use as ``async with msg.reply() as r: await r.write(text)``: the pieces are numbered
        and "finished" is sent when the block ends.
        """
        assert self._agent is not None, "a message made outside an agent cannot be answered"
        return self._agent._open_reply(self, [self.sender] if to is None else list(to))

    async def history(self) -> list[dict[str, str]]:
        """The session as a chat-completion service takes it: ``{"role", "content"}`` turns,
        oldest first (a summary of older turns first when the session was compressed), ending
        with this message."""
        assert self._agent is not None, "a message made outside an agent has no history"
        turns = await self._agent.history(self.channel, self.session)
        if not turns or turns[-1].get("content") != self.text:
            turns.append({"role": "user" if self.from_human else "assistant", "content": self.text})
        return turns


@dataclass
class HistoryUpdate:
    """A session's older turns were replaced by a summary (sent to the channel's agents)."""

    channel: str
    session: str
    summary: str


@dataclass
class Hold:
    """The hub held a chat message of this agent: another participant holds the session's floor."""

    message: str
