#!/usr/bin/python3
"""The host examples of the README and of docs/, each run as written against a fresh engine on
the suite's JACK server: every fenced block after a line `<!-- host example: NAME -->` is taken
out of its page and built and run the way the page says: Python type-checked with mypy --strict and run on the
package in clients/python; TypeScript compiled with tsc --strict against the package npm pack
gives, installed offline; C++ built with c++ and run against an engine the Python client starts.
Each runs in a folder of its own where build/bin/Vantorel is the engine under test."""
import argparse
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docs"))
from documents import pages  # noqa: E402

MARK = re.compile(r"^<!-- host example: (\w+) -->\n```\w*\n(.*?)^```", re.M | re.S)


def examples(repository):
    found = {}
    for page in pages(repository):
        with open(page, encoding="utf-8") as f:
            for name, code in MARK.findall(f.read()):
                if name in found:
                    raise SystemExit(f"two host examples are named {name}")
                found[name] = code
    return found


def run(command, **options):
    print("+", " ".join(command), flush=True)
    done = subprocess.run(command, text=True, capture_output=True, timeout=180, **options)
    sys.stdout.write(done.stdout + done.stderr)
    if done.returncode != 0:
        raise SystemExit(f"{command[0]} exited with code {done.returncode}")
    return done.stdout


def expect(output, lines):
    missing = [line for line in lines if line not in output.splitlines()]
    if missing:
        raise SystemExit(f"the example did not print {missing}")


def python_host(code, source, work, env):
    if re.search(r"\bAny\b", code):
        raise SystemExit("the Python example uses Any")
    host = os.path.join(work, "host.py")
    with open(host, "w", encoding="utf-8") as f:
        f.write(code)
    package = os.path.join(source, "clients", "python")
    run(["mypy", "--strict", "--python-executable", "/usr/bin/python3", "--cache-dir", os.path.join(work, ".mypy"), host],
        env=dict(env, MYPYPATH=package))
    output = run(["/usr/bin/python3", host], cwd=work, env=dict(env, PYTHONPATH=package))
    expect(output, ["engine 2.0.19", "bar 1 at 0.0", "bar 2 at 500.0", "bar 3 at 1000.0", "slot playing True"])


def typescript_host(code, source, work, env):
    if re.search(r"\bany\b", code):
        raise SystemExit("the TypeScript example uses any")
    client = os.path.join(source, "clients", "typescript")
    host_dir = os.path.join(work, "host")
    os.makedirs(host_dir)
    packed = run(["npm", "pack", "--pack-destination", host_dir], cwd=client, env=env).strip().splitlines()[-1]
    with open(os.path.join(host_dir, "package.json"), "w", encoding="utf-8") as f:
        f.write('{"private": true, "type": "module"}\n')
    run(["npm", "install", "--offline", "--no-audit", "--no-fund", "./" + packed], cwd=host_dir, env=env)
    with open(os.path.join(host_dir, "host.ts"), "w", encoding="utf-8") as f:
        f.write(code)
    run(["node", os.path.join(client, "node_modules", "typescript", "bin", "tsc"), "--strict", "--module", "nodenext",
         "--target", "es2022", "--typeRoots", os.path.join(client, "node_modules", "@types"), "--types", "node", "host.ts"],
        cwd=host_dir, env=env)
    output = run(["node", os.path.join(host_dir, "host.js")], cwd=work, env=env)
    expect(output, ["engine 2.0.19", "bar 1 at 0.0", "bar 2 at 500.0", "bar 3 at 1000.0", "slot playing true"])


def cpp_host(code, source, work, env):
    host = os.path.join(work, "host.cpp")
    with open(host, "w", encoding="utf-8") as f:
        f.write(code)
    run(["c++", "-std=c++17", host, "-o", os.path.join(work, "host"), "-lzmq"], cwd=work, env=env)
    sys.path.insert(0, os.path.join(source, "clients", "python"))
    from vantorel import Engine
    with Engine.start(os.path.join(work, "build", "bin", "Vantorel")) as engine:
        output = run([os.path.join(work, "host"), f"tcp://127.0.0.1:{engine.request_port}",
                      os.path.join(source, "protocol", "vantorel.schema.json")], cwd=work, env=env)
    expect(output, ['{"cmd":"setMasterTuning","a":442} -> {"result": "ok"}',
                    'not sent, it breaks the schema: {"cmd":"setMasterTuning","a":"x"}'])


HOSTS = {"python": python_host, "typescript": typescript_host, "cpp": cpp_host}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--engine", required=True, help="the engine binary under test")
    parser.add_argument("names", nargs="*", default=list(HOSTS))
    arguments = parser.parse_args()
    found = examples(arguments.source)
    for name in arguments.names:
        if name not in found:
            raise SystemExit(f"neither the README nor docs/ has a host example {name}")
        with tempfile.TemporaryDirectory(prefix=f"docs-{name}-") as work:
            os.makedirs(os.path.join(work, "build", "bin"))
            os.symlink(os.path.abspath(arguments.engine), os.path.join(work, "build", "bin", "Vantorel"))
            HOSTS[name](found[name], arguments.source, work, dict(os.environ))
            print(f"host example {name}: ran as written", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
