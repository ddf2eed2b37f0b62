"""An agent that answers from any OpenAI-compatible chat-completion service, streaming the
model's text as it arrives (plain HTTP streaming, no vendor SDK).

    LLM_ENDPOINT=http://127.0.0.1:8080/v1 LLM_API_KEY=... LLM_MODEL=... \\
        python examples/python/openai_agent.py [ws://127.0.0.1:6283] [KEY]
"""

import json
import os
import sys
from collections.abc import AsyncIterator

import aiohttp

from halyx_agent import Agent, Message

url = sys.argv[1] if len(sys.argv) > 1 else "ws://127.0.0.1:6283"
key = sys.argv[2] if len(sys.argv) > 2 else "dev_demo_agentkey"
endpoint = os.environ.get("LLM_ENDPOINT", "http://127.0.0.1:8080/v1").rstrip("/")
model = os.environ.get("LLM_MODEL", "gpt-4o-mini")
api_key = os.environ.get("LLM_API_KEY", "")
agent = Agent(url, key, name=os.environ.get("AGENT_NAME", "Assistant"))


async def complete(turns: list[dict[str, str]]) -> AsyncIterator[str]:
    """The model's answer, delta by delta, from the service's server-sent events."""
    headers = {"Authorization": f"Bearer {api_key}"} if api_key else {}
    body = {"model": model, "messages": turns, "stream": True}
    timeout = aiohttp.ClientTimeout(total=300, sock_read=60)
    async with aiohttp.ClientSession(timeout=timeout) as http:
        async with http.post(f"{endpoint}/chat/completions", json=body, headers=headers) as res:
            if res.status != 200:
                raise RuntimeError(f"the model answered {res.status}: {(await res.text())[:200]}")
            async for line in res.content:
                line = line.strip()
                if not line.startswith(b"data:"):
                    continue
                data = line[5:].strip()
                if data == b"[DONE]":
                    return
                for choice in json.loads(data).get("choices", []):
                    if text := (choice.get("delta") or {}).get("content"):
                        yield text


@agent.on_message
async def answer(msg: Message) -> None:
    turns = [{"role": "system", "content": "You are a helpful assistant."}] + await msg.history()
    async with msg.reply() as r:
        await r.think()
        try:
            async for text in complete(turns):
                await r.write(text)
        except (aiohttp.ClientError, RuntimeError) as e:
            await r.write(f"\n\n(The model is not available: {e})")


if __name__ == "__main__":
    agent.run()
