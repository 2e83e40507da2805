// A host's client of the Vantorel engine over its ZeroMQ protocol (npm's zeromq 6).
//
//     import { Engine } from "vantorel";
//     const engine = await Engine.start({ binary: "build/bin/Vantorel" });
//     console.log(await engine.version());
//     await engine.close();
//
// Requests and replies are typed from the protocol schema (./protocol.js, generated): a request
// that breaks its type does not compile, an error reply rejects with EngineError.
export * from "./protocol.js";
export * from "./engine.js";
export { readMidiEvents } from "./midifile.js";
