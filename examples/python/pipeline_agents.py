"""Two agents in one channel with the serial_pipeline strategy: a writer drafts an answer for
the person, and a reviewer, who sees the draft, adds its review.

The channel's configuration sends what the person says to the writer and the reviewer, in
this order (the ids are printed at start):

    moderator:
      enabled: true
      strategy: serial_pipeline
      config:
        participants_order: [agent_<writer>, agent_<reviewer>]

    python examples/python/pipeline_agents.py [ws://127.0.0.1:6283] [WRITER_KEY] [REVIEWER_KEY]
"""

import asyncio
import hashlib
import sys

from halyx_agent import Agent, Message

url = sys.argv[1] if len(sys.argv) > 1 else "ws://127.0.0.1:6283"
writer_key = sys.argv[2] if len(sys.argv) > 2 else "writer_key"
reviewer_key = sys.argv[3] if len(sys.argv) > 3 else "reviewer_key"


def participant_id(key: str) -> str:
    return "agent_" + hashlib.sha256(key.encode()).hexdigest()[:16]


writer_id, reviewer_id = participant_id(writer_key), participant_id(reviewer_key)
writer = Agent(url, writer_key, name="Writer")
reviewer = Agent(url, reviewer_key, name="Reviewer", humans_only=False)


@writer.on_message
async def draft(msg: Message) -> None:
    # The draft goes to the person and to the reviewer.
    async with msg.reply(to=[msg.sender, reviewer_id]) as r:
        for sentence in (f"Here is a first go at “{msg.text}”. ", "It says what was asked, plainly."):
            await r.write(sentence)


@reviewer.on_message
async def review(msg: Message) -> None:
    if msg.sender != writer_id or msg.status != "finished":
        return  # the person's own words are the writer's to answer
    person = [t for t in msg.to if t != reviewer.participant_id]
    async with msg.reply(to=person) as r:
        await r.write(f"Review: {len(msg.text.split())} words in {len(msg.parts)} pieces. ")
        await r.write("Clear enough; consider an example.")


async def main() -> None:
    print(f"writer {writer_id}, reviewer {reviewer_id}")
    await asyncio.gather(writer.serve(), reviewer.serve())


if __name__ == "__main__":
    asyncio.run(main())
