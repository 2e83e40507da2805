// Misuse caught by the compiler, and the names code generators give the protocol's types.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { test } from "node:test";

import { compile } from "json-schema-to-typescript";
import { FetchingJSONSchemaStore, InputData, JSONSchemaInput, quicktype } from "quicktype-core";

const here = resolve(import.meta.dirname, "../../test");
const schemaFile = resolve(import.meta.dirname, "../../../../protocol/vantorel.schema.json");
const schema = JSON.parse(readFileSync(schemaFile, "utf8")) as { definitions: { [name: string]: { title: string } } };

test("a host that breaks a request's type or narrows a message wrongly does not compile", () => {
    const files = ["version-with-a.ts", "tuning-without-a.ts", "messages.ts"].map((f) => join(here, "misuse", f));
    const tsc = spawnSync(process.execPath, [resolve(import.meta.dirname, "../../node_modules/typescript/bin/tsc"), "--noEmit", "--strict",
        "--module", "nodenext", "--target", "es2022", "--types", "node", ...files], { encoding: "utf8" });
    const errors = tsc.stdout.split("\n").filter((line) => line.includes("error TS"));
    const at = (file: string, line: number, code: string) =>
        assert.ok(errors.some((e) => e.includes(`${file}(${line},`) && e.includes(code)), `${file}:${line} ${code}\n${tsc.stdout}`);
    at("version-with-a.ts", 4, "TS2353");      // 'a' does not exist in type VersionRequest
    at("tuning-without-a.ts", 4, "TS2345");    // property 'a' is missing
    at("tuning-without-a.ts", 5, "TS2345");
    at("messages.ts", 5, "TS2339");            // no 'msg' on ScheduledString
    at("messages.ts", 7, "TS2339");            // no 'devices' on TimeMessage
    assert.equal(errors.length, 5, tsc.stdout);
});

/** The titles of the definitions whose names end so: the requests, replies, messages and events. */
const typeTitles = Object.entries(schema.definitions).filter(([name]) => /(Request|Reply|Message|Event)$/.test(name)).map(([, d]) => d.title);

test("quicktype names every request, reply, message and event type after its title", async () => {
    const languages: Array<[string, RegExp, { [option: string]: string }]> = [
        ["typescript", /^export (?:interface|type|enum) (\w+)/gm, { "just-types": "true", "acronym-style": "original" }],
        ["python", /^class (\w+)/gm, { "just-types": "true" }]];
    for (const [lang, declared, rendererOptions] of languages) {
        const input = new JSONSchemaInput(new FetchingJSONSchemaStore());
        await input.addSource({ name: "Vantorel", uris: [`${schemaFile}#/definitions/`] });
        const data = new InputData();
        data.addInput(input);
        const output = (await quicktype({ inputData: data, lang: lang as never, rendererOptions: rendererOptions as never })).lines.join("\n");
        // Python's names spell acronyms in capitals (MIDIRequest): compared without case there.
        const names = new Set([...output.matchAll(declared)].map((m) => lang === "python" ? m[1].toLowerCase() : m[1]));
        const missing = typeTitles.filter((t) => !names.has(lang === "python" ? t.toLowerCase() : t));
        assert.deepEqual(missing, [], `${lang}: no type named after these titles`);
    }
});

test("json-schema-to-typescript reaches every titled type from the top and names it so", async () => {
    const output = await compile(schema as never, "Vantorel", { bannerComment: "", cwd: resolve(schemaFile, "..") });
    const names = new Set([...output.matchAll(/^export (?:interface|type) (\w+)/gm)].map((m) => m[1]));
    const successes = Object.keys(schema.definitions).filter((n) => n.endsWith("Request")).map((n) => n[0].toUpperCase() + n.slice(1, -7) + "Success");
    assert.deepEqual([...typeTitles, ...successes].filter((t) => !names.has(t)), []);
    for (const command of ["version", "loadAudioFile", "scheduleRelative"])
        assert.match(output, new RegExp(`export type ${command[0].toUpperCase()}${command.slice(1)}Reply = \\w+Success \\| ErrorReply \\| DiscardedReply`));
});
