"""An agent that answers every person with what they said, streamed word by word.

    python examples/python/echo_agent.py [ws://127.0.0.1:6283] [KEY]
"""

import asyncio
import sys

from halyx_agent import Agent, Message

url = sys.argv[1] if len(sys.argv) > 1 else "ws://127.0.0.1:6283"
key = sys.argv[2] if len(sys.argv) > 2 else "dev_demo_agentkey"
agent = Agent(url, key, name="Echo")


@agent.on_message
async def echo(msg: Message) -> None:
    async with msg.reply() as r:
        await r.think()
        for word in f"You said: {msg.text}".split(" "):
            await r.write(word + " ")
            await asyncio.sleep(0.05)


if __name__ == "__main__":
    agent.run()
