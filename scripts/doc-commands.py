#!/usr/bin/env python3
"""Runs the shell blocks of the docs that a marker line declares runnable.

usage: scripts/doc-commands.py MARKER [--dir DIR] [--path DIR]... FILE...

A block is a fenced ```sh block directly after the line <!-- MARKER -->. Each
block runs in one bash, command by command; every command is printed with its
file and line first, and the run stops at the first that fails, naming it.

By default the blocks run in a scratch directory that links to every entry
of the repository's root, so that dist/, build/ and out/ are found while the
files the commands write stay out of the checkout; --dir DIR runs them in
DIR instead. HOME is an empty directory of the run's own (~/.lv2 and the like
never touch the user's). --path DIRs go first on PATH (default: the
repository's build/linux-x86/bin).
"""
import argparse
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BLOCK_SECONDS = 600


def blocks(path, marker):
    """Yields (line of the fence, [(line, command)]) for each marked block."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    mark = "<!-- %s -->" % marker
    i = 0
    while i < len(lines):
        if lines[i].strip() != mark:
            i += 1
            continue
        if i + 1 >= len(lines) or lines[i + 1].strip() != "```sh":
            raise SystemExit("doc-commands: %s:%d: %s is not followed by a ```sh block"
                             % (path, i + 1, mark))
        fence = i + 2
        commands, i = [], i + 2
        while i < len(lines) and lines[i].strip() != "```":
            start, text = i + 1, lines[i]
            while text.endswith("\\") and i + 1 < len(lines):
                i += 1
                text = text + "\n" + lines[i]
            if text.strip() and not text.lstrip().startswith("#"):
                commands.append((start, text))
            i += 1
        if i >= len(lines):
            raise SystemExit("doc-commands: %s:%d: the block never ends" % (path, fence))
        yield fence, commands
        i += 1


def script(path, commands):
    """One bash script for a block: each command announced, the failing one named."""
    out = ["set -eo pipefail",
           "trap 'rc=$?; [ $rc -eq 0 ] || echo \"doc-commands: FAILED (exit $rc): $where\" >&2' EXIT"]
    for line, text in commands:
        where = "%s:%d" % (path, line)
        out.append("where=%s" % shlex.quote(where))
        out.append("printf '+ %%s: %%s\\n' %s %s" % (shlex.quote(where), shlex.quote(text)))
        out.append(text)
    return "\n".join(out) + "\n"


def scratch_tree(base):
    work = os.path.join(base, "work")
    os.mkdir(work)
    for name in os.listdir(ROOT):
        if name != ".git":
            os.symlink(os.path.join(ROOT, name), os.path.join(work, name))
    return work


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("marker")
    parser.add_argument("files", nargs="+")
    parser.add_argument("--dir")
    parser.add_argument("--path", action="append")
    args = parser.parse_args()

    found = [(f, fence, cmds) for f in args.files for fence, cmds in blocks(f, args.marker)]
    base = tempfile.mkdtemp(prefix="doc-commands-")
    home = os.path.join(base, "home")
    os.mkdir(home)
    work = os.path.abspath(args.dir) if args.dir else scratch_tree(base)
    env = dict(os.environ)
    # The caller's wine prefix (and its running wineserver), not a new one in HOME.
    env.setdefault("WINEPREFIX", os.path.join(os.path.expanduser("~"), ".wine"))
    env["HOME"] = home
    paths = args.path or [os.path.join(ROOT, "build/linux-x86/bin")]
    env["PATH"] = os.pathsep.join([os.path.abspath(p) for p in paths] + [env.get("PATH", "")])

    ran = 0
    for path, fence, commands in found:
        shown = os.path.relpath(os.path.abspath(path), ROOT)
        if shown.startswith(".."):
            shown = path
        try:
            result = subprocess.run(["bash", "-c", script(shown, commands)], cwd=work, env=env,
                                    timeout=BLOCK_SECONDS)
        except subprocess.TimeoutExpired:
            print("doc-commands: FAILED: the block at %s:%d ran over %d s"
                  % (shown, fence, BLOCK_SECONDS), file=sys.stderr)
            return 1
        if result.returncode != 0:
            print("doc-commands: the run is kept in %s" % base, file=sys.stderr)
            return 1
        ran += len(commands)
    shutil.rmtree(base)
    print("doc-commands: %d blocks marked %s, %d commands, all passed" % (len(found), args.marker, ran))
    return 0


if __name__ == "__main__":
    sys.exit(main())
