#!/usr/bin/python3
"""Runs the examples of the README and of docs/ as they are written, so that those pages cannot
drift from what works.

Each page says what each shell or Python code block is with an HTML comment right before it
(blank lines between are allowed; the comment shows nowhere in the rendered page):

    <!-- example: NAME -->                      the block is (a part of) the example NAME
    <!-- example: NAME
         prints: TEXT                           ... whose standard output must hold TEXT (repeatable)
         runs until served                      ... which runs until stopped (an engine in the
    -->                                             foreground): once the engine serves on the
                                                    default request port it gets SIGINT, as Ctrl-C
    <!-- not run: REASON -->                    the block is not run, and why
    <!-- host example: NAME -->                 the block is run by tests/clients/run_host_examples.py

Every block fenced as ```sh, ```bash or ```python must carry one of them. The blocks of one
example run in the order the pages give them (the README first, then docs/ in name order), one
after the other, from the repository's folder, in one process group of their own: a shell block with `bash -e`, a Python block with
/usr/bin/python3 (the interpreter with pyzmq). An example passes when each block ends with exit
code 0 within the time bound, its output holds every `prints:` text, and nothing it started (an
engine, a JACK server) is still running a little later; whatever is left is ended. Files and
folders an example makes in the repository's folder are removed afterwards (an example that
makes a name that is there already, such as a key file, fails as a user would see it fail).

Usage: run_examples.py REPOSITORY [NAME...]     (no names: every example; --list: the names only)
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

from documents import pages

RUNNERS = {"sh": ["bash", "-e"], "bash": ["bash", "-e"], "python": ["/usr/bin/python3"]}
BLOCK_BOUND_S = 600          # a first start builds the engine
LINGER_BOUND_S = 20          # an engine told to quit takes well under a second
MARKER = re.compile(r"<!--\s*(example|not run|host example):\s*(.*?)-->", re.S)
FENCE = re.compile(r"^```(\w*)\s*$")


class Block:
    def __init__(self, language, code, where):
        self.language, self.code, self.where = language, code, where   # where: "PAGE line N"


class Example:
    def __init__(self, name):
        self.name, self.blocks, self.prints, self.until_served = name, [], [], False


def read_examples(repository):
    """The examples in the pages' order, and the blocks that carry no marker."""
    examples, unmarked = {}, []
    for page in pages(repository):
        read_page(page, os.path.relpath(page, repository), examples, unmarked)
    return list(examples.values()), unmarked


def read_page(path, name, examples, unmarked):
    lines = open(path, encoding="utf-8").read().split("\n")
    pending = None
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.lstrip().startswith("<!--"):
            end = i
            while "-->" not in lines[end]:
                end += 1
            found = MARKER.search("\n".join(lines[i:end + 1]))
            pending = found.groups() if found else pending
            i = end + 1
            continue
        fence = FENCE.match(line)
        if fence:
            end = i + 1
            while not lines[end].startswith("```"):
                end += 1
            language = fence.group(1)
            if language in RUNNERS:
                block = Block(language, "\n".join(lines[i + 1:end]) + "\n", f"{name} line {i + 1}")
                if pending is None:
                    unmarked.append(block)
                elif pending[0] == "example":
                    add_to_example(examples, pending[1], block)
            pending = None
            i = end + 1
            continue
        if line.strip():
            pending = None   # a marker belongs to the block right after it
        i += 1


def add_to_example(examples, marker, block):
    words = [part.strip() for part in marker.strip().split("\n") if part.strip()]
    name = words[0]
    example = examples.setdefault(name, Example(name))
    example.blocks.append(block)
    for word in words[1:]:
        if word.startswith("prints:"):
            example.prints.append(word[len("prints:"):].strip())
        elif word == "runs until served":
            example.until_served = True
        else:
            raise SystemExit(f"{block.where}: unknown directive in example {name}: {word}")


def engine_serves():
    """Whether an engine answers on the default request port with a reply that is not "discarded"."""
    import zmq
    context = zmq.Context()
    socket = context.socket(zmq.REQ)
    socket.RCVTIMEO = 500
    socket.LINGER = 0
    socket.connect("tcp://127.0.0.1:5562")
    try:
        socket.send_string('{"cmd":"version"}')
        return socket.recv_string() != '{"result": "discarded"}'
    except zmq.Again:
        return False
    finally:
        socket.close()
        context.term()


def group_alive(group):
    try:
        os.killpg(group, 0)
        return True
    except ProcessLookupError:
        return False


def end_now(group):
    try:
        os.killpg(group, signal.SIGKILL)
    except ProcessLookupError:
        pass
    raise SystemExit("stopped")


def end_group(group):
    """True when the group was empty already; otherwise it is ended."""
    deadline = time.time() + LINGER_BOUND_S
    while group_alive(group) and time.time() < deadline:
        time.sleep(0.1)
    if not group_alive(group):
        return True
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(group, sig)
        except ProcessLookupError:
            break
        time.sleep(2)
    return False


def run_example(example, folder):
    print(f"--- example {example.name}: {len(example.blocks)} block(s) from {example.blocks[0].where}", flush=True)
    before = set(os.listdir(folder))
    failures = []
    scratch = tempfile.mkdtemp(prefix="docs-example-")
    try:
        # One shell runs the blocks in turn, so that all they start is in its process group.
        driver = []
        for number, block in enumerate(example.blocks):
            script = os.path.join(scratch, f"block{number}")
            with open(script, "w", encoding="utf-8") as f:
                f.write(block.code)
            runner = " ".join(RUNNERS[block.language])
            driver.append(f"{runner} {script} || {{ echo \"{block.where}: exit code $?\" > {scratch}/failed; exit 1; }}")
        log = os.path.join(scratch, "output")
        with open(log, "w") as out:
            process = subprocess.Popen(["bash", "-c", "\n".join(driver)], cwd=folder, stdout=out, stderr=subprocess.STDOUT,
                                       stdin=subprocess.DEVNULL, start_new_session=True)
            # Stopped itself (a test's time limit), the runner leaves no example running.
            signal.signal(signal.SIGTERM, lambda number, frame, group=process.pid: end_now (group))
            code = wait_for(process, example)
        output = open(log, encoding="utf-8", errors="replace").read()
        print(output, end="", flush=True)
        if code != 0:
            failed = os.path.join(scratch, "failed")
            failures.append(open(failed).read().strip() if os.path.exists(failed) else f"ended with {code}")
        failures += [f"its output lacks {text!r}" for text in example.prints if text not in output]
        if not end_group(process.pid):
            failures.append("it left processes running, which were ended")
    finally:
        # What the example made beside the repository's own files goes; the build never does.
        for name in sorted(set(os.listdir(folder)) - before - {"build"}):
            subprocess.run(["rm", "-rf", os.path.join(folder, name)], check=False)
        subprocess.run(["rm", "-rf", scratch], check=False)
    for failure in failures:
        print(f"FAILED: example {example.name}: {failure}", flush=True)
    return not failures


def wait_for(process, example):
    """The driver's exit code; an example that runs until served is stopped as Ctrl-C stops it."""
    deadline = time.time() + BLOCK_BOUND_S * len(example.blocks)
    while process.poll() is None and time.time() < deadline:
        if example.until_served and engine_serves():
            os.killpg(process.pid, signal.SIGINT)
            try:
                return process.wait(LINGER_BOUND_S)
            except subprocess.TimeoutExpired:
                break
        time.sleep(0.2)
    if process.poll() is None:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
        return "a timeout"
    return process.returncode


def main(arguments):
    folder = os.path.abspath(arguments[0])
    examples, unmarked = read_examples(folder)
    if "--list" in arguments:
        print("\n".join(example.name for example in examples))
        return 0
    for block in unmarked:
        print(f"FAILED: the {block.language} block of {block.where} is neither an example nor marked as not run")
    chosen = [example for example in examples if len(arguments) == 1 or example.name in arguments[1:]]
    ok = [run_example(example, folder) for example in chosen]
    print(f"{sum(ok)} of {len(chosen)} examples of the README and docs/ ran as written")
    return 0 if all(ok) and not unmarked and chosen else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
