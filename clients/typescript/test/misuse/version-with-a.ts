// Does not compile: version takes no members.
import type { Engine } from "../../src/index.js";
declare const engine: Engine;
await engine.request({ cmd: "version", a: 442 });
