"""The client against the real engine (on the JACK server the suite runs): a song in batches on one
anchor while other requests arrive, a restart and its re-anchoring, a cancel mid-way, requests
refused before they are sent, error replies, typed messages, timeouts, CURVE keys and a bounced
MIDI file."""
import faulthandler
import os
import struct
import tempfile
import time
import unittest
from typing import Callable, Dict, List, Optional, Tuple, cast

import zmq

from vantorel import (CurveKeys, Engine, EngineError, EngineTimeout, Event, Republished, Request, RequestInvalid,
                      ScheduledString, classify)

HERE = os.path.dirname(os.path.abspath(__file__))
BINARY = os.environ.get("VANTOREL_BINARY", os.path.join(HERE, "..", "..", "..", "build", "bin", "Vantorel"))
CONFIG = {"synths": [{"type": "soundfont", "soundfontPath": "/usr/share/sounds/sf2/TimGM6mb.sf2"}]}

# A run that hangs says where, every thread's stack, and ends well before the suite's limit.
faulthandler.dump_traceback_later(150, exit=True)


def strings(engine: Engine, seconds: float, until: Optional[str] = None) -> Dict[str, ScheduledString]:
    seen: Dict[str, ScheduledString] = {}
    for message in engine.messages(seconds):
        if isinstance(message, ScheduledString):
            seen[message.text] = message
            if message.text == until:
                break
    return seen


def bar(n: int) -> List[Event]:
    return [{"type": "midi", "time": n * 200, "data": [144, 60 + n, 90]},
            {"type": "midi", "time": n * 200 + 150, "data": [128, 60 + n, 0]},
            {"type": "shortString", "time": n * 200, "string": f"bar {n}"}]


class StartedEngine(unittest.TestCase):
    engine: Engine

    @classmethod
    def setUpClass(cls) -> None:
        cls.engine = Engine.start(BINARY, config=CONFIG)

    @classmethod
    def tearDownClass(cls) -> None:
        cls.engine.close()

    def test_a_song_keeps_one_anchor_re_anchors_after_a_restart_and_stops_on_a_cancel(self) -> None:
        engine = self.engine
        song = engine.song(group=7)
        song.send(bar(0))
        for n in range(1, 4):
            engine.midi(data=6569104)                     # other requests between the batches
            song.send(bar(n))
        first = strings(engine, 3.0, until="bar 3")
        for n in range(4):
            self.assertAlmostEqual(first[f"bar {n}"].time, song.anchor + n * 200, delta=0.05)

        restarts = engine.restarts
        engine.restart_audio()
        self.assertEqual(engine.restarts, restarts + 1)
        song.send(bar(10))                                # anchors afresh: its first event lead ms from now
        song.send(bar(11))
        second = strings(engine, 3.0, until="bar 11")
        self.assertAlmostEqual(second["bar 11"].time - second["bar 10"].time, 200, delta=0.05)
        self.assertLess(second["bar 10"].time, 1000, "the clock started again at 0")

        song.send(bar(12) + bar(15))
        strings(engine, 2.0, until="bar 12")
        song.cancel()
        self.assertNotIn("bar 15", strings(engine, 1.0), "nothing of the song after its cancel")

    def test_a_request_that_breaks_the_schema_is_refused_before_it_is_sent(self) -> None:
        cases: List[Tuple[Callable[[], object], str]] = [
                 (lambda: self.engine.set_master_tuning(a=500), "/a"),
                 (lambda: self.engine.request(cast(Request, {"cmd": "version", "a": 442})), "/a"),
                 (lambda: self.engine.schedule(data=[{"type": "midi", "data": [60]}], time=0), "/data/0/data/0"),
                 (lambda: self.engine.schedule_relative(data=[{"type": "gain", "slot": 0, "value": 9}]), "/data/0/value")]
        sent_before = self.engine.echo(members={"n": 1})
        for call, path in cases:
            with self.assertRaises(RequestInvalid) as refused:
                call()
            self.assertEqual(refused.exception.path, path)
        with self.assertRaises(TypeError):
            self.engine.set_master_tuning()  # type: ignore[call-arg]
        self.assertEqual(sent_before, {"cmd": "echo", "n": 1})
        self.assertEqual(self.engine.version(), "2.0.19", "the request socket still alternates")

    def test_an_error_reply_is_raised_with_its_error_param_value_and_details(self) -> None:
        with self.assertRaises(EngineError) as refused:
            self.engine.load_audio_file(path="/no/such/file.wav")
        e = refused.exception
        self.assertEqual((e.error, e.param, e.value, e.details), ("badParam", "path", "/no/such/file.wav", "File does not exist"))
        with self.assertRaises(EngineError) as refused:
            self.engine.unload_audio_file(slot=99)
        self.assertEqual(refused.exception.error, "Bad slot")

    def test_messages_are_typed_the_engines_by_msg_scheduled_strings_and_republished_requests_apart(self) -> None:
        self.engine.publish_json(members={"x": 1.5})
        republished = self.engine.wait_for(lambda m: isinstance(m, Republished), 2.0)
        self.assertEqual(republished, Republished({"cmd": "publishJson", "x": 1.5}))
        self.engine.midi(data=6569104, publish=True)
        midi = self.engine.wait_for_message("midi", 2.0)
        self.assertEqual(midi.get("data"), 6569104)
        self.assertIsInstance(classify({"msg": "xrun!", "time": 1.0, "group": 2}), ScheduledString)
        self.assertEqual(classify({"msg": "recordingStarted", "time": 1.0, "group": 2})["msg"], "recordingStarted")  # type: ignore[index]

    def test_a_wait_that_nothing_answers_ends_with_a_timeout_in_its_time(self) -> None:
        started = time.monotonic()
        with self.assertRaises(EngineTimeout):
            self.engine.wait_for_string("never scheduled", 0.3)
        with self.assertRaises(EngineTimeout):
            Engine.connect(request_port=1, publish_port=2, timeout=0.3)
        self.assertLess(time.monotonic() - started, 3.0)
        with self.assertRaisesRegex(RuntimeError, "exited with code 4"):   # one engine a machine
            Engine.start(BINARY, timeout=5.0)

    def test_a_midi_file_bounces_with_its_tempo_change(self) -> None:
        folder = tempfile.mkdtemp()
        midi_file, wav = os.path.join(folder, "two-tempos.mid"), os.path.join(folder, "two-tempos.wav")
        with open(midi_file, "wb") as f:
            f.write(smf())
        progress: List[float] = []
        self.engine.bounce_midi_file(midi_file, wav, sample_rate=48000, tail=2500, on_progress=progress.append)
        # 480 ticks at 120 bpm, then 480 at 60 bpm: the last note-off at 1500 ms, + 2500 ms of tail.
        frames = (os.path.getsize(wav) - 44) // 4
        self.assertTrue(192000 <= frames < 192000 + 1024, frames)
        self.assertGreaterEqual(len(progress), 1)


class CurveEngine(unittest.TestCase):
    def test_an_engine_that_requires_keys_is_reached_with_the_hosts_key_pair(self) -> None:
        engine_public, engine_secret = zmq.curve_keypair()
        host_public, host_secret = zmq.curve_keypair()
        folder = tempfile.mkdtemp()
        with open(os.path.join(folder, "engine.key"), "wb") as f:
            f.write(engine_secret)
        with open(os.path.join(folder, "engine.pub"), "wb") as f:
            f.write(engine_public)
        with open(os.path.join(folder, "host.key"), "wb") as f:
            f.write(host_secret)
        with open(os.path.join(folder, "host.pub"), "wb") as f:
            f.write(host_public)
        keys = CurveKeys.from_files(os.path.join(folder, "engine.pub"), os.path.join(folder, "host.key"))
        arguments = [f"--secret-key={folder}/engine.key", f"--authorized-keys={folder}"]
        with Engine.start(BINARY, arguments=arguments, keys=keys) as started:
            with self.assertRaises(EngineTimeout):
                Engine.connect(request_port=started.request_port, publish_port=started.publish_port, timeout=0.5)
            with Engine.connect(request_port=started.request_port, publish_port=started.publish_port, keys=keys) as connected:
                self.assertEqual(connected.version(), "2.0.19")


def smf() -> bytes:
    """Two notes, 120 bpm then 60 bpm from tick 480 on (480 ticks a quarter)."""
    track = bytes([0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20,
                   0x00, 0x90, 60, 100, 0x83, 0x60, 0x80, 60, 0,
                   0x00, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40,
                   0x00, 0x90, 62, 100, 0x83, 0x60, 0x80, 62, 0,
                   0x00, 0xFF, 0x2F, 0x00])
    return b"MThd" + struct.pack(">IHHH", 6, 0, 1, 480) + b"MTrk" + struct.pack(">I", len(track)) + track


if __name__ == "__main__":
    unittest.main()
