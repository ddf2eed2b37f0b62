"""The agent SDK against the real server: streaming, stops, reconnects, history, errors."""

from __future__ import annotations

import asyncio
import logging

import pytest
from stack import AGENT_KEY, SECOND_KEY, Client, Stack, chats, eventually

from halyx_agent import Agent, HubError, KeyRefused, Message


async def ask(person: Client, text: str, session: str = "") -> str:
    """The person's chat in its own channel; returns the session (new or given)."""
    channel = own_channel(person)
    before = len(person.received)
    await person.chat(channel, text, session)
    if session:
        return session
    ack = await person.next(lambda m: m.get("type") == "message_ack" and person.received.index(m) >= before)
    return ack["session_id"]


def own_channel(person: Client) -> str:
    return next(m["channel"] for m in person.received if m.get("type") == "join")


def text_of(recorded: dict) -> str:
    """A recorded message's text, whether kept as one string or as parts."""
    c = recorded["content"]
    return c if isinstance(c, str) else "".join(p.get("text", "") for p in c)


def finished(received: list[dict], session: str, sender: str) -> bool:
    return any(d.get("status") == "finished" for d in chats(received, session, sender))


async def test_streamed_reply_arrives_in_numbered_pieces_and_is_recorded_whole(stack: Stack, ann: Client, running) -> None:
    agent = Agent(stack.url, AGENT_KEY, name="Echo")

    @agent.on_message
    async def echo(msg: Message) -> None:
        async with msg.reply() as r:
            for word in ("You ", "said: ", msg.text):
                await r.write(word)

    await running.start(agent)
    session = await ask(ann, "hello <there> & you")
    await ann.next(lambda m: m.get("session_id") == session and m.get("payload", {}).get("data", {}).get("status") == "finished")
    pieces = chats(ann.received, session, agent.participant_id)
    assert [(p["status"], p.get("index")) for p in pieces] == [("reply", 0), ("reply", 1), ("reply", 2), ("finished", 3)]
    assert "".join(p["content"] for p in pieces) == "You said: hello <there> & you"
    envelope = next(m for m in ann.received if m.get("from") == agent.participant_id)
    assert envelope["to"] == [ann.received[0]["data"]["participant_id"]]
    assert envelope["from_username"] == "Echo"
    channel = own_channel(ann)
    await eventually(lambda: any(m["role"] == "assistant" for m in stack.recorded(channel, session)), what="the reply recorded")
    reply = [m for m in stack.recorded(channel, session) if m["role"] == "assistant"]
    assert text_of(reply[0]) == "You said: hello <there> & you"


async def test_a_write_larger_than_one_message_is_cut_into_pieces_that_fit(stack: Stack, ann: Client, running) -> None:
    # 100,000 characters, many of them escaped or several bytes long: one message would be
    # over the hub's 32 KiB and close the connection.
    text = ("<&>" * 10000) + ("é漢" * 20000) + ("\n\"" * 15000)
    agent = Agent(stack.url, AGENT_KEY)

    @agent.on_message
    async def long(msg: Message) -> None:
        async with msg.reply() as r:
            await r.write(text)

    await running.start(agent)
    session = await ask(ann, "a long one")
    channel = own_channel(ann)
    await eventually(lambda: any(m["role"] == "assistant" for m in stack.recorded(channel, session)), 15,
                     "the long reply recorded")
    pieces = [p for p in chats(ann.received, session, agent.participant_id) if p["status"] == "reply"]
    assert len(pieces) > 3
    assert [p["index"] for p in pieces] == list(range(len(pieces)))
    reply = next(m for m in stack.recorded(channel, session) if m["role"] == "assistant")
    assert text_of(reply) == text
    assert agent.connected


async def test_a_stop_cancels_the_handler_and_nothing_more_is_sent(stack: Stack, ann: Client, running) -> None:
    agent = Agent(stack.url, AGENT_KEY)
    cancelled = asyncio.Event()

    @agent.on_message
    async def slow(msg: Message) -> None:
        try:
            async with msg.reply() as r:
                await r.write("first piece")
                await asyncio.sleep(30)
                await r.write("never sent")
        except asyncio.CancelledError:
            cancelled.set()
            raise

    await running.start(agent)
    session = await ask(ann, "go on and on")
    await ann.next(lambda m: m.get("from") == agent.participant_id and m.get("session_id") == session)
    channel = own_channel(ann)
    await ann.send({"type": "stop_stream", "channel": channel, "session_id": session,
                    "payload": {"type": "stop_stream", "data": {"reason": "user_requested"}}})
    await asyncio.wait_for(cancelled.wait(), 5)
    await asyncio.sleep(0.5)
    # After the stop only the bare "finished" that gives the session back.
    assert [(p["content"], p["status"]) for p in chats(ann.received, session, agent.participant_id)] == [
        ("first piece", "reply"), ("", "finished")]
    # The hub records what was said up to the stop, and the session is free again.
    await eventually(lambda: any(m["role"] == "assistant" for m in stack.recorded(channel, session)),
                     what="the stopped reply recorded")
    reply = next(m for m in stack.recorded(channel, session) if m["role"] == "assistant")
    assert text_of(reply) == "first piece"
    await ann.chat(channel, "next question", session)
    await asyncio.sleep(0.3)
    assert not any(m.get("type") == "message_hold" for m in ann.received)


async def test_the_agent_reconnects_after_the_server_restarts(stack: Stack, running) -> None:
    agent = Agent(stack.url, AGENT_KEY)

    @agent.on_message
    async def echo(msg: Message) -> None:
        async with msg.reply() as r:
            await r.write("echo " + msg.text)

    await running.start(agent)
    stack.stop_hub()
    await eventually(lambda: not agent.connected, what="the agent noticing the server is gone")
    await asyncio.sleep(1.0)  # a few refused attempts
    stack.start_hub()
    await agent.wait_ready(15)
    person = await Client.connect(stack, token=stack.sign_in("ann"))
    await person.join()
    session = await ask(person, "are you back")
    await person.next(lambda m: m.get("session_id") == session and m.get("from") == agent.participant_id
                      and m["payload"]["data"].get("status") == "finished")
    assert chats(person.received, session, agent.participant_id)[0]["content"] == "echo are you back"
    await person.close()


async def test_history_holds_the_earlier_turns_and_the_message_being_answered(stack: Stack, ann: Client, running) -> None:
    agent = Agent(stack.url, AGENT_KEY)
    seen: list[list[dict[str, str]]] = []

    @agent.on_message
    async def remember(msg: Message) -> None:
        seen.append(await msg.history())
        async with msg.reply() as r:
            await r.write(f"answer {len(seen)}")

    await running.start(agent)
    session = await ask(ann, "first question")
    await ann.next(lambda m: m.get("session_id") == session and m.get("payload", {}).get("data", {}).get("status") == "finished")
    channel = own_channel(ann)
    await eventually(lambda: any(m["role"] == "assistant" for m in stack.recorded(channel, session)), what="answer 1 recorded")
    await ask(ann, "second question", session)
    await eventually(lambda: len(seen) == 2, what="the second message handled")
    assert seen[0] == [{"role": "user", "content": "first question"}]
    assert seen[1] == [{"role": "user", "content": "first question"}, {"role": "assistant", "content": "answer 1"},
                       {"role": "user", "content": "second question"}]


async def test_two_agents_in_a_serial_pipeline_writer_then_reviewer(running) -> None:
    from stack import agent_id
    writer_id, reviewer_id = agent_id(AGENT_KEY), agent_id(SECOND_KEY)
    stack = Stack("secretary:\n  enabled: true\nmoderator:\n  enabled: true\n  strategy: serial_pipeline\n"
                  f"  config:\n    participants_order: [{writer_id}, {reviewer_id}]\n")
    try:
        writer = Agent(stack.url, AGENT_KEY, name="Writer")
        reviewer = Agent(stack.url, SECOND_KEY, name="Reviewer", humans_only=False)
        reviewed: list[Message] = []

        @writer.on_message
        async def write(msg: Message) -> None:
            async with msg.reply(to=[msg.sender, reviewer_id]) as r:
                await r.write("Draft: ")
                await r.write(msg.text.upper())

        @reviewer.on_message
        async def review(msg: Message) -> None:
            if msg.sender != writer_id or msg.status != "finished":
                return
            reviewed.append(msg)
            async with msg.reply(to=[t for t in msg.to if t != reviewer.participant_id]) as r:
                await r.write(f"Review: {len(msg.text)} characters, fine.")

        await running.start(writer)
        await running.start(reviewer)
        person = await Client.connect(stack, token=stack.sign_in("ann"))
        await person.join()
        session = await ask(person, "a poem")
        await person.next(lambda m: m.get("from") == reviewer_id and m["payload"]["data"].get("status") == "finished")
        assert reviewed[0].text == "Draft: A POEM" and reviewed[0].parts == ["Draft: ", "A POEM"]
        said = lambda who: "".join(d["content"] for d in chats(person.received, session, who))  # noqa: E731
        assert said(writer_id) == "Draft: A POEM"
        assert said(reviewer_id) == "Review: 13 characters, fine."
        channel = own_channel(person)
        await eventually(lambda: len([m for m in stack.recorded(channel, session) if m["role"] == "assistant"]) == 2,
                         what="both replies recorded")
        await person.close()
        await running.stop()
    finally:
        stack.close()


async def test_a_wrong_key_ends_run_with_a_clear_error(stack: Stack) -> None:
    agent = Agent(stack.url, "not-a-key")
    with pytest.raises(KeyRefused, match="refused the key"):
        await asyncio.wait_for(agent.serve(), 5)


async def test_a_fast_reply_stays_under_the_rate_window_and_loses_no_piece(stack: Stack, ann: Client, running) -> None:
    # More pieces than the hub takes from one agent in one channel in 10 s.
    agent = Agent(stack.url, AGENT_KEY)
    errors: list[HubError] = []
    agent.on_error(lambda e: _append(errors, e))

    @agent.on_message
    async def many(msg: Message) -> None:
        async with msg.reply() as r:
            for i in range(1100):
                await r.write(f"{i} ")

    await running.start(agent)
    session = await ask(ann, "count")
    channel = own_channel(ann)
    await eventually(lambda: any(m["role"] == "assistant" for m in stack.recorded(channel, session)), 30,
                     "the long count recorded")
    reply = next(m for m in stack.recorded(channel, session) if m["role"] == "assistant")
    assert text_of(reply) == "".join(f"{i} " for i in range(1100))
    assert errors == []


async def _append(into: list, value: object) -> None:
    into.append(value)


async def test_errors_and_holds_reach_their_handlers() -> None:
    stack = Stack(limits="limits:\n  agent_joins: 1\n")
    try:
        greedy = Agent(stack.url, AGENT_KEY, channels=["one", "two"])
        errors: list[HubError] = []
        greedy.on_error(lambda e: _append(errors, e))
        task = asyncio.ensure_future(greedy.serve())
        await eventually(lambda: bool(errors), what="the channel limit error")
        assert errors[0].code == "CHANNEL_LIMIT" and errors[0].retry_after is None
        greedy.stop()
        await asyncio.wait_for(task, 10)
    finally:
        stack.close()


async def test_a_message_while_another_agent_holds_the_session_is_a_hold(stack: Stack, ann: Client, running) -> None:
    holder = Agent(stack.url, AGENT_KEY)
    release = asyncio.Event()

    @holder.on_message
    async def hold_floor(msg: Message) -> None:
        async with msg.reply() as r:
            await r.write("I have the floor")
            await release.wait()

    other = Agent(stack.url, SECOND_KEY)
    holds = []
    other.on_hold(lambda h: _append(holds, h))
    got: list[Message] = []
    other.on_message(lambda m: _append(got, m))
    await running.start(holder)
    await running.start(other)
    session = await ask(ann, "who answers")
    await ann.next(lambda m: m.get("from") == holder.participant_id)
    await eventually(lambda: bool(got), what="the second agent seeing the question")
    async with got[0].reply() as r:
        await r.write("me too")
    await eventually(lambda: bool(holds), what="the hold notice")
    release.set()
    assert not chats(ann.received, session, other.participant_id)


async def test_too_many_connections_backs_off_instead_of_spinning(caplog) -> None:
    stack = Stack(limits="limits:\n  connections_per_agent_key: 1\n")
    try:
        hog = await Client.connect(stack, key=AGENT_KEY)
        await hog.join()
        agent = Agent(stack.url, AGENT_KEY)
        caplog.set_level(logging.WARNING, logger="halyx_agent")
        task = asyncio.ensure_future(agent.serve())
        await asyncio.sleep(3.5)
        refused = [r for r in caplog.records if "too many connections" in r.getMessage()]
        assert len(refused) == 1
        await hog.close()
        await agent.wait_ready(10)
        agent.stop()
        await asyncio.wait_for(task, 10)
    finally:
        stack.close()
