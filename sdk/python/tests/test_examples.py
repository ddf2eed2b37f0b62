"""The Python examples, run as programs against the real server."""

from __future__ import annotations

import os
import subprocess
import sys

from stack import AGENT_KEY, ROOT, Client, Stack, chats
from test_agent import ask

EXAMPLES = ROOT / "examples/python"


def start(example: str, stack: Stack, env: dict[str, str] | None = None) -> subprocess.Popen[bytes]:
    return subprocess.Popen([sys.executable, str(EXAMPLES / example), stack.url, AGENT_KEY],
                            env={**os.environ, **(env or {})}, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


async def answer_to(stack: Stack, question: str) -> str:
    """What the one agent said to ann's question, once it finished."""
    ann = await Client.connect(stack, token=stack.sign_in("ann"))
    await ann.join()
    # The example joins at its own pace; its "user_joined" in lobby is not ours to see, so ask
    # once it is in ann's channel: the ack comes either way, the answer only from a member.
    for _ in range(100):
        session = await ask(ann, question)
        try:
            done = await ann.next(lambda m: m.get("session_id") == session and m.get("from", "").startswith("agent_")
                                  and m["payload"]["data"].get("status") == "finished", 3)
            break
        except TimeoutError:
            continue
    await ann.close()
    return "".join(d["content"] for d in chats(ann.received, session, done["from"]) if d.get("status") == "reply")


async def test_the_echo_example_streams_back_what_was_said(stack: Stack) -> None:
    p = start("echo_agent.py", stack)
    try:
        assert (await answer_to(stack, "tea please")).strip() == "You said: tea please"
    finally:
        p.terminate()
        assert p.wait(10) == 0, p.stderr.read().decode() if p.stderr else ""


async def test_the_openai_example_streams_the_models_answer() -> None:
    stack = Stack(llm=True)
    p = start("openai_agent.py", stack, {"LLM_ENDPOINT": f"http://127.0.0.1:{stack.llm_port}/v1", "LLM_MODEL": "m"})
    try:
        assert (await answer_to(stack, "summarise")).strip() == "The summary."
    finally:
        p.terminate()
        assert p.wait(10) == 0, p.stderr.read().decode() if p.stderr else ""
        stack.close()
