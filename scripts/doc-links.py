#!/usr/bin/env python3
"""Checks the relative links of the docs: every linked file exists, and every
#anchor names a heading of its file (as a Markdown renderer makes anchors:
lower case, punctuation dropped, blanks as hyphens).

usage: scripts/doc-links.py FILE...
"""
import os
import re
import sys

LINK = re.compile(r"\]\(([^)\s]+)\)")


def lines_outside_code(path):
    fenced = False
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if line.startswith("```"):
                fenced = not fenced
            elif not fenced and not line.startswith("    "):
                yield number, line


def anchors(path):
    found = set()
    for _, line in lines_outside_code(path):
        heading = re.match(r"#+\s+(.*)", line)
        if heading:
            text = heading.group(1).strip().lower().replace("`", "")
            found.add(re.sub(r"[^\w\- ]", "", text).replace(" ", "-"))
    return found


def main():
    faults = 0
    for path in sys.argv[1:]:
        for number, line in lines_outside_code(path):
            for target in LINK.findall(line):
                if re.match(r"[a-z]+:", target):
                    continue  # a URL
                name, _, anchor = target.partition("#")
                linked = os.path.normpath(os.path.join(os.path.dirname(path), name)) if name else path
                if not os.path.exists(linked):
                    print("%s:%d: %s: no such file" % (path, number, target))
                    faults += 1
                elif anchor and linked.endswith(".md") and anchor not in anchors(linked):
                    print("%s:%d: %s: no such heading in %s" % (path, number, target, linked))
                    faults += 1
    if faults:
        print("doc-links: %d broken links" % faults, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
