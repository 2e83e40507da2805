// Does not compile: setMasterTuning needs a.
import type { Engine } from "../../src/index.js";
declare const engine: Engine;
await engine.request({ cmd: "setMasterTuning" });
await engine.setMasterTuning({});
