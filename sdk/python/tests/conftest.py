from __future__ import annotations

import asyncio
import sys
from collections.abc import AsyncIterator, Iterator
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

from stack import Client, Stack  # noqa: E402

from halyx_agent import Agent  # noqa: E402


@pytest.fixture
def stack() -> Iterator[Stack]:
    s = Stack()
    yield s
    s.close()


@pytest.fixture
async def ann(stack: Stack) -> AsyncIterator[Client]:
    c = await Client.connect(stack, token=stack.sign_in("ann"))
    await c.join()
    yield c
    await c.close()


class Running:
    """Agents serving in the background for one test; stopped (and their errors raised) at its end."""

    def __init__(self) -> None:
        self.tasks: list[tuple[Agent, asyncio.Task[None]]] = []

    async def start(self, agent: Agent) -> Agent:
        task = asyncio.ensure_future(agent.serve())
        self.tasks.append((agent, task))
        await agent.wait_ready()
        return agent

    async def stop(self) -> None:
        for agent, task in self.tasks:
            agent.stop()
        for agent, task in self.tasks:
            await asyncio.wait_for(task, 10)


@pytest.fixture
async def running() -> AsyncIterator[Running]:
    r = Running()
    yield r
    await r.stop()
