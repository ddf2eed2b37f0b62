"""What can go wrong for an agent, as exceptions a program can tell apart."""

from __future__ import annotations


class HalyxError(Exception):
    """The base of every error this package raises."""


class KeyRefused(HalyxError):
    """The hub does not accept the key: refused at connect (HTTP 401) or closed with 1008.

    Raised out of ``Agent.run()``: reconnecting with the same key would be refused again.
    """


class HubError(HalyxError):
    """An error event the hub sent: ``code`` such as "RATE_LIMITED", "SESSION_LIMIT",
    "CHANNEL_LIMIT", "CHANNEL_NOT_ALLOWED" or "SESSION_TOO_LARGE", its ``message``, and for rate limits
    ``retry_after`` (whole seconds)."""

    def __init__(self, code: str, message: str, retry_after: int | None = None) -> None:
        super().__init__(f"{code}: {message}")
        self.code = code
        self.message = message
        self.retry_after = retry_after


class ReplyClosed(HalyxError):
    """A write to a reply that has ended (finished, stopped, or its connection is gone)."""


class ReplyTooLarge(HalyxError):
    """A write that would take a reply past what the hub assembles (4 MiB, or a billion pieces)."""
