// A Vantorel engine seen from its host: requests with typed results, published messages as
// typed objects, and the patterns a host needs (a song on one anchor, re-anchoring after the
// device restarts, bouncing a MIDI file).
import { spawn, type ChildProcess } from "node:child_process";
import { createServer } from "node:net";
import { resolve } from "node:path";
import * as zmq from "zeromq";

import { readMidiEvents } from "./midifile.js";
import {
    Commands, ENGINE_MESSAGE_NAMES,
    type CallOptions, type Command, type EngineMessage, type EngineMessageName, type Event, type JsonValue,
    type ReplyOf, type RequestOf,
} from "./protocol.js";

/** Commands after whose reply the device may have been opened again: the clock starts at 0. */
export const DEVICE_COMMANDS: readonly Command[] = ["restartAudio", "setAudioSettings", "setDevices", "setAudioHost"];

type JsonObject = { [key: string]: JsonValue };

/** An error reply (or a device operation's refusal): the engine did nothing. */
export class EngineError extends Error {
    readonly error: string;
    readonly param?: string;
    readonly value?: JsonValue;
    readonly details?: string;

    constructor(readonly reply: JsonObject) {
        super(JSON.stringify(reply));
        this.name = "EngineError";
        this.error = String(reply.error ?? "");
        if (typeof reply.param === "string") this.param = reply.param;
        if ("value" in reply) this.value = reply.value;
        if (typeof reply.details === "string") this.details = reply.details;
    }
}

/** No reply, no such message, or no engine within the time given. */
export class EngineTimeout extends Error {
    override name = "EngineTimeout";
}

/** A string the host scheduled, published at the exact engine time of its sample. */
export class ScheduledString {
    constructor(readonly text: string, readonly time: number, readonly group: number) {}
}

/** What publishJson republished: the request, as echo writes it. */
export class Republished {
    constructor(readonly request: JsonObject) {}
}

/** A published message: one of the engine's own (told apart by msg), or the host's. */
export type Message = EngineMessage | ScheduledString | Republished;

/** An engine message by the list of its names; any other msg is a scheduled string. */
export function classify(message: JsonObject): Message {
    const kind = message.msg;
    if (typeof kind !== "string") return new Republished(message);
    if ((ENGINE_MESSAGE_NAMES as readonly string[]).includes(kind)) return message as unknown as EngineMessage;
    return new ScheduledString(kind, typeof message.time === "number" ? message.time : 0,
        typeof message.group === "number" ? message.group : 0);
}

/** True for the engine's own messages, which are then told apart by msg. */
export function isEngineMessage(message: Message): message is EngineMessage {
    return !(message instanceof ScheduledString) && !(message instanceof Republished);
}

/** The engine's public key and the host's key pair, Z85 text. */
export interface CurveKeys {
    serverPublic: string;
    clientPublic: string;
    clientSecret: string;
}

export interface ConnectOptions {
    host?: string;
    requestPort?: number;
    publishPort?: number;
    keys?: CurveKeys;
    /** ms until the engine serves requests. */
    timeout?: number;
    /** ms to wait for each reply unless a call says otherwise. */
    requestTimeout?: number;
}

export interface StartOptions {
    /** The engine's executable. */
    binary?: string;
    config?: JsonObject;
    arguments?: string[];
    invisible?: boolean;
    timeout?: number;
    requestTimeout?: number;
    environment?: NodeJS.ProcessEnv;
    /** For an engine started with --secret-key and --authorized-keys. */
    keys?: CurveKeys;
}

export interface BounceMidiFileOptions extends CallOptions {
    sampleRate?: number;
    /** ms after the last event. */
    tail?: number;
    synth?: number;
    /** Slot number to the audio file loaded into it and started at 0. */
    audioFiles?: { [slot: number]: string };
    onProgress?: (progress: number) => void;
}

async function freePort(): Promise<number> {
    return new Promise((done, fail) => {
        const probe = createServer();
        probe.once("error", fail);
        probe.listen(0, "127.0.0.1", () => {
            const address = probe.address();
            probe.close(() => typeof address === "object" && address !== null ? done(address.port) : fail(new Error("no port")));
        });
    });
}

const pause = (ms: number) => new Promise<void>((done) => setTimeout(done, ms));

/** A connection to an engine: Engine.start spawns one, Engine.connect reaches a running one.
    Every request waits at most its timeout (requestTimeout unless the call gives one). */
export class Engine extends Commands {
    private readonly requests: zmq.Request;
    private readonly subscriber: zmq.Subscriber;
    private queue: Promise<unknown> = Promise.resolve();
    private readonly arrived: Message[] = [];
    private readonly waiting: Array<() => void> = [];
    private readonly callbacks = new Set<(message: Message) => void>();
    private restartCount = 0;
    private startingUp = false;
    private closed = false;
    private subscribed = false;
    private readonly listening: Promise<void>;

    private constructor(host: string, readonly requestPort: number, readonly publishPort: number, keys: CurveKeys | undefined,
                        readonly requestTimeout: number, private readonly process?: ChildProcess, private readonly output?: string[]) {
        super();
        const security = keys === undefined ? {} : { curveServerKey: keys.serverPublic, curvePublicKey: keys.clientPublic, curveSecretKey: keys.clientSecret };
        // A request that timed out leaves the socket able to send the next; a late reply is dropped.
        this.requests = new zmq.Request({ linger: 0, relaxed: true, correlate: true, ...security });
        this.requests.connect(`tcp://${host}:${requestPort}`);
        this.subscriber = new zmq.Subscriber({ linger: 0, ...security });
        this.subscriber.connect(`tcp://${host}:${publishPort}`);
        this.subscriber.subscribe();
        this.listening = this.listen();
    }

    /** Spawns the engine on ports of its own, tied to this process (-f), and resolves once it
        serves requests and its messages arrive; close() quits it. */
    static async start(options: StartOptions = {}): Promise<Engine> {
        const publishPort = await freePort();
        const requestPort = await freePort();
        const args = ["-p", String(publishPort), "-r", String(requestPort), "-f", String(process.pid)];
        if (options.invisible ?? true) args.push("-i");
        if (options.config !== undefined) args.push("-c", JSON.stringify(options.config));
        args.push(...(options.arguments ?? []));
        const child = spawn(options.binary ?? "Vantorel", args, { stdio: ["ignore", "pipe", "pipe"], env: { ...process.env, ...options.environment } });
        const output: string[] = [];
        const keep = (chunk: Buffer) => { output.push(chunk.toString()); if (output.length > 50) output.shift(); };
        child.stdout?.on("data", keep);
        child.stderr?.on("data", keep);
        child.on("error", (error) => output.push(String(error)));
        const engine = new Engine("127.0.0.1", requestPort, publishPort, options.keys, options.requestTimeout ?? 5000, child, output);
        engine.startingUp = true;
        try {
            await engine.waitUntilServing(options.timeout ?? 20000);
            await engine.waitForStartUpMessages();
        } catch (error) {
            await engine.close();
            throw error;
        }
        return engine;
    }

    /** Reaches a running engine and resolves once it serves requests and its messages arrive;
        close() leaves it running. */
    static async connect(options: ConnectOptions = {}): Promise<Engine> {
        const engine = new Engine(options.host ?? "127.0.0.1", options.requestPort ?? 5562, options.publishPort ?? 5561,
            options.keys, options.requestTimeout ?? 5000);
        try {
            await engine.waitUntilServing(options.timeout ?? 10000);
        } catch (error) {
            await engine.close();
            throw error;
        }
        return engine;
    }

    private async waitUntilServing(timeout: number): Promise<void> {
        // The first request that is not "discarded" is served: started alone is not enough.
        const deadline = Date.now() + timeout;
        for (;;) {
            if (this.process !== undefined && (this.process.exitCode !== null || this.process.signalCode !== null))
                throw new Error(`the engine exited with code ${this.process.exitCode}: ${this.output?.join("").slice(-2000)}`);
            try {
                await this.version({ timeout: Math.max(10, Math.min(1000, deadline - Date.now())) });
                break;
            } catch (error) {
                if (!(error instanceof EngineTimeout)) throw error;
                if (Date.now() >= deadline) throw new EngineTimeout(`no engine serving on port ${this.requestPort} within ${timeout} ms`);
            }
        }
        // A subscriber misses what is published before its subscription reaches the engine: the
        // first message that arrives ("time" comes twice a second) shows that it has.
        const until = Math.max(deadline, Date.now() + 1000);
        while (!this.subscribed) {
            if (Date.now() >= until) throw new EngineTimeout(`no message published on port ${this.publishPort} within ${timeout} ms`);
            await pause(5);
        }
    }

    private async waitForStartUpMessages(): Promise<void> {
        // The device status published at start-up comes before "started": no restart.
        const deadline = Date.now() + 500;
        while (this.startingUp && Date.now() < deadline) await pause(5);
        this.startingUp = false;
    }

    // ---------------------------------------------------------------------------------
    /** Sends any request and resolves to its success reply (EngineError for an error reply). */
    request<C extends Command>(request: RequestOf<C>, options: CallOptions = {}): Promise<ReplyOf<C>> {
        const done = this.queue.then(() => this.exchange(request, options.timeout ?? this.requestTimeout));
        this.queue = done.catch(() => undefined);
        return done as unknown as Promise<ReplyOf<C>>;
    }

    private async exchange(request: RequestOf<Command>, timeout: number): Promise<JsonObject> {
        const text = JSON.stringify(request);
        const deadline = Date.now() + timeout;
        let reply: JsonObject;
        for (;;) {
            await this.send(text, deadline, request.cmd);
            reply = await this.receive(deadline, request.cmd);
            if (reply.result !== "discarded") break;
            await pause(5);   // start-up: not executed, send it again
        }
        const result = reply.result;
        if (result === "error") throw new EngineError(reply);
        if (typeof result === "object" && result !== null && !Array.isArray(result) && result.result === "error") throw new EngineError(result);
        if (DEVICE_COMMANDS.includes(request.cmd)) ++this.restartCount;
        return reply;
    }

    private async send(text: string, deadline: number, command: string): Promise<void> {
        // With no engine to take it (none there, or a refused CURVE handshake) a send waits too.
        this.requests.sendTimeout = Math.max(1, deadline - Date.now());
        try {
            await this.requests.send(text);
        } catch (error) {
            if ((error as { code?: string }).code === "EAGAIN") throw new EngineTimeout(`${command} could not be sent within the timeout`);
            throw error;
        }
    }

    private async receive(deadline: number, command: string): Promise<JsonObject> {
        this.requests.receiveTimeout = Math.max(1, deadline - Date.now());
        try {
            const [message] = await this.requests.receive();
            return JSON.parse(message.toString()) as JsonObject;
        } catch (error) {
            if ((error as { code?: string }).code === "EAGAIN") throw new EngineTimeout(`no reply to ${command} within the timeout`);
            throw error;
        }
    }

    // ---------------------------------------------------------------------------------
    private async listen(): Promise<void> {
        try {
            for await (const [message] of this.subscriber) {
                const parsed: unknown = JSON.parse(message.toString());
                if (typeof parsed === "object" && parsed !== null && !Array.isArray(parsed)) this.arrive(classify(parsed as JsonObject));
            }
        } catch (error) {
            if (!this.closed) throw error;
        }
    }

    private arrive(message: Message): void {
        this.subscribed = true;
        if (isEngineMessage(message) && message.msg === "started") this.startingUp = false;
        if (isEngineMessage(message) && message.msg === "audioStatusChange" && message.devices.currentSampleRate > 0 && !this.startingUp) ++this.restartCount;
        this.arrived.push(message);
        if (this.arrived.length > 10000) this.arrived.shift();
        for (const wake of this.waiting.splice(0)) wake();
        for (const callback of [...this.callbacks]) callback(message);
    }

    /** How often the clock may have started again at 0 (a device command's reply, an
        audioStatusChange with a rate): what was scheduled before is gone, times are new. */
    get restarts(): number {
        return this.restartCount;
    }

    /** Calls back with every published message; returns the undo. */
    onMessage(callback: (message: Message) => void): () => void {
        this.callbacks.add(callback);
        return () => this.callbacks.delete(callback);
    }

    /** The oldest message not yet taken, waiting at most timeout ms. */
    async nextMessage(timeout: number): Promise<Message> {
        const deadline = Date.now() + timeout;
        while (this.arrived.length === 0) {
            const remaining = deadline - Date.now();
            if (remaining <= 0 || this.closed) throw new EngineTimeout(`no published message within ${timeout} ms`);
            await new Promise<void>((wake) => {
                const timer = setTimeout(wake, remaining);
                this.waiting.push(() => { clearTimeout(timer); wake(); });
            });
        }
        return this.arrived.shift() as Message;
    }

    /** Every message as it comes, for timeout ms in all (without end when not given). */
    async *messages(timeout?: number): AsyncGenerator<Message> {
        const deadline = timeout === undefined ? Infinity : Date.now() + timeout;
        for (;;) {
            const remaining = Math.min(deadline - Date.now(), 3600000);
            if (remaining <= 0) return;
            try {
                yield await this.nextMessage(remaining);
            } catch (error) {
                if (!(error instanceof EngineTimeout) || deadline !== Infinity || this.closed) return;
            }
        }
    }

    /** Takes messages until one fits; EngineTimeout when none does in time. */
    async waitFor<T extends Message>(fits: (message: Message) => message is T, timeout: number): Promise<T> {
        for await (const message of this.messages(timeout)) if (fits(message)) return message;
        throw new EngineTimeout(`no such message within ${timeout} ms`);
    }

    /** The next engine message with this msg. */
    waitForMessage<N extends EngineMessageName>(name: N, timeout: number): Promise<Extract<EngineMessage, { msg: N }>> {
        return this.waitFor((m): m is Extract<EngineMessage, { msg: N }> => isEngineMessage(m) && m.msg === name, timeout);
    }

    /** The next scheduled string with this text. */
    waitForString(text: string, timeout: number): Promise<ScheduledString> {
        return this.waitFor((m): m is ScheduledString => m instanceof ScheduledString && m.text === text, timeout);
    }

    // ---------------------------------------------------------------------------------
    /** Batches of one song on one anchor (see Song). */
    song(group: number, lead = 250): Song {
        return new Song(this, group, lead);
    }

    /** Renders a standard MIDI file (and audio files) into a WAV file, tail ms after its last event. */
    async bounceMidiFile(midiPath: string, wavPath: string, options: BounceMidiFileOptions = {}): Promise<void> {
        const events: Event[] = await readMidiEvents(midiPath, options.synth ?? 0);
        const last = events.reduce((latest, e) => Math.max(latest, e.time ?? 0), 0);
        const length = Math.min(1200000, Math.max(100, last + (options.tail ?? 2000)));
        const report = options.onProgress;
        const undo = this.onMessage((m) => { if (report !== undefined && isEngineMessage(m) && m.msg === "rendering") report(m.progress); });
        const audioFiles: { [slot: string]: string } = {};
        for (const [slot, path] of Object.entries(options.audioFiles ?? {})) audioFiles[slot] = resolve(path);
        try {
            await this.bounce({ path: resolve(wavPath), length, sampleRate: options.sampleRate ?? 44100, audioFiles, data: events },
                { timeout: options.timeout ?? Math.max(30000, length) });
        } finally {
            undo();
        }
    }

    // ---------------------------------------------------------------------------------
    /** Quits the engine this object started (a connected one keeps running) and lets go of it. */
    async close(timeout = 5000): Promise<void> {
        const child = this.process;
        if (child !== undefined && child.exitCode === null && child.signalCode === null) {
            const ended = new Promise<void>((done) => child.once("exit", () => done()));
            try {
                await this.quit({ timeout: Math.min(timeout, 2000) });
            } catch {
                child.kill("SIGKILL");
            }
            const timer = setTimeout(() => child.kill("SIGKILL"), timeout);
            await ended;
            clearTimeout(timer);
        }
        this.closed = true;
        for (const wake of this.waiting.splice(0)) wake();
        this.requests.close();
        this.subscriber.close();
        await this.listening;
    }
}

/** The batches of one song placed on one anchor, so that every event keeps its place on the
    engine clock: the first batch goes with scheduleRelative lead ms ahead, the later ones with
    schedule on the same anchor. Event times count from the song's start. When the clock may
    have started again (a restart, Engine.restarts), the next batch anchors afresh: its first
    event lead ms from then, the batches after it on that new anchor. */
export class Song {
    private start?: number;
    private restartsAtAnchor: number;

    constructor(readonly engine: Engine, readonly group: number, readonly lead = 250) {
        this.restartsAtAnchor = engine.restarts;
    }

    /** The engine time of the song's start (time 0). */
    get anchor(): number {
        if (this.start === undefined) throw new Error("the song has no anchor before its first batch");
        return this.start;
    }

    async send(events: Event[], options?: CallOptions): Promise<void> {
        const batch: Event[] = events.map((e) => ({ ...e, group: e.group ?? this.group }));
        if (this.start !== undefined && this.engine.restarts === this.restartsAtAnchor) {
            // schedule takes no negative time: an anchor before the clock's 0 moves into the events.
            const base = Math.max(this.start, 0), shift = this.start - base;
            const placed: Event[] = batch.map((e) => ({ ...e, time: Math.max(0, (e.time ?? 0) + shift) }));
            await this.engine.schedule({ data: placed, time: base }, options);
            return;
        }
        this.restartsAtAnchor = this.engine.restarts;
        const first = batch.length === 0 ? 0 : Math.min(...batch.map((e) => e.time ?? 0));
        const shifted: Event[] = batch.map((e) => ({ ...e, time: (e.time ?? 0) - first }));
        const now = (await this.engine.scheduleRelative({ data: shifted, time: this.lead }, options)).time;
        this.start = now + this.lead - first;
    }

    /** Stops the song: its pending events and the notes they started. */
    async cancel(options?: CallOptions): Promise<void> {
        await this.engine.cancelGroup({ group: this.group }, options);
    }
}
