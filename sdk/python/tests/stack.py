"""What the SDK tests run against: the real server and the dev user service (and, when asked,
the fake chat-completion service), each started in a temporary directory on free loopback
ports; and a person's raw WebSocket connection that records everything it receives."""

from __future__ import annotations

import asyncio
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.parse
import urllib.request
from pathlib import Path
from typing import Any, Callable

import websockets

ROOT = Path(__file__).resolve().parents[3]
HALYX = os.environ.get("HALYX_BINARY", str(ROOT / "build/debug/halyx"))
DEV_UMS = os.environ.get("HALYX_DEV_UMS_BINARY", str(ROOT / "build/debug/halyx-dev-ums"))
FAKE_LLM = os.environ.get("HALYX_FAKE_LLM_BINARY", str(ROOT / "build/debug/halyx-fake-llm"))

AGENT_KEY = "sdk-agent-key"
SECOND_KEY = "sdk-second-key"
# A key that may join #lobby only.
LOBBY_KEY = "sdk-lobby-key"
DEFAULT_CHANNEL = "secretary:\n  enabled: true\n  compression_threshold: 100000\nmoderator:\n  enabled: true\n  strategy: direct\n"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class NotListening(RuntimeError):
    """The process ended before it listened: its port was taken meanwhile, say."""


def listens(pid: int, port: int) -> bool:
    """Whether the process itself holds the listening socket of the port (not another test's
    server that took the port after it was chosen)."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = Path(table).read_text().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if int(fields[1].rsplit(":", 1)[1], 16) == port and fields[3] == "0A":
                inodes.add(f"socket:[{fields[9]}]")
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return False
    for fd in fds:
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") in inodes:
                return True
        except OSError:
            continue
    return False


def wait_for_port(port: int, proc: subprocess.Popen[bytes], what: str) -> None:
    for _ in range(300):
        if proc.poll() is not None:
            raise NotListening(f"{what} exited with {proc.returncode}")
        if listens(proc.pid, port):
            return
        time.sleep(0.05)
    raise RuntimeError(f"{what} does not listen on {port}")


def agent_id(key: str) -> str:
    import hashlib
    return "agent_" + hashlib.sha256(key.encode()).hexdigest()[:16]


class Stack:
    """The server with the dev user service behind it (users ann and bob, password "pw")."""

    def __init__(self, channel_yaml: str = DEFAULT_CHANNEL, limits: str = "", llm: bool = False) -> None:
        self.dir = Path(tempfile.mkdtemp(prefix="halyx-sdk-"))
        self._procs: list[subprocess.Popen[bytes]] = []
        for login in ("ann", "bob"):
            subprocess.run([DEV_UMS, "-u", "users.yaml", "add-user", "--login", login, "--password", "pw"],
                           cwd=self.dir, check=True, stdout=subprocess.DEVNULL)
        self.ums_port = free_port()
        self._start([DEV_UMS, "-u", "users.yaml", "serve", "-p", str(self.ums_port)], self.ums_port, "the dev user service")
        (self.dir / "channels").mkdir()
        if llm:
            self.llm_port = free_port()
            self._start([FAKE_LLM, "-p", str(self.llm_port), "--reply", "The summary."], self.llm_port,
                        "the fake chat-completion service")
            channel_yaml = channel_yaml.replace("LLM_ENDPOINT", f"http://127.0.0.1:{self.llm_port}/v1")
        (self.dir / "channels/default.yaml").write_text(channel_yaml)
        self.hub: subprocess.Popen[bytes] | None = None
        # A port chosen free may be taken by another test's server before the hub binds it: the
        # hub then exits, and is started again on another port. Restarts keep the port.
        for attempt in range(5):
            self.port = free_port()
            self.url = f"ws://127.0.0.1:{self.port}"
            (self.dir / "halyx.yaml").write_text(
                f"port: {self.port}\nums: http://127.0.0.1:{self.ums_port}\n"
                f"api_keys: [{AGENT_KEY}, {SECOND_KEY}, {{key: {LOBBY_KEY}, channels: [lobby]}}]\n"
                f"name: \"\"\nchannel_config_dir: channels\nlogging:\n  path: logs\n{limits}")
            try:
                self.start_hub()
                break
            except NotListening:
                if attempt == 4:
                    raise

    def _start(self, args: list[str], port: int, what: str) -> subprocess.Popen[bytes]:
        p = subprocess.Popen(args, cwd=self.dir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self._procs.append(p)
        wait_for_port(port, p, what)
        return p

    def start_hub(self) -> None:
        self.hub = self._start([HALYX, "-c", "halyx.yaml"], self.port, "the server")

    def stop_hub(self) -> None:
        assert self.hub is not None
        self.hub.terminate()
        self.hub.wait(15)
        self._procs.remove(self.hub)
        self.hub = None

    def close(self) -> None:
        for p in reversed(self._procs):
            if p.poll() is None:
                p.terminate()
        for p in self._procs:
            try:
                p.wait(15)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(self.dir, ignore_errors=True)

    def sign_in(self, login: str) -> str:
        body = urllib.parse.urlencode({"realm": "halyx", "login": login, "password": "pw"}).encode()
        with urllib.request.urlopen(f"http://127.0.0.1:{self.ums_port}/api/um/login", body, timeout=10) as res:
            return json.loads(res.read())["data"]["token"]

    def session_file(self, channel: str, session: str) -> Path:
        return self.dir / "data/messages" / channel / f"{session}.json"

    def recorded(self, channel: str, session: str) -> list[dict[str, Any]]:
        """The session file's messages, [] while there is none."""
        f = self.session_file(channel, session)
        if not f.exists():
            return []
        # Read as the server reads it: the first JSON document. An append in progress may have put
        # bytes past its end that are not yet joined to it.
        document, _ = json.JSONDecoder().raw_decode(f.read_text())
        return document.get("messages") or []


class Client:
    """A raw WebSocket connection (a person's, with a token, or an agent's, with a key) that keeps
    every message it receives."""

    def __init__(self, ws: Any) -> None:
        self.ws = ws
        self.received: list[dict[str, Any]] = []
        self._changed = asyncio.Condition()
        self._reader = asyncio.ensure_future(self._read())

    @classmethod
    async def connect(cls, stack: Stack, *, token: str = "", key: str = "") -> Client:
        query = f"t={urllib.parse.quote(token)}" if token else f"api_key={urllib.parse.quote(key)}"
        ws = await websockets.connect(f"{stack.url}/ws?{query}", open_timeout=10)
        return cls(ws)

    async def _read(self) -> None:
        try:
            async for raw in self.ws:
                async with self._changed:
                    self.received.append(json.loads(raw))
                    self._changed.notify_all()
        except websockets.exceptions.ConnectionClosed:
            pass

    async def send(self, message: dict[str, Any]) -> None:
        await self.ws.send(json.dumps(message))

    async def next(self, test: Callable[[dict[str, Any]], bool], timeout: float = 10.0) -> dict[str, Any]:
        """The first message received (already or to come) for which ``test`` holds."""
        async def find() -> dict[str, Any]:
            async with self._changed:
                while True:
                    for m in self.received:
                        if test(m):
                            return m
                    await self._changed.wait()
        return await asyncio.wait_for(find(), timeout)

    async def join(self, channel: str = "lobby") -> dict[str, Any]:
        await self.next(lambda m: m.get("type") == "connected")
        await self.send({"type": "join", "channel": channel})
        return await self.next(lambda m: m.get("type") == "join")

    async def chat(self, channel: str, text: str, session: str = "") -> None:
        m: dict[str, Any] = {"channel": channel, "to": [],
                             "payload": {"type": "chat", "data": {"role": "user", "content": text}}}
        if session:
            m["session_id"] = session
        await self.send(m)

    async def close(self) -> None:
        await self.ws.close()
        await self._reader


def chats(received: list[dict[str, Any]], session: str, sender: str) -> list[dict[str, Any]]:
    """The chat data a client received from ``sender`` in ``session``, in order."""
    return [m["payload"]["data"] for m in received
            if isinstance(m.get("payload"), dict) and m["payload"].get("type") == "chat"
            and m.get("session_id") == session and m.get("from") == sender]


async def eventually(test: Callable[[], bool], timeout: float = 10.0, what: str = "the condition") -> None:
    deadline = time.monotonic() + timeout
    while not test():
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} did not come true within {timeout} s")
        await asyncio.sleep(0.02)
