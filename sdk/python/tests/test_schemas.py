"""The protocol's JSON schemas (docs/schema) against what the real server sent, what the SDK
sends, and the examples in the protocol reference."""

from __future__ import annotations

import asyncio
import json
import re
from pathlib import Path
from typing import Any

import jsonschema
import pytest
from stack import AGENT_KEY, LOBBY_KEY, ROOT, SECOND_KEY, Client, Stack

from halyx_agent import wire

SCHEMAS = ROOT / "docs/schema"
REFERENCE = ROOT / "docs/protocol.md"
SERVER_SENDS = {"connected", "join_event", "user_joined", "user_left", "error", "message_hold", "message_ack",
                "chat_envelope", "stop_stream_envelope", "history_update", "history_response", "open_runs"}
CLIENT_SENDS = {"join", "leave", "chat", "stop_stream", "request_history", "request_open_runs"}


def schema(name: str) -> jsonschema.protocols.Validator:
    s = json.loads((SCHEMAS / f"{name}.json").read_text())
    cls = jsonschema.validators.validator_for(s)
    cls.check_schema(s)
    return cls(s)


def server_kind(m: dict[str, Any]) -> str:
    """Which schema a message from the server answers to."""
    t = m.get("type")
    if t == "join":
        return "join_event"
    if t in ("connected", "user_joined", "user_left", "error", "message_hold", "message_ack"):
        return str(t)
    payload = m.get("payload") or {}
    return {"chat": "chat_envelope", "stop_stream": "stop_stream_envelope", "history_update": "history_update",
            "history_response": "history_response", "open_runs": "open_runs"}.get(payload.get("type"), f"unknown: {m}")


def test_every_schema_is_a_valid_schema_and_closed() -> None:
    names = {p.stem for p in SCHEMAS.glob("*.json")}
    assert names == SERVER_SENDS | CLIENT_SENDS
    for name in names:
        s = json.loads((SCHEMAS / f"{name}.json").read_text())
        schema(name)
        assert s["additionalProperties"] is False and s["required"], name


def reference_examples() -> list[tuple[str, dict[str, Any]]]:
    """Each example of the reference with the schema its marker names."""
    found = re.findall(r"<!-- schema: (\w+) -->\s*```json\n(.*?)```", REFERENCE.read_text(), re.S)
    return [(name, json.loads(body)) for name, body in found]


def test_each_example_in_the_reference_fits_its_schema() -> None:
    examples = reference_examples()
    assert {name for name, _ in examples} == SERVER_SENDS | CLIENT_SENDS
    for name, example in examples:
        errors = [e.message for e in schema(name).iter_errors(example)]
        assert not errors, (name, example, errors)


@pytest.mark.parametrize("name, text", [
    ("join", wire.join("lobby", "Writer")),
    ("join", wire.join("lobby", "")),
    ("chat", wire.chat("#user_1", "s1", ["user_1"], "piece", "reply", 7)),
    ("chat", wire.chat("#user_1", "s1", ["user_1"], "", "finished", 8)),
    ("chat", wire.chat("#user_1", "", [], "hello", role="user")),
    ("request_history", wire.request_history("#user_1", "s1")),
])
def test_what_the_sdk_sends_fits_the_schemas(name: str, text: str) -> None:
    errors = [e.message for e in schema(name).iter_errors(json.loads(text))]
    assert not errors


def test_schemas_refuse_what_the_server_would_not_take() -> None:
    cases = [
        ("chat", {"channel": "#c", "payload": {"type": "chat", "data": {"content": "x", "index": 1_000_000_000}}}),
        ("chat", {"channel": "#c", "payload": {"type": "chat", "data": {"content": "x", "index": 1.5}}}),
        ("chat", {"channel": "#c", "payload": {"type": "chat", "data": {"content": "x", "status": "done"}}}),
        ("chat", {"channel": "#c", "payload": {"type": "chat", "data": {"content": "x"}}, "id": "mine"}),
        ("error", {"type": "error", "data": {"code": "RATE_LIMITED", "message": "Rate limited."}}),
        ("request_history", {"channel": "#c", "payload": {"type": "request_history", "data": {"session_id": ""}}}),
        ("request_open_runs", {"channel": "#c", "payload": {"type": "request_open_runs", "data": {}}}),
        ("open_runs", {"channel": "#c", "from": "parlora", "id": "6b5a4c3d-2e1f-4a0b-9c8d-7e6f5a4b3c2d",
                       "session_id": "s", "to": ["user_1"], "unix_millis": 1,
                       "payload": {"type": "open_runs", "data": {"session_id": "s", "runs": [
                           {"from": "a", "from_username": "A",
                            "pieces": [{"content": "x", "index": 0, "status": "thinking"}]}]}}}),
    ]
    for name, message in cases:
        assert not schema(name).is_valid(message), (name, message)


CHANNEL = ("secretary:\n  enabled: true\n  llm_endpoint: LLM_ENDPOINT\n  llm_api_key: k\n  model: m\n"
           "  compression_threshold: 3\n  keep_recent_count: 1\nmoderator:\n  enabled: true\n  strategy: direct\n")


async def test_every_kind_of_message_the_server_sent_fits_its_schema() -> None:
    stack = Stack(CHANNEL, limits="limits:\n  sessions_per_hour: 2\n  agent_joins: 2\n", llm=True)
    clients: list[Client] = []
    try:
        a = await Client.connect(stack, key=AGENT_KEY)
        b = await Client.connect(stack, key=SECOND_KEY)
        ann = await Client.connect(stack, token=stack.sign_in("ann"))
        clients += [a, b, ann]
        await a.join("lobby")
        await b.join("lobby")
        await a.next(lambda m: m.get("type") == "user_joined")
        channel = (await ann.join())["channel"]
        ann_id = ann.received[0]["data"]["participant_id"]
        a_id = a.received[0]["data"]["participant_id"]

        await ann.chat(channel, "first")
        session = (await ann.next(lambda m: m.get("type") == "message_ack"))["session_id"]
        await a.next(lambda m: m.get("session_id") == session)
        # A takes the session's floor with a piece; ann is held, then stops it.
        await a.send(json.loads(wire.chat(channel, session, [ann_id], "piece", "reply", 0)))
        await ann.next(lambda m: m.get("from") == a_id)
        await ann.send({"channel": channel, "payload": {"type": "request_open_runs", "data": {"session_id": session}}})
        runs = await ann.next(lambda m: (m.get("payload") or {}).get("type") == "open_runs")
        assert [r["from"] for r in runs["payload"]["data"]["runs"]] == [a_id]
        await ann.chat(channel, "while held", session)
        await ann.next(lambda m: m.get("type") == "message_hold")
        await ann.send({"type": "stop_stream", "channel": channel, "session_id": session,
                        "payload": {"type": "stop_stream", "data": {"reason": "user_requested"}}})
        await a.next(lambda m: (m.get("payload") or {}).get("type") == "stop_stream")
        await a.send(json.loads(wire.chat(channel, session, [ann_id], "", "finished", 1)))
        await a.send(json.loads(wire.request_history(channel, session)))
        await a.next(lambda m: (m.get("payload") or {}).get("type") == "history_response")
        # Three recorded messages: the session is summarised and the agents told.
        for text in ("second", "third"):
            await ann.chat(channel, text, session)
        await a.next(lambda m: (m.get("payload") or {}).get("type") == "history_update", 20)
        # Limits: a third new session within the hour, chat past the window, a third channel.
        for text in ("new one", "another"):
            await ann.chat(channel, text)
        await ann.next(lambda m: m.get("type") == "error" and m["data"]["code"] == "SESSION_LIMIT")
        for i in range(12):
            await ann.chat(channel, f"more {i}", session)
        await ann.next(lambda m: m.get("type") == "error" and m["data"]["code"] == "RATE_LIMITED")
        for extra in ("x", "y"):
            await a.send({"type": "join", "channel": extra})
        await a.next(lambda m: m.get("type") == "error" and m["data"]["code"] == "CHANNEL_LIMIT")
        lobby_only = await Client.connect(stack, key=LOBBY_KEY)
        clients.append(lobby_only)
        await lobby_only.send({"type": "join", "channel": "ops"})
        await lobby_only.next(lambda m: m.get("type") == "error" and m["data"]["code"] == "CHANNEL_NOT_ALLOWED")
        await b.send({"type": "leave", "channel": "lobby"})
        await a.next(lambda m: m.get("type") == "user_left")
        await asyncio.sleep(0.2)

        seen: set[str] = set()
        for c in clients:
            for m in c.received:
                kind = server_kind(m)
                errors = [e.message for e in schema(kind).iter_errors(m)] if not kind.startswith("unknown") else [kind]
                assert not errors, (kind, m, errors)
                seen.add(kind)
        assert seen == SERVER_SENDS
    finally:
        for c in clients:
            await c.close()
        stack.close()
