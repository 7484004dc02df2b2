#!/usr/bin/env python3
"""Writes the README's pin tables from what `sehost info` reports.

usage: scripts/pin-tables.py [--check]

Replaces the text between <!-- pins:begin --> and <!-- pins:end --> in
README.md with one table per module, read from `sehost info` on the built
linux-x86 libraries. --check changes nothing and exits 1, showing the
difference, when the README's tables are not what sehost reports.
"""
import difflib
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
README = os.path.join(ROOT, "README.md")
SEHOST = os.path.join(ROOT, "build/linux-x86/bin/sehost")
MODULES = [("Delay", "se_echoline"), ("Wave shaper", "Module")]
BEGIN, END = "<!-- pins:begin -->", "<!-- pins:end -->"
COLUMNS = ["name", "direction", "datatype", "default", "extra"]
HEADINGS = ["Pin", "Direction", "Type", "Default", "Extra"]


def pins(library):
    """The rows of the pin table that `sehost info` prints, as dicts."""
    text = subprocess.run([SEHOST, "info", library], check=True, capture_output=True,
                          text=True).stdout.split("\n")
    head = next(i for i, line in enumerate(text) if line.split()[:2] == ["index", "name"])
    starts = [text[head].index(c) for c in ["index"] + COLUMNS]
    rows = []
    for line in text[head + 1:]:
        if not line.strip():
            break
        cells = [line[a:b].strip() for a, b in zip(starts, starts[1:] + [None])]
        row = dict(zip(["index"] + COLUMNS, cells))
        rows.append({k: ("" if v == "-" else v) for k, v in row.items()})
    return rows


def tables():
    out = []
    for title, deliverable in MODULES:
        library = os.path.join(ROOT, "dist/linux-x86/%s.so" % deliverable)
        out += ["**%s (`%s`)**" % (title, deliverable), "",
                "| " + " | ".join(HEADINGS) + " |", "|" + "---|" * len(HEADINGS)]
        for row in pins(library):
            out.append("| " + " | ".join(row[c] for c in COLUMNS) + " |")
        out.append("")
    return "\n".join(out[:-1])


def main():
    with open(README, encoding="utf-8") as f:
        text = f.read()
    a, b = text.index(BEGIN) + len(BEGIN), text.index(END)
    wanted = text[:a] + "\n" + tables() + "\n" + text[b:]
    if wanted == text:
        return 0
    if "--check" in sys.argv[1:]:
        sys.stdout.writelines(difflib.unified_diff(
            text.splitlines(True), wanted.splitlines(True), "README.md", "sehost info"))
        print("pin-tables: README.md's pin tables differ from sehost info; "
              "run scripts/pin-tables.py", file=sys.stderr)
        return 1
    with open(README, "w", encoding="utf-8") as f:
        f.write(wanted)
    return 0


if __name__ == "__main__":
    sys.exit(main())
