#!/usr/bin/env python3
"""Checks that the floors of the host side only look down: a source includes
headers of its own floor and of the floors below it, never of one above, and
a command includes nothing of another command. docs/building.md explains the
floors.

usage: scripts/check-floors.py [ROOT]   (ROOT: the tree, by default this one)
"""
import os
import re
import sys

# The floors, lowest first. A floor is a list of paths (directories end in
# "/"); a file belongs to the floor of the longest path that holds it.
FLOORS = [
    ("sdk", ["se_sdk/"]),
    ("host", ["host/"]),
    ("sandbox", ["tools/sehost/sandbox/"]),
    ("escape", ["tools/sehost/escape/"]),
    ("values", ["tools/sehost/values/"]),
    ("files", ["tools/sehost/files/"]),
    ("audio", ["tools/sehost/audio/"]),
    ("plugin", ["tools/sehost/plugin/"]),
    ("cli", ["tools/sehost/cli/"]),
    ("engine", ["tools/sehost/engine/"]),
    ("rendering", ["tools/sehost/rendering/"]),
    ("pictures", ["tools/sehost/pictures/"]),
    ("commands", ["tools/sehost/commands/"]),
    # the command table and the program's main, above every command
    ("front", ["tools/sehost/cli/cli.h", "tools/sehost/cli/cli.cpp", "tools/sehost/main.cpp"]),
]

# Directories whose subdirectories include nothing of one another.
ROOMS = ["tools/sehost/commands/"]

# Includes that break the rule for now: (file, header, why).
EXCEPTIONS = [
    ("tools/sehost/plugin/module_info.cpp", "tools/sehost/commands/validate/memory.h",
     "the guarded memory moves down into the host layer"),
]

# Every source below these lies on a floor.
COVERED = ["tools/sehost/"]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def floor_of(path):
    best = None
    for level, (name, places) in enumerate(FLOORS):
        for place in places:
            if (path == place or (place.endswith("/") and path.startswith(place))) and (
                    best is None or len(place) > best[2]):
                best = (level, name, len(place))
    return best


def room_of(path):
    for rooms in ROOMS:
        if path.startswith(rooms):
            return path[len(rooms):].split("/")[0]
    return None


def resolve(root, source, header):
    # A header beside the source ("se_abi.h" in se_sdk/), else from the root.
    beside = os.path.normpath(os.path.join(os.path.dirname(source), header))
    if os.path.exists(os.path.join(root, beside)):
        return beside
    return os.path.normpath(header)


def sources(root):
    for place in [place for _, places in FLOORS for place in places] + COVERED:
        top = os.path.join(root, place)
        if os.path.isfile(top):
            yield place
        for folder, _, files in os.walk(top):
            for file in sorted(files):
                if file.endswith((".h", ".cpp", ".c")):
                    yield os.path.relpath(os.path.join(folder, file), root)


def problems(root):
    excepted = {(source, header) for source, header, _ in EXCEPTIONS}
    found = []
    for source in sorted(set(sources(root))):
        own = floor_of(source)
        if own is None:
            found.append(f"{source}: lies on no floor (scripts/check-floors.py, FLOORS)")
            continue
        with open(os.path.join(root, source), encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                header = resolve(root, source, match.group(1))
                theirs = floor_of(header)
                if theirs is None or (source, header) in excepted:
                    continue
                where = f"{source}:{number}: includes {header}"
                if theirs[0] > own[0]:
                    found.append(f"{where}, of floor {theirs[1]}, above {own[1]}")
                elif room_of(source) and room_of(header) and room_of(source) != room_of(header):
                    found.append(f"{where}: the command {room_of(source)} includes the command "
                                 f"{room_of(header)}; what they share belongs to a floor below")
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    found = problems(root)
    for problem in found:
        print(problem, file=sys.stderr)
    if found:
        print(f"floors: {len(found)} to mend (docs/building.md, the floors)", file=sys.stderr)
        return 1
    print(f"floors: {len(FLOORS)} floors, every include looks down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
