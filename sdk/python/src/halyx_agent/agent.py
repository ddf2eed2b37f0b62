"""An agent's connection to the hub: connect with the key, join, hand each message from someone
else to the handlers, stream replies, and reconnect when the hub goes away."""

from __future__ import annotations

import asyncio
import collections
import json
import logging
import signal
import urllib.parse
from collections.abc import Awaitable, Callable
from typing import Any

import websockets
import websockets.exceptions

from . import wire
from .backoff import Backoff
from .errors import HalyxError, HubError, KeyRefused, ReplyClosed
from .history import fetch_history, http_base
from .message import HistoryUpdate, Hold, Message
from .pacing import Pacer
from .reply import Reply

log = logging.getLogger("halyx_agent")

MessageHandler = Callable[[Message], Awaitable[None]]
UpdateHandler = Callable[[HistoryUpdate], Awaitable[None]]
ErrorHandler = Callable[[HubError], Awaitable[None]]
HoldHandler = Callable[[Hold], Awaitable[None]]
EventHandler = Callable[[dict[str, Any]], Awaitable[None]]

# Another agent's streamed reply is gathered until it finishes; bounded like the hub bounds it.
_MAX_GATHERED = 256
# What a connection refused for too many connections waits at least before trying again.
_CROWDED_PAUSE_SECONDS = 5.0
# Statuses of the pieces of a streamed reply.
_PIECE_STATUSES = ("reply", "reasoning")
# The close reason of a connection that fell too far behind; it may reconnect.
_SLOW_CONSUMER = "slow consumer"


def _http_status(e: BaseException) -> int | None:
    """The HTTP status of a refused upgrade, from either client API of websockets."""
    status = getattr(e, "status_code", None)
    if status is None:
        response = getattr(e, "response", None)
        status = getattr(response, "status_code", None)
    return int(status) if status is not None else None


class Agent:
    """``Agent(url, key, name=...)``: ``url`` is the hub's address (``ws://host:port``, with or
    without ``/ws``), ``key`` one of its agent keys, ``name`` the name people see. The agent joins
    ``channels`` (and is put into every person's channel by the hub). Handlers get messages from
    people; with ``humans_only=False`` also other agents' messages and finished replies."""

    def __init__(self, url: str, key: str, *, name: str = "", channels: list[str] | None = None,
                 humans_only: bool = True, backoff: Backoff | None = None) -> None:
        self.url = url
        self.key = key
        self.name = name
        self.channels = list(channels) if channels else ["lobby"]
        self.humans_only = humans_only
        self.participant_id = ""
        self.connected = False
        self._backoff = backoff or Backoff()
        self._on_message: list[MessageHandler] = []
        self._on_history_update: list[UpdateHandler] = []
        self._on_error: list[ErrorHandler] = []
        self._on_hold: list[HoldHandler] = []
        self._on_event: list[EventHandler] = []
        self._ws: Any = None
        self._send_lock = asyncio.Lock()
        self._pacer = Pacer()
        self._tasks: dict[tuple[str, str], asyncio.Task[None]] = {}
        self._replies: dict[tuple[str, str], Reply] = {}
        self._gathered: collections.OrderedDict[tuple[str, str, str], list[str]] = collections.OrderedDict()
        self._stopping = False
        self._ready = asyncio.Event()

    # --- handlers ------------------------------------------------------------------------------

    def on_message(self, handler: MessageHandler) -> MessageHandler:
        """Decorator: ``handler(msg)`` runs in a task of its own for each message; a newer
        message in the same session, or a stop request for it, cancels it."""
        self._on_message.append(handler)
        return handler

    def on_history_update(self, handler: UpdateHandler) -> UpdateHandler:
        """Decorator: ``handler(update)`` when a session's older turns were summarised."""
        self._on_history_update.append(handler)
        return handler

    def on_error(self, handler: ErrorHandler) -> ErrorHandler:
        """Decorator: ``handler(err)`` for each error event (``HubError``: RATE_LIMITED,
        SESSION_LIMIT, CHANNEL_LIMIT, CHANNEL_NOT_ALLOWED, SESSION_TOO_LARGE, ...). Without one
        they are logged."""
        self._on_error.append(handler)
        return handler

    def on_hold(self, handler: HoldHandler) -> HoldHandler:
        """Decorator: ``handler(hold)`` when the hub held one of this agent's messages because
        another participant holds the session's floor. Without one it is logged."""
        self._on_hold.append(handler)
        return handler

    def on_event(self, handler: EventHandler) -> EventHandler:
        """Decorator: ``handler(event)`` for every message from the hub, as parsed JSON
        (membership events "join", "user_joined", "user_left" among them)."""
        self._on_event.append(handler)
        return handler

    # --- running -------------------------------------------------------------------------------

    def run(self) -> None:
        """Serves until SIGINT or SIGTERM, reconnecting whenever the hub goes away. Raises
        ``KeyRefused`` when the hub does not accept the key."""
        asyncio.run(self._run_with_signals())

    async def _run_with_signals(self) -> None:
        loop = asyncio.get_running_loop()
        for sig in (signal.SIGINT, signal.SIGTERM):
            loop.add_signal_handler(sig, self.stop)
        try:
            await self.serve()
        finally:
            for sig in (signal.SIGINT, signal.SIGTERM):
                loop.remove_signal_handler(sig)

    async def serve(self) -> None:
        """``run()`` inside a running event loop (without signal handling)."""
        self._stopping = False
        while not self._stopping:
            pause_at_least = 0.0
            try:
                await self._connection()
            except KeyRefused:
                raise
            except websockets.exceptions.InvalidHandshake as e:
                status = _http_status(e)
                if status == 401:
                    raise KeyRefused("the hub refused the key (HTTP 401)") from None
                if status == 429:
                    log.warning("halyx_agent: too many connections for this key; waiting longer")
                    pause_at_least = _CROWDED_PAUSE_SECONDS
                else:
                    log.warning("halyx_agent: upgrade refused: %s", e)
            except (OSError, asyncio.TimeoutError, websockets.exceptions.WebSocketException) as e:
                log.warning("halyx_agent: hub not reachable: %s", e or type(e).__name__)
            if self._stopping:
                break
            pause = self._backoff.next(pause_at_least)
            log.info("halyx_agent: reconnecting in %.1f s", pause)
            try:
                await asyncio.wait_for(self._stopped_event().wait(), pause)
            except asyncio.TimeoutError:
                pass

    def _stopped_event(self) -> asyncio.Event:
        if not hasattr(self, "_stop_event"):
            self._stop_event = asyncio.Event()
        if self._stopping:
            self._stop_event.set()
        return self._stop_event

    def stop(self) -> None:
        """Ends ``run()``: replies under way are abandoned and the connection is closed."""
        self._stopping = True
        self._stopped_event().set()
        if self._ws is not None:
            asyncio.ensure_future(self._ws.close())

    async def wait_ready(self, timeout: float = 10.0) -> None:
        """Waits until the agent is connected and has joined its channels."""
        await asyncio.wait_for(self._ready.wait(), timeout)

    async def _connection(self) -> None:
        base = self.url.rstrip("/")
        if not base.endswith("/ws"):
            base += "/ws"
        uri = f"{base}?api_key={urllib.parse.quote(self.key, safe='')}"
        async with websockets.connect(uri, open_timeout=10, ping_interval=20, ping_timeout=20,
                                      close_timeout=5, max_size=None) as ws:
            self._ws = ws
            try:
                await self._serve_connection(ws)
            finally:
                self._ws = None
                self.connected = False
                self._ready.clear()
                self._abandon_all()
        if self._stopping:
            return
        self._check_close(ws)

    async def _serve_connection(self, ws: Any) -> None:
        try:
            await self._read(ws)
        except websockets.exceptions.ConnectionClosed:
            pass  # how it was closed is looked at once the connection is gone

    async def _read(self, ws: Any) -> None:
        joined: set[str] = set()
        async for raw in ws:
            try:
                m = json.loads(raw)
            except ValueError:
                continue
            if not isinstance(m, dict):
                continue
            kind = m.get("type")
            if kind == "connected":
                self.participant_id = str((m.get("data") or {}).get("participant_id", ""))
                self.connected = True
                for ch in self.channels:
                    await self._send(wire.join(ch, self.name))
            elif kind == "join":
                joined.add(str(m.get("channel", "")))
                if len(joined) >= len(set(self.channels)):
                    self._backoff.reset()
                    self._ready.set()
            self._dispatch(m)

    def _check_close(self, ws: Any) -> None:
        """Raises when the way the hub closed means reconnecting would not help."""
        rcvd = getattr(ws, "close_code", None)
        reason = getattr(ws, "close_reason", "") or ""
        log.warning("halyx_agent: the hub closed the connection (%s %s)", rcvd, reason)
        if rcvd == 1008 and reason != _SLOW_CONSUMER:
            raise KeyRefused(f"the hub closed the connection with 1008 ({reason or 'policy violation'}): "
                             "the key was removed or is no longer allowed")

    # --- what the hub sends --------------------------------------------------------------------

    def _dispatch(self, m: dict[str, Any]) -> None:
        for h in self._on_event:
            self._spawn(h(m))
        kind = m.get("type")
        if kind == "error":
            data = m.get("data") or {}
            err = HubError(str(data.get("code", "")), str(data.get("message", "")), data.get("retry_after"))
            if self._on_error:
                for h in self._on_error:
                    self._spawn(h(err))
            else:
                log.warning("halyx_agent: %s", err)
            return
        if kind == "message_hold":
            hold = Hold(str(m.get("message", "")))
            if self._on_hold:
                for h in self._on_hold:
                    self._spawn(h(hold))
            else:
                log.warning("halyx_agent: a message was held: another participant holds the session")
            return
        payload = m.get("payload")
        if not isinstance(payload, dict):
            return
        ptype = payload.get("type")
        channel, session = str(m.get("channel", "")), str(m.get("session_id", ""))
        data = payload.get("data")
        if ptype == "stop_stream":
            self._stop_session(channel, session)
        elif ptype == "history_update" and isinstance(data, dict):
            update = HistoryUpdate(channel, str(data.get("session_id", session)), str(data.get("summary", "")))
            for h in self._on_history_update:
                self._spawn(h(update))
        elif ptype == "chat" and isinstance(data, dict):
            self._chat(m, channel, session, data)

    def _chat(self, m: dict[str, Any], channel: str, session: str, data: dict[str, Any]) -> None:
        sender = str(m.get("from", ""))
        if not sender or sender == self.participant_id:
            return  # our own echo
        status = data.get("status")
        status = status if isinstance(status, str) else None
        content = data.get("content")
        text = content if isinstance(content, str) else ""
        key = (channel, session, sender)
        parts = [text]
        if status in _PIECE_STATUSES:
            pieces = self._gathered.setdefault(key, [])
            self._gathered.move_to_end(key)
            pieces.append(text)
            while len(self._gathered) > _MAX_GATHERED:
                self._gathered.popitem(last=False)
            return
        if status == "thinking":
            return
        if status == "finished":
            parts = self._gathered.pop(key, [])
            text = "".join(parts)
        if self.humans_only and not sender.startswith("user_"):
            return
        to = m.get("to")
        msg = Message(channel=channel, session=session, sender=sender, sender_name=str(m.get("from_username", "")),
                      text=text, parts=parts, to=[str(t) for t in to] if isinstance(to, list) else [],
                      status=status, data=data, id=str(m.get("id", "")), unix_millis=int(m.get("unix_millis", 0) or 0),
                      _agent=self)
        self._start_handlers(msg)

    def _start_handlers(self, msg: Message) -> None:
        if not self._on_message:
            return
        key = (msg.channel, msg.session)
        # One reply per session at a time: a newer message supersedes the one being answered.
        old = self._tasks.pop(key, None)
        if old is not None:
            old.cancel()

        async def handle() -> None:
            for h in self._on_message:
                try:
                    await h(msg)
                except asyncio.CancelledError:
                    raise
                except ReplyClosed:
                    pass
                except Exception:
                    log.exception("halyx_agent: the message handler failed")
        task = asyncio.ensure_future(handle())
        self._tasks[key] = task
        task.add_done_callback(lambda t: self._tasks.pop(key, None) if self._tasks.get(key) is t else None)

    def _stop_session(self, channel: str, session: str) -> None:
        key = (channel, session)
        reply = self._replies.pop(key, None)
        if reply is not None and not reply.ended:
            reply.stopped = True
            reply.ended = True
            # The hub has recorded what was said. A stop does not give back the session's
            # floor, though: only "finished" does, so the person can ask again at once. With no
            # pieces left to join it records nothing.
            self._spawn(self._send_quietly(reply.channel, wire.chat(
                reply.channel, reply.session, reply.to, "", "finished", reply.pieces)))
        task = self._tasks.pop(key, None)
        if task is not None:
            task.cancel()

    def _abandon_all(self) -> None:
        for reply in self._replies.values():
            reply.stopped = True
        self._replies.clear()
        for task in self._tasks.values():
            task.cancel()
        self._tasks.clear()
        self._gathered.clear()

    def _spawn(self, aw: Awaitable[None]) -> None:
        async def guarded() -> None:
            try:
                await aw
            except Exception:
                log.exception("halyx_agent: a handler failed")
        asyncio.ensure_future(guarded())

    # --- what the agent sends ------------------------------------------------------------------

    def _open_reply(self, msg: Message, to: list[str]) -> Reply:
        key = (msg.channel, msg.session)
        old = self._replies.get(key)
        if old is not None and not old.ended:
            # Ends the earlier reply of this session before the new one starts.
            self._spawn(old.end())
        reply = Reply(self, msg.channel, msg.session, to)
        self._replies[key] = reply
        return reply

    def _reply_ended(self, reply: Reply) -> None:
        key = (reply.channel, reply.session)
        if self._replies.get(key) is reply:
            del self._replies[key]

    async def _send_quietly(self, channel: str, text: str) -> None:
        try:
            await self._send_chat(channel, text)
        except ReplyClosed:
            pass  # the connection went meanwhile: the hub frees the session itself

    async def _send_chat(self, channel: str, text: str) -> None:
        await self._pacer.wait(channel)
        await self._send(text)

    async def _send(self, text: str) -> None:
        ws = self._ws
        if ws is None or not self.connected:
            raise ReplyClosed("not connected to the hub")
        try:
            async with self._send_lock:
                await ws.send(text)
        except websockets.exceptions.ConnectionClosed as e:
            raise ReplyClosed("the connection to the hub is gone") from e

    async def say(self, channel: str, text: str, *, session: str = "", to: list[str] | None = None) -> None:
        """Sends one ordinary chat message (not a streamed reply)."""
        for run in wire.split_text(text):
            await self._send_chat(channel, wire.chat(channel, session, to or [], run))

    async def history(self, channel: str, session: str) -> list[dict[str, str]]:
        """A session's recorded turns, LLM-ready (``{"role", "content"}``, oldest first)."""
        try:
            return await fetch_history(http_base(self.url), self.key, channel, session)
        except (OSError, ValueError, RuntimeError) as e:
            raise HalyxError(f"history of {session} not available: {e}") from e
