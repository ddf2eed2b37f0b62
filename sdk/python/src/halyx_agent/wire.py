"""What an agent sends, encoded to fit the hub's bounds."""

from __future__ import annotations

import json
from typing import Any

# The hub closes a connection whose message is larger than this (1009).
MAX_MESSAGE_BYTES = 32768
# Room left for the envelope around a piece's text.
_PIECE_BUDGET = MAX_MESSAGE_BYTES - 1024
# A streamed reply is assembled up to this size; piece indices stay below MAX_PIECES.
MAX_REPLY_BYTES = 4 * 1024 * 1024
MAX_PIECES = 1_000_000_000


def encode(message: dict[str, Any]) -> str:
    return json.dumps(message, ensure_ascii=False, separators=(",", ":"))


def join(channel: str, name: str) -> str:
    m: dict[str, Any] = {"type": "join", "channel": channel}
    if name:
        m["username"] = name
    return encode(m)


def chat(channel: str, session: str, to: list[str], content: str, status: str | None = None,
         index: int | None = None, role: str = "assistant") -> str:
    data: dict[str, Any] = {"content": content, "role": role}
    if status is not None:
        data["status"] = status
    if index is not None:
        data["index"] = index
    m: dict[str, Any] = {"channel": channel, "to": to, "payload": {"type": "chat", "data": data}}
    if session:
        m["session_id"] = session
    return encode(m)


def request_history(channel: str, session: str) -> str:
    return encode({"channel": channel, "payload": {"type": "request_history", "data": {"session_id": session}}})


def split_text(text: str, budget: int = _PIECE_BUDGET) -> list[str]:
    """The text cut into runs whose JSON-encoded form fits in ``budget`` bytes (escapes and
    multi-byte characters counted), never inside a character."""
    if len(json.dumps(text, ensure_ascii=False).encode()) <= budget:
        return [text]
    half = len(text) // 2
    # Keep a surrogate pair or a CRLF together where it matters little: cut at a character.
    return split_text(text[:half], budget) + split_text(text[half:], budget)
