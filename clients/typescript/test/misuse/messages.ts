// Does not compile: a scheduled string has no msg, and a time message no devices.
import type { Engine } from "../../src/index.js";
declare const engine: Engine;
for await (const message of engine.messages(1000)) {
    if (message instanceof Object && "text" in message) console.log(message.msg);
    const clock = await engine.waitForMessage("time", 1000);
    console.log(clock.devices);
}
