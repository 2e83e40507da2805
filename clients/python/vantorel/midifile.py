"""Standard MIDI files (format 0 or 1) read as midi events: every channel message at its time in
ms, tempo changes of every track honoured."""
from __future__ import annotations

import struct
from typing import Callable, List, Tuple

from .protocol import MidiEvent


def read_events(path: str, synth: int = 0, group: int = 0) -> List[MidiEvent]:
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"MThd":
        raise ValueError(f"{path} is not a standard MIDI file")
    header_length, = struct.unpack(">I", data[4:8])
    file_format, tracks, division = struct.unpack(">HHh", data[8:14])
    if file_format > 1:
        raise ValueError(f"{path}: format {file_format} is not read (only 0 and 1)")
    messages: List[Tuple[int, int, int]] = []   # tick, order, packed message
    tempos: List[Tuple[int, int]] = []          # tick, microseconds per quarter note
    position = 8 + header_length
    for _ in range(tracks):
        if data[position:position + 4] != b"MTrk":
            raise ValueError(f"{path}: a track is missing")
        length, = struct.unpack(">I", data[position + 4:position + 8])
        _read_track(data[position + 8:position + 8 + length], messages, tempos)
        position += 8 + length
    messages.sort()
    tempos.sort()
    to_ms = _clock(division, tempos)
    return [{"type": "midi", "time": round(to_ms(tick), 6), "data": packed, "synth": synth, "group": group}
            for tick, _, packed in messages]


def _read_track(track: bytes, messages: List[Tuple[int, int, int]], tempos: List[Tuple[int, int]]) -> None:
    tick, at, status = 0, 0, 0
    while at < len(track):
        delta, at = _variable(track, at)
        tick += delta
        if track[at] & 0x80:
            status, at = track[at], at + 1
        if status == 0xFF:
            kind = track[at]
            length, at = _variable(track, at + 1)
            if kind == 0x51 and length == 3:
                tempos.append((tick, int.from_bytes(track[at:at + 3], "big")))
            at += length
            if kind == 0x2F:
                return
        elif status in (0xF0, 0xF7):
            length, at = _variable(track, at)
            at += length
        else:
            size = 1 if status & 0xF0 in (0xC0, 0xD0) else 2
            body = track[at:at + size]
            at += size
            packed = status | body[0] << 8 | (body[1] << 16 if size == 2 else 0)
            messages.append((tick, len(messages), packed))


def _variable(data: bytes, at: int) -> Tuple[int, int]:
    value = 0
    while True:
        byte = data[at]
        value, at = value << 7 | byte & 0x7F, at + 1
        if not byte & 0x80:
            return value, at


def _clock(division: int, tempos: List[Tuple[int, int]]) -> Callable[[int], float]:
    if division < 0:   # SMPTE: frames a second and ticks a frame
        ticks_per_second = -(division >> 8) * (division & 0xFF)
        return lambda tick: tick * 1000.0 / ticks_per_second
    # The time at each tempo change, then the last change before a tick and the time since.
    changes: List[Tuple[int, float, int]] = [(0, 0.0, 500000)]
    for tick, tempo in tempos:
        last_tick, last_ms, last_tempo = changes[-1]
        changes.append((tick, last_ms + (tick - last_tick) * last_tempo / 1000.0 / division, tempo))

    def to_ms(tick: int) -> float:
        start, ms, tempo = next(c for c in reversed(changes) if c[0] <= tick)
        return ms + (tick - start) * tempo / 1000.0 / division
    return to_ms
