#!/usr/bin/python3
"""Checks the links of the README and of docs/: every relative link names a file of the
repository, and every anchor (#name, alone or after a page) a heading of that page, named as
GitHub names a heading's anchor. Links to other sites are not followed (the suite has no
network). Prints each broken link with its page and line; exit code 1 when there is one.

Usage: check_links.py REPOSITORY
"""
import os
import re
import sys

from documents import pages

LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(([^)\s]+)\)")   # link text may run over lines
HEADING = re.compile(r"^#{1,6}\s+(.*?)\s*$")


def outside_code_blocks(path):
    """The page's lines, those of fenced code blocks blank (so that line numbers hold)."""
    lines, fenced = [], False
    with open(path, encoding="utf-8") as f:
        for line in f.read().split("\n"):
            fence = line.startswith("```")
            lines.append("" if fenced or fence else line)
            fenced = fenced != fence
    return lines


def anchor(heading):
    """GitHub's anchor of a heading: its text in lower case, without the marks but '-' and '_', blanks as '-'."""
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading).lower()
    return re.sub(r"[^\w\- ]", "", text).replace(" ", "-")


def anchors(path):
    found, seen = set(), {}
    for line in outside_code_blocks(path):
        heading = HEADING.match(line)
        if heading:
            name = anchor(heading.group(1))
            found.add(name if name not in seen else f"{name}-{seen[name]}")
            seen[name] = seen.get(name, 0) + 1
    return found


def broken_links(repository):
    repository = os.path.abspath(repository)
    broken, known = [], {}
    for page in pages(repository):
        # Code spans hold no links, and may hold what looks like one.
        text = "\n".join(re.sub(r"`[^`]*`", "", line) for line in outside_code_blocks(page))
        for link in LINK.finditer(text):
            target = link.group(1)
            if re.match(r"[a-z]+:", target):
                continue
            where = f"{os.path.relpath(page, repository)} line {text.count(chr(10), 0, link.start()) + 1}: {target}"
            file_part, _, name = target.partition("#")
            linked = os.path.normpath(os.path.join(os.path.dirname(page), file_part)) if file_part else page
            if not linked.startswith(repository + os.sep) or not os.path.exists(linked):
                broken.append(f"{where}: no such file in the repository")
            elif name and not linked.endswith(".md"):
                broken.append(f"{where}: an anchor in a file that is not a page")
            elif name and name not in known.setdefault(linked, anchors(linked)):
                broken.append(f"{where}: {os.path.relpath(linked, repository)} has no heading #{name}")
    return broken


def main(arguments):
    if len(arguments) != 1:
        raise SystemExit(__doc__)
    broken = broken_links(arguments[0])
    for link in broken:
        print(f"FAILED: {link}")
    print(f"{len(pages(arguments[0]))} pages, {len(broken)} broken links")
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
