"""A session's history in LLM-ready form, read over the hub's HTTP API."""

from __future__ import annotations

import asyncio
import json
import urllib.error
import urllib.parse
import urllib.request

_TIMEOUT_SECONDS = 10.0


def http_base(url: str) -> str:
    """The hub's HTTP address for its WebSocket address (ws://host:port/ws -> http://host:port)."""
    parts = urllib.parse.urlsplit(url)
    scheme = {"ws": "http", "wss": "https"}.get(parts.scheme, parts.scheme)
    return urllib.parse.urlunsplit((scheme, parts.netloc, "", "", ""))


def history_url(base: str, key: str, channel: str, session: str) -> str:
    # The hub decodes the channel once as a path segment and once more as a query component,
    # so its "#" travels escaped twice.
    ch = urllib.parse.quote(urllib.parse.quote(channel, safe=""), safe="")
    return (f"{base}/api/history/{ch}/{urllib.parse.quote(session, safe='')}"
            f"?api_key={urllib.parse.quote(key, safe='')}")


def _fetch(url: str) -> list[dict[str, str]]:
    with urllib.request.urlopen(url, timeout=_TIMEOUT_SECONDS) as res:
        reply = json.loads(res.read())
    if reply.get("code") != 200:
        raise RuntimeError(f"history: {reply.get('code')} {reply.get('message')}")
    messages = (reply.get("data") or {}).get("messages") or []
    return [{"role": str(m.get("role", "")), "content": str(m.get("content", ""))} for m in messages]


async def fetch_history(base: str, key: str, channel: str, session: str) -> list[dict[str, str]]:
    return await asyncio.to_thread(_fetch, history_url(base, key, channel, session))
