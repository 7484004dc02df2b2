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
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
README = os.path.join(ROOT, "README.md")
SEHOST = os.path.join(ROOT, "build/linux-x86/bin/sehost")
MODULES = [("Delay", "se_echoline"), ("Wave shaper", "Module")]
BEGIN, END = "<!-- pins:begin -->", "<!-- pins:end -->"
COLUMNS = ["name", "direction", "datatype", "default", "extra"]
HEADINGS = ["Pin", "Direction", "Type", "Unit", "Range", "Default"]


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


def cells(row):
    """A row of the README's table: audio pins are in volts, another pin in the
    unit its name ends with; an extra text of four numbers (shown high and
    low, then sent high and low) is the range, any other extra is shown."""
    audio = row["datatype"] == "audio"
    extra = row["extra"]
    numbers = extra.split(",")
    try:
        high, low = float(numbers[0]), float(numbers[1])
        if len(numbers) != 4:
            raise ValueError
        extra = "%g to %g%s" % (low, high, " V" if audio else "")
    except ValueError:
        pass
    unit = re.search(r"\(([^()]+)\)$", row["name"])  # "Max Delay (sec)"
    return [row["name"], row["direction"], row["datatype"],
            "V" if audio else (unit.group(1) if unit else ""), extra, row["default"]]


def tables():
    out = []
    for title, deliverable in MODULES:
        library = os.path.join(ROOT, "dist/linux-x86/%s.so" % deliverable)
        out += ["**%s (`%s`)**" % (title, deliverable), "",
                "| " + " | ".join(HEADINGS) + " |", "|" + "---|" * len(HEADINGS)]
        for row in pins(library):
            out.append("| " + " | ".join(cells(row)) + " |")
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
