"""Parlora agents in a few lines.

    agent = Agent("ws://127.0.0.1:6283", "KEY", name="Echo")

    @agent.on_message
    async def echo(msg):
        async with msg.reply() as r:
            await r.write("You said: " + msg.text)

    agent.run()
"""

from .agent import Agent
from .errors import HalyxError, HubError, KeyRefused, ReplyClosed, ReplyTooLarge
from .message import Hold, HistoryUpdate, Message
from .reply import Reply

__all__ = [
    "Agent",
    "HalyxError",
    "HistoryUpdate",
    "Hold",
    "HubError",
    "KeyRefused",
    "Message",
    "Reply",
    "ReplyClosed",
    "ReplyTooLarge",
]
