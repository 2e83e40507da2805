// The client against the real engine (on the JACK server the suite runs): a song in batches on one
// anchor while other requests arrive, a restart and its re-anchoring, a cancel mid-way, error
// replies, typed messages, timeouts, CURVE keys and a bounced MIDI file.
import assert from "node:assert/strict";
import { mkdtempSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { after, before, describe, test } from "node:test";
import * as zmq from "zeromq";

import { Engine, EngineError, EngineTimeout, Republished, ScheduledString, isEngineMessage, type Event } from "../src/index.js";

const binary = process.env.VANTOREL_BINARY ?? resolve(import.meta.dirname, "../../../../build/bin/Vantorel");
const config = { synths: [{ type: "soundfont", soundfontPath: "/usr/share/sounds/sf2/TimGM6mb.sf2" }] };
const scratch = mkdtempSync(join(tmpdir(), "vantorel-client-"));

/** The strings of a run by text, as they arrive, for ms. */
async function strings(engine: Engine, ms: number, until?: string): Promise<Map<string, ScheduledString>> {
    const seen = new Map<string, ScheduledString>();
    for await (const message of engine.messages(ms)) {
        if (message instanceof ScheduledString) seen.set(message.text, message);
        if (until !== undefined && seen.has(until)) break;
    }
    return seen;
}

describe("an engine the client started", () => {
    let engine: Engine;
    before(async () => { engine = await Engine.start({ binary, config }); });
    after(async () => { await engine.close(); });

    test("places every batch of a song on one anchor, re-anchors after a restart and stops on a cancel", async () => {
        const song = engine.song(7);
        const bar = (n: number): Event[] => [
            { type: "midi", time: n * 200, data: [144, 60 + n, 90] },
            { type: "midi", time: n * 200 + 150, data: [128, 60 + n, 0] },
            { type: "shortString", time: n * 200, string: `bar ${n}` }];
        await song.send(bar(0));
        for (let n = 1; n < 4; ++n) {
            await engine.midi({ data: 6569104 });            // other requests between the batches
            await song.send(bar(n));
        }
        const first = await strings(engine, 3000, "bar 3");
        for (let n = 0; n < 4; ++n)
            assert.ok(Math.abs(first.get(`bar ${n}`)!.time - (song.anchor + n * 200)) < 0.05, `bar ${n} on the anchor`);

        const before = engine.restarts;
        await engine.restartAudio();
        assert.equal(engine.restarts, before + 1);
        await song.send(bar(10));                             // anchors afresh: its first event lead ms from now
        await song.send(bar(11));
        const second = await strings(engine, 3000, "bar 11");
        assert.ok(Math.abs(second.get("bar 11")!.time - second.get("bar 10")!.time - 200) < 0.05);
        assert.ok(second.get("bar 10")!.time < 1000, "the clock started again at 0");

        await song.send([...bar(12), ...bar(15)]);
        await strings(engine, 2000, "bar 12");
        await song.cancel();
        const late = await strings(engine, 1000);
        assert.ok(!late.has("bar 15"), "nothing of the song after its cancel");
    });

    test("rejects an error reply with its error, param, value and details", async () => {
        await assert.rejects(engine.loadAudioFile({ path: "/no/such/file.wav" }),
            (e: unknown) => e instanceof EngineError && e.error === "badParam" && e.param === "path"
                && e.value === "/no/such/file.wav" && e.details === "File does not exist");
        await assert.rejects(engine.unloadAudioFile({ slot: 99 }), (e: unknown) => e instanceof EngineError && e.error === "Bad slot");
        assert.equal(await engine.version(), "2.0.19");
    });

    test("gives messages as typed objects: the engine's by msg, scheduled strings and republished requests apart", async () => {
        await engine.publishJson({ x: 1.5 });
        const republished = await engine.waitFor((m): m is Republished => m instanceof Republished, 2000);
        assert.deepEqual(republished.request, { cmd: "publishJson", x: 1.5 });
        await engine.midi({ data: 6569104, publish: true });
        const midi = await engine.waitForMessage("midi", 2000);
        assert.equal(midi.data, 6569104);
        const clock = await engine.waitForMessage("time", 2000);
        assert.ok(clock.audioTime > 0 && isEngineMessage(clock));
        // A string that names no engine message is the host's own.
        await engine.scheduleRelative({ data: [{ type: "shortString", string: "xrun!" }] });
        assert.equal((await engine.waitForString("xrun!", 2000)).text, "xrun!");
    });

    test("ends a wait that nothing answers with EngineTimeout within its time", async () => {
        const started = Date.now();
        await assert.rejects(engine.waitForString("never scheduled", 300), EngineTimeout);
        await assert.rejects(Engine.connect({ requestPort: 1, publishPort: 2, timeout: 300 }), EngineTimeout);
        assert.ok(Date.now() - started < 3000);
        await assert.rejects(Engine.start({ binary, timeout: 5000 }), /exited with code 4/);   // one engine a machine
    });

    test("bounces a standard MIDI file with its tempo change, reporting progress", async () => {
        const midiFile = join(scratch, "two-tempos.mid");
        writeFileSync(midiFile, smf());
        const wav = join(scratch, "two-tempos.wav");
        const progress: number[] = [];
        await engine.bounceMidiFile(midiFile, wav, { sampleRate: 48000, tail: 2500, onProgress: (p) => progress.push(p) });
        // 480 ticks at 120 bpm, then 480 at 60 bpm: the last note-off at 1500 ms, + 2500 ms of tail.
        const frames = (statSync(wav).size - 44) / 4;
        assert.ok(frames >= 192000 && frames < 192000 + 1024, `${frames} frames`);
        assert.ok(progress.length >= 1, "rendering messages");
    });
});

test("reaches an engine that requires CURVE keys with the host's key pair", async () => {
    const engineKeys = zmq.curveKeyPair(), hostKeys = zmq.curveKeyPair();
    const folder = mkdtempSync(join(scratch, "keys-"));
    writeFileSync(join(folder, "engine.key"), engineKeys.secretKey, { mode: 0o600 });
    writeFileSync(join(folder, "host.pub"), hostKeys.publicKey);
    const keys = { serverPublic: engineKeys.publicKey, clientPublic: hostKeys.publicKey, clientSecret: hostKeys.secretKey };
    const started = await Engine.start({ binary, keys, arguments: [`--secret-key=${join(folder, "engine.key")}`, `--authorized-keys=${folder}`] });
    try {
        await assert.rejects(Engine.connect({ requestPort: started.requestPort, publishPort: started.publishPort, timeout: 500 }), EngineTimeout);
        const connected = await Engine.connect({ requestPort: started.requestPort, publishPort: started.publishPort, keys });
        assert.equal(await connected.version(), "2.0.19");
        await connected.close();
    } finally {
        await started.close();
    }
});

/** Two notes, 120 bpm then 60 bpm from tick 480 on (480 ticks a quarter). */
function smf(): Buffer {
    const track = Buffer.from([
        0x00, 0xff, 0x51, 0x03, 0x07, 0xa1, 0x20,          // 500000 us a quarter
        0x00, 0x90, 60, 100, 0x83, 0x60, 0x80, 60, 0,        // a quarter later: off
        0x00, 0xff, 0x51, 0x03, 0x0f, 0x42, 0x40,          // 1000000 us a quarter
        0x00, 0x90, 62, 100, 0x83, 0x60, 0x80, 62, 0,
        0x00, 0xff, 0x2f, 0x00]);
    const header = Buffer.from([0x4d, 0x54, 0x68, 0x64, 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xe0]);
    const length = Buffer.alloc(4);
    length.writeUInt32BE(track.length);
    return Buffer.concat([header, Buffer.from("MTrk"), length, track]);
}
