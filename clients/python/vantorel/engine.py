"""A Vantorel engine seen from its host: requests with typed results, published messages as
typed objects, and the patterns a host needs (a song on one anchor, re-anchoring after the
device restarts, bouncing a MIDI file)."""
from __future__ import annotations

import collections
import json
import os
import socket
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass
from typing import IO, Callable, Deque, Dict, Iterator, List, Mapping, Optional, Sequence, TypeGuard, Union, cast

import zmq

from . import midifile
from .protocol import ENGINE_MESSAGE_NAMES, Commands, EngineMessage, Event, JsonValue, Request
from .validation import check_request

#: Commands after whose reply the device may have been opened again: the clock starts at 0.
DEVICE_COMMANDS = frozenset({"restartAudio", "setAudioSettings", "setDevices", "setAudioHost"})


class EngineError(Exception):
    """An error reply (or a device operation's refusal): the engine did nothing."""

    def __init__(self, reply: Mapping[str, JsonValue]) -> None:
        self.reply: Dict[str, JsonValue] = dict(reply)
        self.error = str(reply.get("error", ""))
        param, details = reply.get("param"), reply.get("details")
        self.param: Optional[str] = param if isinstance(param, str) else None
        self.value: JsonValue = reply.get("value")
        self.details: Optional[str] = details if isinstance(details, str) else None
        super().__init__(json.dumps(self.reply))


class EngineTimeout(TimeoutError):
    """No reply, no such message, or no engine within the time given."""


@dataclass(frozen=True)
class ScheduledString:
    """A string the host scheduled, published at the exact engine time of its sample."""
    text: str
    time: float
    group: int


@dataclass(frozen=True)
class Republished:
    """What publishJson republished: the request, as echo writes it."""
    request: Dict[str, JsonValue]


#: A published message: one of the engine's own (a TypedDict told apart by msg), or the host's.
Message = Union[EngineMessage, ScheduledString, Republished]


def is_engine_message(message: Message) -> TypeGuard[EngineMessage]:
    """True for the engine's own messages, which are then told apart by msg."""
    return not isinstance(message, (ScheduledString, Republished))


def classify(message: Dict[str, JsonValue]) -> Message:
    """An engine message by the list of its names; any other msg is a scheduled string."""
    kind = message.get("msg")
    if not isinstance(kind, str):
        return Republished(message)
    if kind in ENGINE_MESSAGE_NAMES:
        return cast(EngineMessage, message)
    moment, group = message.get("time"), message.get("group")
    return ScheduledString(kind, float(moment) if isinstance(moment, (int, float)) else 0.0,
                           group if isinstance(group, int) else 0)


@dataclass(frozen=True)
class CurveKeys:
    """The engine's public key and the host's key pair, Z85 text as vantorel-cli keygen writes them."""
    server_public: str
    client_public: str
    client_secret: str

    @staticmethod
    def from_files(server_public_file: str, client_secret_file: str) -> "CurveKeys":
        with open(server_public_file, encoding="ascii") as f:
            server = f.read().strip()
        with open(client_secret_file, encoding="ascii") as f:
            secret = f.read().strip()
        return CurveKeys(server, zmq.curve_public(secret.encode()).decode(), secret)


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


class Engine(Commands):
    """A connection to an engine: Engine.start spawns one, Engine.connect reaches a running one.
    Every request waits at most its timeout (request_timeout unless the call gives one)."""

    def __init__(self, host: str, request_port: int, publish_port: int, *, keys: Optional[CurveKeys] = None,
                 request_timeout: float = 5.0, process: Optional[subprocess.Popen[bytes]] = None,
                 output: Optional[IO[bytes]] = None) -> None:
        self.request_timeout = request_timeout
        self.request_port, self.publish_port = request_port, publish_port
        self._process, self._output = process, output
        self._context = zmq.Context()
        self._keys = keys
        self._requests = self._socket(zmq.REQ)
        # A request that timed out leaves the socket able to send the next; a late reply is dropped.
        self._requests.setsockopt(zmq.REQ_RELAXED, 1)
        self._requests.setsockopt(zmq.REQ_CORRELATE, 1)
        self._requests.connect(f"tcp://{host}:{request_port}")
        self._request_lock = threading.Lock()
        self._arrived: Deque[Message] = collections.deque(maxlen=10000)
        self._arrival = threading.Condition()
        self._callbacks: List[Callable[[Message], None]] = []
        self._restarts = 0
        self._starting_up, self._started = threading.Event(), threading.Event()
        self._stop = threading.Event()
        subscriber = self._socket(zmq.SUB)
        subscriber.setsockopt(zmq.SUBSCRIBE, b"")
        subscriber.connect(f"tcp://{host}:{publish_port}")
        self._listener = threading.Thread(target=self._listen, args=(subscriber,), name="vantorel messages", daemon=True)
        self._listener.start()

    # ---------------------------------------------------------------------------------
    @classmethod
    def start(cls, binary: str = "Vantorel", *, config: Optional[Mapping[str, object]] = None,
              arguments: Sequence[str] = (), invisible: bool = True, timeout: float = 20.0,
              request_timeout: float = 5.0, environment: Optional[Mapping[str, str]] = None,
              keys: Optional[CurveKeys] = None) -> "Engine":
        """Spawns the engine on ports of its own, tied to this process (-f), and returns once it
        serves requests; close() quits it."""
        publish_port, request_port = free_port(), free_port()
        command = [binary, "-p", str(publish_port), "-r", str(request_port), "-f", str(os.getpid())]
        if invisible:
            command.append("-i")
        if config is not None:
            command += ["-c", json.dumps(config)]
        command += list(arguments)
        output = tempfile.TemporaryFile()
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT,
                                   env=dict(os.environ, **(environment or {})))
        engine = cls("127.0.0.1", request_port, publish_port, keys=keys, request_timeout=request_timeout,
                     process=process, output=output)
        engine._starting_up.set()
        try:
            engine._wait_until_serving(timeout)
            # The device status published at start-up comes before "started": no restart.
            engine._started.wait(0.5)
            engine._starting_up.clear()
        except BaseException:
            engine.close()
            raise
        return engine

    @classmethod
    def connect(cls, host: str = "127.0.0.1", request_port: int = 5562, publish_port: int = 5561, *,
                keys: Optional[CurveKeys] = None, timeout: float = 10.0, request_timeout: float = 5.0) -> "Engine":
        """Reaches a running engine and returns once it serves requests; close() leaves it running."""
        engine = cls(host, request_port, publish_port, keys=keys, request_timeout=request_timeout)
        try:
            engine._wait_until_serving(timeout)
        except BaseException:
            engine.close()
            raise
        return engine

    def _socket(self, kind: int) -> zmq.Socket[bytes]:
        created: zmq.Socket[bytes] = self._context.socket(kind)
        created.setsockopt(zmq.LINGER, 0)
        if self._keys is not None:
            created.curve_serverkey = self._keys.server_public.encode()
            created.curve_publickey = self._keys.client_public.encode()
            created.curve_secretkey = self._keys.client_secret.encode()
        return created

    def _wait_until_serving(self, timeout: float) -> None:
        # The first request that is not "discarded" is served: started alone is not enough.
        deadline = time.monotonic() + timeout
        while True:
            if self._process is not None and self._process.poll() is not None:
                raise RuntimeError(f"the engine exited with code {self._process.returncode}: {self._output_tail()}")
            try:
                self._call({"cmd": "version"}, min(1.0, max(0.01, deadline - time.monotonic())))
                return
            except EngineTimeout:
                if time.monotonic() >= deadline:
                    raise EngineTimeout(f"no engine serving on port {self.request_port} within {timeout} s") from None

    def _output_tail(self) -> str:
        if self._output is None:
            return ""
        self._output.seek(0)
        return self._output.read().decode(errors="replace")[-2000:]

    # ---------------------------------------------------------------------------------
    def request(self, request: Request, timeout: Optional[float] = None) -> Dict[str, JsonValue]:
        """Sends any request and returns its success reply (EngineError for an error reply)."""
        return self._call(request, timeout)

    def _call(self, request: Mapping[str, object], timeout: Optional[float]) -> Dict[str, JsonValue]:
        check_request(request)
        text = json.dumps(request, allow_nan=False, separators=(",", ":"))
        deadline = time.monotonic() + (self.request_timeout if timeout is None else timeout)
        with self._request_lock:
            while True:
                self._send(text, deadline, request.get("cmd"))
                reply = self._receive(deadline, request.get("cmd"))
                if reply.get("result") != "discarded":
                    break
                time.sleep(0.005)   # start-up: not executed, send it again
        result = reply.get("result")
        if result == "error":
            raise EngineError(reply)
        if isinstance(result, dict) and result.get("result") == "error":
            raise EngineError(result)
        if request.get("cmd") in DEVICE_COMMANDS:
            self._restarts += 1
        return reply

    def _send(self, text: str, deadline: float, command: object) -> None:
        # With no engine to take it (none there, or a refused CURVE handshake) a send waits too;
        # the peer may also go between the poll and the send, so the send itself never waits.
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not self._requests.poll(int(remaining * 1000) + 1, zmq.POLLOUT):
                raise EngineTimeout(f"{command} could not be sent within the timeout")
            try:
                self._requests.send_string(text, zmq.NOBLOCK)
                return
            except zmq.Again:
                continue

    def _receive(self, deadline: float, command: object) -> Dict[str, JsonValue]:
        remaining = deadline - time.monotonic()
        if remaining <= 0 or not self._requests.poll(int(remaining * 1000) + 1):
            raise EngineTimeout(f"no reply to {command} within the timeout")
        reply = json.loads(self._requests.recv_string())
        if not isinstance(reply, dict):
            raise EngineError({"result": "error", "error": f"not a reply: {reply!r}"})
        return reply

    # ---------------------------------------------------------------------------------
    def _listen(self, subscriber: zmq.Socket[bytes]) -> None:
        try:
            while not self._stop.is_set():
                if not subscriber.poll(50):
                    continue
                parsed = json.loads(subscriber.recv_string())
                if isinstance(parsed, dict):
                    self._arrive(classify(parsed))
        finally:
            subscriber.close()

    def _arrive(self, message: Message) -> None:
        if is_engine_message(message) and message["msg"] == "started":
            self._started.set()
            self._starting_up.clear()
        if is_engine_message(message) and message["msg"] == "audioStatusChange":
            if message["devices"]["currentSampleRate"] > 0 and not self._starting_up.is_set():
                self._restarts += 1
        with self._arrival:
            self._arrived.append(message)
            self._arrival.notify_all()
        for callback in list(self._callbacks):
            callback(message)

    @property
    def restarts(self) -> int:
        """How often the clock may have started again at 0 (a device command's reply, an
        audioStatusChange with a rate): what was scheduled before is gone, times are new."""
        return self._restarts

    def on_message(self, callback: Callable[[Message], None]) -> Callable[[], None]:
        """Calls back with every published message (on the listening thread); returns the undo."""
        self._callbacks.append(callback)
        return lambda: self._callbacks.remove(callback)

    def next_message(self, timeout: float) -> Message:
        """The oldest message not yet taken, waiting at most timeout seconds."""
        deadline = time.monotonic() + timeout
        with self._arrival:
            while not self._arrived:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise EngineTimeout(f"no published message within {timeout} s")
                self._arrival.wait(remaining)
            return self._arrived.popleft()

    def messages(self, timeout: Optional[float] = None) -> Iterator[Message]:
        """Every message as it comes, for timeout seconds in all (None: without end)."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            remaining = 3600.0 if deadline is None else deadline - time.monotonic()
            if remaining <= 0:
                return
            try:
                yield self.next_message(remaining)
            except EngineTimeout:
                if deadline is not None:
                    return

    def wait_for(self, predicate: Callable[[Message], bool], timeout: float) -> Message:
        """Takes messages until one fits; EngineTimeout when none does in time."""
        for message in self.messages(timeout):
            if predicate(message):
                return message
        raise EngineTimeout(f"no such message within {timeout} s")

    def wait_for_message(self, name: str, timeout: float) -> EngineMessage:
        """The next engine message with this msg."""
        found = self.wait_for(lambda m: is_engine_message(m) and m["msg"] == name, timeout)
        return cast(EngineMessage, found)

    def wait_for_string(self, text: str, timeout: float) -> ScheduledString:
        """The next scheduled string with this text."""
        found = self.wait_for(lambda m: isinstance(m, ScheduledString) and m.text == text, timeout)
        return cast(ScheduledString, found)

    # ---------------------------------------------------------------------------------
    def song(self, group: int, lead: float = 250.0) -> "Song":
        """Batches of one song on one anchor (see Song)."""
        return Song(self, group, lead)

    def bounce_midi_file(self, midi_path: str, wav_path: str, *, sample_rate: float = 44100, tail: float = 2000.0,
                         synth: int = 0, audio_files: Optional[Mapping[int, str]] = None,
                         on_progress: Optional[Callable[[float], None]] = None, timeout: Optional[float] = None) -> None:
        """Renders a standard MIDI file (and audio files from slot 0 on) into a WAV file, tail ms
        after its last event; on_progress gets each rendering message's progress."""
        events: List[Event] = list(midifile.read_events(midi_path, synth))
        length = max(100.0, max((float(e.get("time", 0)) for e in events), default=0.0) + tail)
        undo = None
        if on_progress is not None:
            report = on_progress

            def progress(message: Message) -> None:
                if is_engine_message(message) and message["msg"] == "rendering":
                    report(message["progress"])
            undo = self.on_message(progress)
        try:
            self.bounce(path=os.path.abspath(wav_path), length=min(length, 1200000.0), sample_rate=sample_rate, data=events,
                        audio_files={str(slot): path for slot, path in (audio_files or {}).items()},
                        timeout=timeout if timeout is not None else max(30.0, length / 1000.0))
        finally:
            if undo is not None:
                undo()

    # ---------------------------------------------------------------------------------
    def close(self, timeout: float = 5.0) -> None:
        """Quits the engine this object started (a connected one keeps running) and lets go of it."""
        if self._process is not None and self._process.poll() is None:
            try:
                self.quit(timeout=min(timeout, 2.0))
                self._process.wait(timeout)
            except (EngineError, EngineTimeout, subprocess.TimeoutExpired):
                self._process.kill()
                self._process.wait()
        self._stop.set()
        if self._listener.is_alive() and self._listener is not threading.current_thread():
            self._listener.join()
        self._requests.close()
        self._context.term()
        if self._output is not None:
            self._output.close()

    def __enter__(self) -> "Engine":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


class Song:
    """The batches of one song placed on one anchor, so that every event keeps its place on the
    engine clock: the first batch goes with scheduleRelative lead ms ahead, the later ones with
    schedule on the same anchor. Event times count from the song's start. When the clock may
    have started again (a restart, Engine.restarts), the next batch anchors afresh: its first
    event lead ms from then, the batches after it on that new anchor."""

    def __init__(self, engine: Engine, group: int, lead: float = 250.0) -> None:
        self.engine, self.group, self.lead = engine, group, lead
        self._anchor: Optional[float] = None
        self._restarts = engine.restarts

    @property
    def anchor(self) -> float:
        """The engine time of the song's start (time 0)."""
        if self._anchor is None:
            raise RuntimeError("the song has no anchor before its first batch")
        return self._anchor

    def send(self, events: Sequence[Event], timeout: Optional[float] = None) -> None:
        batch: List[Event] = [cast(Event, dict(e, group=e.get("group", self.group))) for e in events]
        if self._anchor is not None and self.engine.restarts == self._restarts:
            # schedule takes no negative time: an anchor before the clock's 0 moves into the events.
            base = max(self._anchor, 0.0)
            placed: List[Event] = [cast(Event, dict(e, time=max(0.0, float(e.get("time", 0)) + self._anchor - base)))
                                   for e in batch]
            self.engine.schedule(data=placed, time=base, timeout=timeout)
            return
        self._restarts = self.engine.restarts
        first = min((float(e.get("time", 0)) for e in batch), default=0.0)
        shifted: List[Event] = [cast(Event, dict(e, time=float(e.get("time", 0)) - first)) for e in batch]
        now = self.engine.schedule_relative(data=shifted, time=self.lead, timeout=timeout)["time"]
        self._anchor = now + self.lead - first

    def cancel(self, timeout: Optional[float] = None) -> None:
        """Stops the song: its pending events and the notes they started."""
        self.engine.cancel_group(group=self.group, timeout=timeout)
