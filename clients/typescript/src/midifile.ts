// Standard MIDI files (format 0 or 1) read as midi events: every channel message at its time in
// ms, tempo changes of every track honoured.
import { readFile } from "node:fs/promises";

import type { MidiEvent } from "./protocol.js";

interface Timed { tick: number; order: number; packed: number }

export async function readMidiEvents(path: string, synth = 0, group = 0): Promise<MidiEvent[]> {
    const data = await readFile(path);
    if (data.toString("latin1", 0, 4) !== "MThd") throw new Error(`${path} is not a standard MIDI file`);
    const headerLength = data.readUInt32BE(4);
    const format = data.readUInt16BE(8), tracks = data.readUInt16BE(10), division = data.readInt16BE(12);
    if (format > 1) throw new Error(`${path}: format ${format} is not read (only 0 and 1)`);
    const messages: Timed[] = [];
    const tempos: Array<[number, number]> = [];
    let position = 8 + headerLength;
    for (let t = 0; t < tracks; ++t) {
        if (data.toString("latin1", position, position + 4) !== "MTrk") throw new Error(`${path}: a track is missing`);
        const length = data.readUInt32BE(position + 4);
        readTrack(data.subarray(position + 8, position + 8 + length), messages, tempos);
        position += 8 + length;
    }
    messages.sort((a, b) => a.tick - b.tick || a.order - b.order);
    tempos.sort((a, b) => a[0] - b[0]);
    const toMs = clock(division, tempos);
    return messages.map((m) => ({ type: "midi", time: Math.round(toMs(m.tick) * 1e6) / 1e6, data: m.packed, synth, group }));
}

function readTrack(track: Buffer, messages: Timed[], tempos: Array<[number, number]>): void {
    let tick = 0, at = 0, status = 0;
    const variable = (): number => {
        let value = 0;
        for (;;) {
            const byte = track[at++];
            value = (value << 7) | (byte & 0x7f);
            if (!(byte & 0x80)) return value;
        }
    };
    while (at < track.length) {
        tick += variable();
        if (track[at] & 0x80) status = track[at++];
        if (status === 0xff) {
            const kind = track[at++];
            const length = variable();
            if (kind === 0x51 && length === 3) tempos.push([tick, track.readUIntBE(at, 3)]);
            at += length;
            if (kind === 0x2f) return;
        } else if (status === 0xf0 || status === 0xf7) {
            at += variable();
        } else {
            const size = (status & 0xf0) === 0xc0 || (status & 0xf0) === 0xd0 ? 1 : 2;
            const packed = status | (track[at] << 8) | (size === 2 ? track[at + 1] << 16 : 0);
            at += size;
            messages.push({ tick, order: messages.length, packed });
        }
    }
}

function clock(division: number, tempos: Array<[number, number]>): (tick: number) => number {
    if (division < 0) {   // SMPTE: frames a second and ticks a frame
        const ticksPerSecond = -(division >> 8) * (division & 0xff);
        return (tick) => tick * 1000 / ticksPerSecond;
    }
    // The time at each tempo change, then the last change before a tick and the time since.
    const changes: Array<[number, number, number]> = [[0, 0, 500000]];
    for (const [tick, tempo] of tempos) {
        const [lastTick, lastMs, lastTempo] = changes[changes.length - 1];
        changes.push([tick, lastMs + (tick - lastTick) * lastTempo / 1000 / division, tempo]);
    }
    return (tick) => {
        const [start, ms, tempo] = [...changes].reverse().find((c) => c[0] <= tick) ?? changes[0];
        return ms + (tick - start) * tempo / 1000 / division;
    };
}
